// Writes the seed corpus of fuzz_profile_file into the folder given: profiles
// the agent itself wrote under the fixed key of FuzzHome.h (a session, pending
// and sent uploads), older and hand-edited ones, and copies whose protected
// entries are damaged in their hex text, version, nonce, cipher text or tag.
//   profile_file_seeds FOLDER
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzHome.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"

namespace {

using namespace profile_keys;

// The output folder, set by main from its argument before the first save.
std::string folder;

// Writes one seed file in binary mode, replacing any file of that name; a file that cannot be
// opened is not reported.
void save(const std::string& name, const std::string& content) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out << content;
}

// The whole profile file of the fuzz home as it stands after the last write, byte for byte.
std::string profileText() {
    std::ifstream in(FuzzHome::instance().profile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The quoted value of `key` in the file's text, changed by `change`.
template <typename Change>
std::string withValue(const std::string& text, const std::string& key, Change change) {
    // When the key is absent the text comes back unchanged, so the seed is then a plain copy of
    // its source profile.
    const std::size_t at = text.find(key + " = \"");
    if (at == std::string::npos) return text;
    // The value starts past the key and the four characters ` = "`: for key "k" found at 10, start
    // is 15.
    const std::size_t start = at + key.size() + 4;
    const std::size_t end = text.find('"', start);
    std::string value = text.substr(start, end - start);
    change(value);
    // Only the value between the quotes changes; the quotes and everything around them are kept as
    // they were.
    return text.substr(0, start) + value + text.substr(end);
}

// The hex digit of byte `index` (negative: from the end) changed.
std::string flipByte(const std::string& text, const std::string& key, long index) {
    return withValue(text, key, [index](std::string& v) {
        // Each byte takes three characters of the value, so index 3 starts at 9 and its character
        // at 10 is toggled between '0' and '1' (any other digit becomes '0'); a negative index
        // counts back from the number of three-character groups.
        const std::size_t pairs = v.size() / 3;
        const std::size_t at =
            static_cast<std::size_t>(index < 0 ? static_cast<long>(pairs) + index : index) * 3;
        v[at + 1] = v[at + 1] == '0' ? '1' : '0';
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: profile_file_seeds FOLDER\n");
        return 2;
    }
    folder = argv[1];
    FuzzHome::instance();  // before anything reads HOME
    const std::time_t when = 1417391999;
    const std::string session =
        R"({"token":"3f2a","user":"diver","user_id":"1","user_picture_url":"http://127.0.0.1:8642/p.png",)"
        R"("expiration":"2014-12-14T23:59:59Z"})";

    ProfileStore::current().load();
    save("empty", "");
    ProfileStore::current().write(kLoginEmail, "diver@example.com");
    ProfileStore::current().writeSecure(kUserInfo, session);
    // A snapshot holding the login email and the protected session, the base of the seeds that
    // damage the session entry.
    const std::string signedIn = profileText();
    save("signed_in", signedIn);

    OfflineUpload upload{"1",
                         "3f2a",
                         "Rk8wNpLm2XcYt5Hd",
                         "<profile><REPGROUP/></profile>",
                         "log",
                         "SorvaneAgent v1.0.1",
                         "MARES EMU"};
    // One sent upload with its completion URL and two pending ones stored offline, whose protected
    // entries the damaged copies below alter.
    UploadHistory::addRecord("http://127.0.0.1:8642/uploads/0123", false, when);
    UploadHistory::addRecord("", true, when, UploadHistory::storeOffline(upload));
    UploadHistory::addRecord("", true, when, UploadHistory::storeOffline(upload));
    const std::string uploads = profileText();
    save("uploads", uploads);

    // Damaged protected entries.
    const std::string token = numberedKey(kAuthToken, 0);
    // Each damaged copy starts from a whole profile and changes one protected value only, so the
    // reader meets an otherwise well-formed file.
    save("version_byte", withValue(uploads, token, [](std::string& v) { v[1] = '2'; }));
    save("nonce", flipByte(uploads, token, 3));
    save("cipher_text", flipByte(uploads, token, 14));
    save("tag", flipByte(signedIn, kUserInfo, -1));
    save("cut_blob", withValue(uploads, token, [](std::string& v) { v.resize(v.size() / 2); }));
    save("odd_digits", withValue(uploads, token, [](std::string& v) { v.erase(v.size() - 2, 1); }));
    save("upper_case", withValue(signedIn, kUserInfo, [](std::string& v) {
             for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }));
    save("no_blanks", withValue(uploads, token, [](std::string& v) {
             std::string packed;
             for (const char c : v)
                 if (c != ' ') packed += c;
             v = packed;
         }));
    save("long_numbers", withValue(uploads, token, [](std::string& v) { v.insert(0, "fffffffff0 "); }));
    save("not_hex", withValue(uploads, token, [](std::string& v) { v[4] = 'g'; }));
    // Copies entry 0's value, found the same way withValue finds one, over entry 1's, so entry 1
    // holds a protected value written for entry 0.
    save("other_entry", withValue(uploads, numberedKey(kAuthToken, 1), [&](std::string& v) {
             const std::size_t at = uploads.find(token + " = \"") + token.size() + 4;
             v = uploads.substr(at, uploads.find('"', at) - at);
         }));
    // Half the file, which may end inside an entry or a quoted value.
    save("cut_file", uploads.substr(0, uploads.size() / 2));

    // Older and hand-edited profiles.
    save("plain_token",
         "maximumNumber = \"0\";\nisPending0 = \"true\";\ncheckPendingUpload = \"yes\";\n"
         "maximumNumberOffline = \"0\";\nuser_id0 = \"1\";\nauth_token0 = \"3f2a\";\n"
         "xmlFormSend0 = \"<profile/>\";\n");
    // Values that are not quoted strings: integer, long, boolean, float, array, group with a list,
    // and hexadecimal.
    save("other_types",
         "login_email = 5;\nmaximumNumber = 3L;\nisPending3 = true;\ncompletionURL3 = 1.5;\n"
         "user_info = [ 1, 2 ];\ngroup = { a = \"b\"; list = ( \"x\", 1 ); };\nmaximumNumberOffline = "
         "0x10;\n");
    // Escape sequences, adjacent strings joined into one value, and the three comment forms.
    save("escapes", "login_email = \"a\\\"b\\\\c\\n\\x41\" \"joined\";\n# comment\n// comment\n/* c */\n");
    // A count beyond the range of any 64-bit integer.
    save("huge_number", "maximumNumber = \"99999999999999999999\";\nisPending0 = \"true\";\n");
    return 0;
}
