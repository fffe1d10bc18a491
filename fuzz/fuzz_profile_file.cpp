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
#include "agent/ProfileStore.h"
#include "FuzzHome.h"
#include "agent/ProfileKeys.h"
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
// of each text entry, and the names of the others.
struct Entries {
    std::map<std::string, std::string> texts;
    std::set<std::string> others;
    bool empty() const { return texts.empty() && others.empty(); }
};

Entries entriesOf(const std::string& path) {
    Entries entries;
    libconfig::Config conf;
    try {
        conf.readFile(path.c_str());
    } catch (const libconfig::ConfigException&) {
        return entries;
    }
    const libconfig::Setting& root = conf.getRoot();
    for (int i = 0; i < root.getLength() && entries.texts.size() < 64; ++i) {
        const libconfig::Setting& s = root[i];
        if (!s.getName()) continue;
        if (s.getType() == libconfig::Setting::TypeString)
            entries.texts[s.getName()] = s.c_str();
        else
            entries.others.insert(s.getName());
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
    if (setAside.empty()) {
        // Read as it is, and never changed by reading.
        readAll(before);
        FUZZ_CHECK(contentOf(path) == bytes);
    } else {
        // A file that cannot be read is kept whole beside a new profile.
        FUZZ_CHECK(setAside.size() == 1);
        FUZZ_CHECK(!fs::exists(path));
        FUZZ_CHECK(contentOf(setAside[0]) == bytes);
        FUZZ_CHECK(before.empty());
        fs::remove(setAside[0]);
        readAll(before);
    }

    // A write; an entry of another type (hand-edited) is left as it is.
    const std::string email = "diver@example.com";
    const std::string session = R"({"token":"t","user":"u","user_id":"1"})";
    const std::string emailRead = before.others.count(profile_keys::kLoginEmail) ? "" : email;
    const std::string sessionRead = before.others.count(profile_keys::kUserInfo) ? "" : session;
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
