#pragma once
// What the command-line job tests share: the program against one development
// service per test, with a fresh home folder, and the `pending` listing read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli_job/JobHarness.h"
#include "support/TestPaths.h"

namespace cli_job {

using namespace job_harness;


inline const std::string kCli = SORVANE_CLI;
inline const std::string kDevserver = SORVANE_DEVSERVER;
inline const std::string kNoLibrary = "/nonexistent/libdivecomputer.so.0";
inline const std::string kEmail = DevService::kEmail;
inline const std::string kPassword = DevService::kPassword;
inline constexpr char kNotLoggedIn[] = "User is not logged in or login is expired.";

// One line of `pending`.
struct Listed {
    long number = -1;
    std::string date;
    std::string state;
    std::string link;
    std::string note;  // "possibly received", "recovered" or empty
};

// Whether the text has the shape of the mask, where '#' stands for a digit.
inline bool shaped(const std::string& text, const std::string& mask) {
    if (text.size() != mask.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (mask[i] == '#' ? !digit : text[i] != mask[i]) return false;
    }
    return true;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

inline std::vector<Listed> parseListing(const std::string& out) {
    std::vector<Listed> records;
    std::istringstream lines(out);
    std::string text;
    while (std::getline(lines, text)) {
        const auto f = split(text, '\t');
        const bool noted = f.size() == 5 && f[2] == "pending" &&
                           (f[4] == "possibly received" || f[4] == "recovered");
        const bool good = (f.size() == 4 || noted) && !f[0].empty() &&
                          f[0].find_first_not_of("0123456789") == std::string::npos &&
                          shaped(f[1], "####/##/## - ##:##") && (f[2] == "pending" || f[2] == "sent");
        if (!good) {
            ADD_FAILURE() << "not a record line: '" << text << "'";
            continue;
        }
        records.push_back({std::stol(f[0]), f[1], f[2], f[3], noted ? f[4] : std::string()});
    }
    return records;
}

// The uploads the service stored, by completion address.
inline const rapidjson::Value* findUpload(const rapidjson::Document& state, const std::string& link) {
    for (const auto& u : state["uploads"].GetArray())
        if (link == u["completion_form_url"].GetString()) return &u;
    return nullptr;
}

class CliJob : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(homeFolder().c_str(), 0700);
        mkdir(configFolder().c_str(), 0700);
        service = std::make_unique<DevService>(kDevserver);
    }

    // A service run with other options in place of the current one.
    void restartService(const std::vector<std::string>& extra) {
        service.reset();
        service = std::make_unique<DevService>(kDevserver, extra);
    }

    std::string homeFolder() const { return root.file("home"); }
    std::string configFolder() const { return root.file("config"); }
    std::string profileFile() const { return homeFolder() + "/.SorvaneAgent.cfg"; }

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = service->agentEnv();
        e["HOME"] = homeFolder();
        e["XDG_CONFIG_HOME"] = configFolder();
        e["SORVANE_LIBDIVECOMPUTER"] = kNoLibrary;
        e["SORVANE_API_KEY"] = "";
        e["LIBDC_STANDIN_SCENARIO"] = "";
        e["LIBDC_STANDIN_TRACE"] = "";
        // Never the desktop's own session bus and keyring: the key file, as
        // where no keyring exists, unless a test brings a keyring of its own.
        e["DBUS_SESSION_BUS_ADDRESS"] = "";
        e["XDG_RUNTIME_DIR"] = root.file("no-runtime");
        for (const auto& [k, v] : extraEnv) e[k] = v;
        return e;
    }

    ProgramResult cli(const std::vector<std::string>& args, const std::string& input = "") {
        ProgramResult r = runProgram(kCli, args, env(), input);
        transcript += r.out + r.err;
        return r;
    }

    void login() {
        const ProgramResult r = cli({"login", "--email", kEmail}, kPassword + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, "Signed in as ann (user id 1)\n");
    }

    std::vector<Listed> listing() {
        const ProgramResult r = cli({"pending"});
        EXPECT_EQ(r.status, 0) << r.err;
        return parseListing(r.out);
    }

    // A stand-in scenario file for the next runs.
    void useStandin(const std::string& library, const std::string& scenario) {
        const std::string path = root.file("scenario-" + std::to_string(++scenarios));
        writeFile(path, scenario);
        extraEnv["SORVANE_LIBDIVECOMPUTER"] = library;
        extraEnv["LIBDC_STANDIN_SCENARIO"] = path;
    }

    TempDir root;
    std::unique_ptr<DevService> service;
    std::map<std::string, std::string> extraEnv;
    std::string transcript;  // everything the program wrote
    int scenarios = 0;
};

}  // namespace cli_job
