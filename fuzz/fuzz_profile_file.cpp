// The profile reader on any file: the input is the whole profile file. It is
// loaded, its entries are read as the agent reads them (plain, protected, the
// upload records), a plain and a protected entry are written, and the file is
// read again. Protected entries are sealed under a fixed key (FuzzHome.h), so
// the corpus holds real ones for the fuzzer to damage.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libconfig.h++>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzHome.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "foundation/Logger.h"

namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The top-level entries of the file as libconfig itself reads them: the text
// of each entry that has one (a text, or a number or flag typed without
// quotes), and the names of the others. A profile with any other entry, or a
// record flag that is neither "true" nor "false", is kept aside.
struct Entries {
    std::map<std::string, std::string> texts;
    std::set<std::string> others;
    bool badFlag = false;
    bool empty() const { return texts.empty() && others.empty(); }
    bool untellable() const { return !others.empty() || badFlag; }
};

bool isRecordFlag(const std::string& name) {
    const std::string base = profile_keys::kIsPending;
    return name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
           name.find_first_not_of("0123456789", base.size()) == std::string::npos;
}

Entries entriesOf(const std::string& path) {
    Entries entries;
    libconfig::Config conf;
    try {
        conf.readFile(path.c_str());
    } catch (const libconfig::ConfigException&) {
        return entries;
    }
    const libconfig::Setting& root = conf.getRoot();
    for (int i = 0; i < root.getLength(); ++i) {
        const libconfig::Setting& s = root[i];
        if (!s.getName()) continue;
        std::string text;
        switch (s.getType()) {
            case libconfig::Setting::TypeString:
                text = s.c_str();
                break;
            case libconfig::Setting::TypeInt:
                text = std::to_string(static_cast<int>(s));
                break;
            case libconfig::Setting::TypeInt64:
                text = std::to_string(static_cast<long long>(s));
                break;
            case libconfig::Setting::TypeBoolean:
                text = static_cast<bool>(s) ? "true" : "false";
                break;
            default:
                entries.others.insert(s.getName());
                continue;
        }
        if (isRecordFlag(s.getName()) && text != "true" && text != "false") entries.badFlag = true;
        if (entries.texts.size() < 64) entries.texts[s.getName()] = text;
    }
    return entries;
}

// Everything the agent reads from a profile.
void readAll(const Entries& entries) {
    for (const std::string& name : entries.others) FUZZ_CHECK(ProfileStore::current().read(name).empty());
    for (const auto& [name, text] : entries.texts) {
        FUZZ_CHECK(ProfileStore::current().read(name) == text);
        if (ProfileStore::isProtectedText(text)) ProfileStore::current().readSecure(name);
    }
    ProfileStore::current().readSecure(profile_keys::kUserInfo);
    UploadHistory::showsPendingMenu();
    UploadHistory::showsLastMenu();
    UploadHistory::nextOfflineSlot();
    for (const auto& record : UploadHistory::pendingRecords()) {
        FUZZ_CHECK(UploadHistory::isPending(record.number));
        UploadHistory::readOffline(UploadHistory::slotOfRecord(record.number));
    }
    for (const auto& record : UploadHistory::lastRecords())
        FUZZ_CHECK(!UploadHistory::isPending(record.number));
}

int run(const std::uint8_t* data, std::size_t size) {
    const std::string path = FuzzHome::instance().profile();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const Entries before = entriesOf(path);
    ProfileStore::current().load();
    const std::vector<std::string> setAside = ProfileStore::current().takeSetAside();
    const bool kept = setAside.empty();
    if (kept) {
        // Read as it is, and never changed by reading.
        FUZZ_CHECK(!before.untellable());
        readAll(before);
        FUZZ_CHECK(contentOf(path) == bytes);
    } else {
        // A file that cannot be read, or holds an entry that cannot be told, is
        // kept whole beside a new profile.
        FUZZ_CHECK(setAside.size() == 1);
        FUZZ_CHECK(!fs::exists(path));
        FUZZ_CHECK(contentOf(setAside[0]) == bytes);
        FUZZ_CHECK(before.empty() || before.untellable());
        fs::remove(setAside[0]);
        readAll(Entries());
    }

    // A write; a number or flag typed by hand is written over as text.
    const std::string email = "diver@example.com";
    const std::string session = R"({"token":"t","user":"u","user_id":"1"})";
    const std::string emailRead = email;
    const std::string sessionRead = session;
    ProfileStore::current().write(profile_keys::kLoginEmail, email);
    ProfileStore::current().writeSecure(profile_keys::kUserInfo, session);
    FUZZ_CHECK(ProfileStore::current().read(profile_keys::kLoginEmail) == emailRead);
    FUZZ_CHECK(ProfileStore::current().readSecure(profile_keys::kUserInfo) == sessionRead);

    // What was written reads back from the file, with every other entry as it was.
    ProfileStore::current().load();
    FUZZ_CHECK(ProfileStore::current().takeSetAside().empty());
    FUZZ_CHECK(ProfileStore::current().read(profile_keys::kLoginEmail) == emailRead);
    FUZZ_CHECK(ProfileStore::current().readSecure(profile_keys::kUserInfo) == sessionRead);
    const Entries after = entriesOf(path);
    if (!kept) return 0;
    for (const auto& [name, text] : before.texts) {
        if (name != profile_keys::kLoginEmail && name != profile_keys::kUserInfo)
            FUZZ_CHECK(ProfileStore::current().read(name) == text && after.texts.count(name) &&
                       after.texts.at(name) == text);
    }
    for (const std::string& name : before.others) FUZZ_CHECK(after.others.count(name) == 1);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int result = run(data, size);
    Logger::clear();
    return result;
}
