/*
 * Checks how Settings::load layers its values: built-in defaults, then a settings file, then
 * environment variables read through an injected lookup function. A rejected value keeps what the
 * earlier layer gave and, for several keys, leaves a warning in the log and in the problems list.
 * The fixture points the lookup at g_env, cleared before each test, and writes the file into a
 * TempHome. Later tests cover the derived web roots, forced to https unless the host is this
 * machine, and the no-argument load that uses the real environment and the config folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "TestServer.h"
#include "agent/Settings.h"
#include "foundation/Logger.h"

namespace {

// The fake environment: fakeEnv returns nullptr for an absent name, as getenv does, and otherwise
// a pointer into the map's string, valid only until the map changes.
std::map<std::string, std::string> g_env;
const char* fakeEnv(const char* name) {
    const auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { g_env.clear(); }
    // Overwrites the same settings.cfg on each call; the temporary stream is flushed and closed at
    // the end of the statement, before the path is handed back.
    std::string writeSettings(const std::string& content) {
        const std::string path = home.root() + "/settings.cfg";
        std::ofstream(path) << content;
        return path;
    }
    TempHome home;
};

TEST_F(SettingsTest, DefaultsWithoutFileOrEnvironment) {
    // A missing file is no error: every field keeps its built-in default, and webRoot is the web
    // host with https put in front.
    const Settings s = Settings::load(home.root() + "/missing.cfg", fakeEnv);
    EXPECT_EQ(s.apiUrl, "https://www.sorvane.com/api/");
    EXPECT_EQ(s.apiKey, "Rk5hNiJc1AtRe4Wo");
    EXPECT_EQ(s.ticketUrl, "https://sorvane.uservoice.com/");
    EXPECT_EQ(s.ticketClientKey, "Pe9hWq2LmZt6YbKr3NcVsD");
    EXPECT_EQ(s.graphUrl, "https://graph.facebook.com/");
    EXPECT_EQ(s.webHost, "www.sorvane.com");
    EXPECT_EQ(s.fbDialogUrl, "https://www.facebook.com/");
    EXPECT_EQ(s.webRoot(), "https://www.sorvane.com");
    EXPECT_EQ(s.fbDialogRoot(), "https://www.facebook.com/");
    EXPECT_EQ(s.connectTimeout, 20);
    EXPECT_EQ(s.lowSpeedTime, 60);
    EXPECT_FALSE(s.httpVerbose);
}

TEST_F(SettingsTest, FileOverridesDefaultsAndEnvironmentOverridesFile) {
    const std::string path = writeSettings(
        "api_url = \"http://127.0.0.1:8642/api/\";\n"
        "api_key = \"FileKey000000000\";\n"
        "web_host = \"file.example\";\n"
        "fb_dialog_url = \"https://fb.file.example/\";\n"
        "connect_timeout = 5;\n"
        "low_speed_time = \"7\";\n"
        "http_verbose = true;\n");
    // The environment beats the file for the key, ticket, graph and low speed time, while the
    // file's quoted "7" would also have been accepted; the empty web host variable is skipped.
    g_env = {{"SORVANE_API_KEY", "EnvKey0000000000"},
             {"SORVANE_TICKET_URL", "http://127.0.0.1:9/"},
             {"SORVANE_TICKET_CLIENT_KEY", "EnvClient0000000000000"},
             {"SORVANE_GRAPH_URL", "http://127.0.0.1:9/graph/"},
             {"SORVANE_FB_APP_ID", "123456789012345"},
             {"SORVANE_LOW_SPEED_TIME", "3"},
             {"SORVANE_WEB_HOST", ""}};
    const Settings s = Settings::load(path, fakeEnv);
    EXPECT_EQ(s.apiUrl, "http://127.0.0.1:8642/api/");
    EXPECT_EQ(s.apiKey, "EnvKey0000000000");
    EXPECT_EQ(s.ticketUrl, "http://127.0.0.1:9/");
    EXPECT_EQ(s.ticketClientKey, "EnvClient0000000000000");
    EXPECT_EQ(s.graphUrl, "http://127.0.0.1:9/graph/");
    EXPECT_EQ(s.fbAppId, "123456789012345");
    EXPECT_EQ(s.webHost, "file.example");  // an empty variable overrides nothing
    EXPECT_EQ(s.fbDialogUrl, "https://fb.file.example/");
    EXPECT_EQ(s.connectTimeout, 5);
    EXPECT_EQ(s.lowSpeedTime, 3);
    EXPECT_TRUE(s.httpVerbose);

    // Assigning replaces the whole map, so the first set's overrides are gone and only these three
    // now beat the file.
    g_env = {{"SORVANE_API_URL", "http://127.0.0.1:1/api/"},
             {"SORVANE_CONNECT_TIMEOUT", "9"},
             {"SORVANE_FB_DIALOG_URL", "http://127.0.0.1:1/"}};
    const Settings t = Settings::load(path, fakeEnv);
    EXPECT_EQ(t.apiUrl, "http://127.0.0.1:1/api/");
    EXPECT_EQ(t.fbDialogUrl, "http://127.0.0.1:1/");
    EXPECT_EQ(t.connectTimeout, 9);
}

TEST_F(SettingsTest, UnusableValuesKeepTheEarlierOnes) {
    // In the file, zero, a word and a number for an address are all refused, so defaults stay; the
    // loop adds environment values that are zero, negative, letters, a suffixed number, above the
    // accepted range, and beyond 64 bits.
    const std::string path =
        writeSettings("connect_timeout = 0;\nlow_speed_time = \"soon\";\napi_url = 5;\n");
    for (const std::string bad : {"0", "-1", "abc", "12s", "100000", "99999999999999999999"}) {
        g_env = {{"SORVANE_CONNECT_TIMEOUT", bad}, {"SORVANE_LOW_SPEED_TIME", bad}};
        const Settings s = Settings::load(path, fakeEnv);
        EXPECT_EQ(s.connectTimeout, 20) << bad;
        EXPECT_EQ(s.lowSpeedTime, 60) << bad;
        EXPECT_EQ(s.apiUrl, "https://www.sorvane.com/api/");
    }
    // A file that cannot be parsed at all leaves every default in place.
    const Settings broken = Settings::load(writeSettings("api_url = \n"), fakeEnv);
    EXPECT_EQ(broken.apiUrl, "https://www.sorvane.com/api/");
}

// The switches of the tray agent and the download: file, then environment.
TEST_F(SettingsTest, SwitchesAndRetryDelays) {
    const Settings d = Settings::load(home.root() + "/missing.cfg", fakeEnv);
    EXPECT_TRUE(d.startOnLogin);
    EXPECT_TRUE(d.retryPending);
    EXPECT_FALSE(d.onlyNewDives);
    EXPECT_EQ(d.retryFirstDelay, 300);
    EXPECT_EQ(d.retryMaxDelay, 3600);

    // A quoted number is accepted for retry_max_delay, as it was for low_speed_time.
    const std::string path = writeSettings(
        "start_on_login = false;\nretry_pending = false;\nonly_new_dives = true;\n"
        "retry_first_delay = 2;\nretry_max_delay = \"8\";\n");
    const Settings f = Settings::load(path, fakeEnv);
    EXPECT_FALSE(f.startOnLogin);
    EXPECT_FALSE(f.retryPending);
    EXPECT_TRUE(f.onlyNewDives);
    EXPECT_EQ(f.retryFirstDelay, 2);
    EXPECT_EQ(f.retryMaxDelay, 8);

    // Both true and 1 switch a flag on, overriding the file's false; an unrecognised word is
    // refused with a warning and the file's value stays.
    g_env = {{"SORVANE_RETRY_PENDING", "true"},
             {"SORVANE_ONLY_NEW_DIVES", "maybe"},
             {"SORVANE_START_ON_LOGIN", "1"},
             {"SORVANE_RETRY_FIRST_DELAY", "1"}};
    Logger::clear();
    const Settings e = Settings::load(path, fakeEnv);
    EXPECT_TRUE(e.startOnLogin);
    EXPECT_TRUE(e.retryPending);
    EXPECT_TRUE(e.onlyNewDives);  // "maybe" is refused, the file's value stays
    EXPECT_NE(Logger::toString().find("SORVANE_ONLY_NEW_DIVES must be true or false"), std::string::npos);
    EXPECT_EQ(e.retryFirstDelay, 1);

    // A quoted word in the file is not a boolean, so the default stays on.
    const Settings bad = Settings::load(writeSettings("retry_pending = \"no\";\n"), fakeEnv);
    EXPECT_TRUE(bad.retryPending);
}

// Where the profile key lives: auto unless the file or the environment says
// otherwise; anything but the three words is refused with a warning.
TEST_F(SettingsTest, KeyStore) {
    using platform::KeyStore;
    struct Case {
        const char* file;      // settings file content
        const char* variable;  // SORVANE_KEY_STORE, or nullptr
        KeyStore expected;
        const char* warning;  // in the log and among the problems, or empty
        bool unknown;         // the key is to be left where it is
    } const cases[] = {
        {"", nullptr, KeyStore::Auto, "", false},
        {"key_store = \"file\";\n", nullptr, KeyStore::File, "", false},
        {"key_store = \"keyring\";\n", nullptr, KeyStore::Keyring, "", false},
        {"key_store = \"file\";\n", "auto", KeyStore::Auto, "", false},
        {"", "keyring", KeyStore::Keyring, "", false},
        {"key_store = \"wallet\";\n", nullptr, KeyStore::Auto,
         "'key_store' at line 1 must be \"auto\", \"keyring\" or \"file\"", true},
        {"key_store = true;\n", nullptr, KeyStore::Auto, "'key_store' at line 1 must be", true},
        {"key_store = \"keyring\";\n", "File", KeyStore::Keyring,
         "SORVANE_KEY_STORE must be auto, keyring or file; kept keyring", true},
        {"key_store = \"File\";\n", "file", KeyStore::File, "'key_store' at line 1 must be", false},
        {"key_store = \"file\";\nconnect_timeout = ;\n", nullptr, KeyStore::Auto,
         "cannot be read: syntax error at line 2", true},
    };
    // When a warning is expected it must appear in the log and be the only problem; otherwise
    // key_store is never mentioned. An invalid variable keeps the file's choice but marks the
    // store unknown; a refused file value followed by a valid variable is not unknown; a syntax
    // error anywhere drops the whole file, turning a file choice back into Auto.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + (c.variable ? c.variable : "-"));
        g_env.clear();
        if (c.variable) g_env["SORVANE_KEY_STORE"] = c.variable;
        Logger::clear();
        const Settings s = Settings::load(writeSettings(c.file), fakeEnv);
        EXPECT_EQ(s.keyStore, c.expected);
        EXPECT_EQ(s.keyStoreUnknown, c.unknown);
        if (*c.warning) {
            EXPECT_NE(Logger::toString().find(c.warning), std::string::npos) << Logger::toString();
            ASSERT_EQ(s.problems.size(), 1u);
            EXPECT_NE(s.problems[0].find(c.warning), std::string::npos) << s.problems[0];
        } else {
            EXPECT_EQ(Logger::toString().find("key_store"), std::string::npos) << Logger::toString();
            EXPECT_TRUE(s.problems.empty());
        }
    }
}

// Which tray icon: auto unless the file or SORVANE_TRAY names one of the four.
TEST_F(SettingsTest, Tray) {
    struct Case {
        const char* file;
        const char* variable;  // SORVANE_TRAY, or nullptr
        TrayMode expected;
        const char* warning;
    } const cases[] = {
        {"", nullptr, TrayMode::Auto, ""},
        {"tray = \"sni\";\n", nullptr, TrayMode::Sni, ""},
        {"tray = \"xembed\";\n", nullptr, TrayMode::Xembed, ""},
        {"tray = \"none\";\n", "auto", TrayMode::Auto, ""},
        {"", "none", TrayMode::None, ""},
        {"tray = \"kde\";\n", nullptr, TrayMode::Auto,
         "'tray' at line 1 must be \"auto\", \"sni\", \"xembed\" or \"none\""},
        {"tray = 1;\n", nullptr, TrayMode::Auto, "'tray' at line 1 must be"},
        {"tray = \"xembed\";\n", "SNI", TrayMode::Xembed,
         "SORVANE_TRAY must be auto, sni, xembed or none; kept xembed"},
    };
    // The words are case-sensitive: an upper-case variable is refused and the file's choice stays;
    // with no warning expected, the log must not mention tray at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + (c.variable ? c.variable : "-"));
        g_env.clear();
        if (c.variable) g_env["SORVANE_TRAY"] = c.variable;
        Logger::clear();
        EXPECT_EQ(Settings::load(writeSettings(c.file), fakeEnv).tray, c.expected);
        if (*c.warning)
            EXPECT_NE(Logger::toString().find(c.warning), std::string::npos) << Logger::toString();
        else
            EXPECT_EQ(Logger::toString().find("tray"), std::string::npos) << Logger::toString();
    }
}

// How often a dropped Bluetooth link is reconnected: 3 unless the file or
// SORVANE_BLUETOOTH_RETRIES says 0 to 10; the pause and the longest silence
// from the environment only.
TEST_F(SettingsTest, BluetoothRetries) {
    struct Case {
        const char* file;
        const char* variable;  // SORVANE_BLUETOOTH_RETRIES, or nullptr
        long expected;
        const char* warning;
    } const cases[] = {
        {"", nullptr, 3, ""},
        {"bluetooth_retries = 0;\n", nullptr, 0, ""},
        {"bluetooth_retries = 10;\n", nullptr, 10, ""},
        {"bluetooth_retries = 5;\n", "1", 1, ""},
        {"", "0", 0, ""},
        {"bluetooth_retries = 11;\n", nullptr, 3,
         "'bluetooth_retries' at line 1 must be a whole number from 0 to 10; it is left out"},
        {"bluetooth_retries = -1;\n", nullptr, 3, "'bluetooth_retries' at line 1 must be"},
        {"bluetooth_retries = \"2\";\n", nullptr, 3, "'bluetooth_retries' at line 1 must be"},
        {"bluetooth_retries = 4;\n", "many", 4,
         "SORVANE_BLUETOOTH_RETRIES must be a number from 0 to 10; kept 4"},
        {"", "-2", 3, "SORVANE_BLUETOOTH_RETRIES must be"},
    };
    // The range is 0 to 10 inclusive: 11, -1 and a quoted number from the file are refused,
    // leaving 3; a refused variable keeps whatever the file gave, 4 or the default.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + (c.variable ? c.variable : "-"));
        g_env.clear();
        if (c.variable) g_env["SORVANE_BLUETOOTH_RETRIES"] = c.variable;
        Logger::clear();
        EXPECT_EQ(Settings::load(writeSettings(c.file), fakeEnv).bluetoothRetries, c.expected);
        if (*c.warning)
            EXPECT_NE(Logger::toString().find(c.warning), std::string::npos) << Logger::toString();
        else
            EXPECT_EQ(Logger::toString().find("bluetooth"), std::string::npos) << Logger::toString();
    }
    // The pause is not read from the file, so both stay at their defaults.
    const Settings d = Settings::load(writeSettings("bluetooth_pause_ms = 5;\n"), fakeEnv);
    EXPECT_EQ(d.bluetoothPauseMs, 1000);
    EXPECT_EQ(d.bluetoothSilenceMs, 30000);
    // The environment may set the pause to zero, but a zero silence is refused and the default
    // returns.
    g_env = {{"SORVANE_BLUETOOTH_PAUSE_MS", "0"}, {"SORVANE_BLUETOOTH_SILENCE_MS", "250"}};
    const Settings e = Settings::load(writeSettings(""), fakeEnv);
    EXPECT_EQ(e.bluetoothPauseMs, 0);
    EXPECT_EQ(e.bluetoothSilenceMs, 250);
    g_env = {{"SORVANE_BLUETOOTH_SILENCE_MS", "0"}};
    EXPECT_EQ(Settings::load(writeSettings(""), fakeEnv).bluetoothSilenceMs, 30000);
}

// The web addresses of the sign-in: https, except plain http on this machine.
TEST_F(SettingsTest, WebAddressesAreSecureOutsideThisMachine) {
    struct Case {
        std::string setting;
        std::string root;
        bool warned;
    };
    // A bare host gets https and trailing slashes are dropped. Plain http stays only for loopback
    // addresses with valid octets, localhost in any case, and the IPv6 loopback; look-alike hosts,
    // an octet of 256, a three-part address, another IPv6 address and an empty host are forced to
    // https with the warning.
    const Case cases[] = {
        {"www.sorvane.com", "https://www.sorvane.com", false},
        {"https://www.sorvane.com/", "https://www.sorvane.com", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {"http://127.9.0.1:8080/", "http://127.9.0.1:8080", false},
        {"http://LOCALHOST:8080//", "http://LOCALHOST:8080", false},
        {"http://[::1]:9000", "http://[::1]:9000", false},
        {"http://www.sorvane.com", "https://www.sorvane.com", true},
        {"http://127.0.0.1.example.com", "https://127.0.0.1.example.com", true},
        {"http://127.0.0.256:80", "https://127.0.0.256:80", true},
        {"http://127.0.0:80", "https://127.0.0:80", true},
        {"http://localhost.example.com/", "https://localhost.example.com", true},
        {"http://[::2]:80", "https://[::2]:80", true},
        {"http://", "https://", true},
    };
    // Both fields get the same text; fbDialogRoot must be the same root with one slash added, and
    // the warning is logged only for the forced cases.
    for (const Case& c : cases) {
        Settings s;
        s.webHost = c.setting;
        s.fbDialogUrl = c.setting;
        Logger::clear();
        EXPECT_EQ(s.webRoot(), c.root) << c.setting;
        EXPECT_EQ(s.fbDialogRoot(), c.root + "/") << c.setting;
        EXPECT_EQ(Logger::toString().find("may use plain http on this machine only") != std::string::npos,
                  c.warned)
            << c.setting;
    }
}

TEST_F(SettingsTest, LoadReadsTheFileInTheConfigFolderAndTheRealEnvironment) {
    std::filesystem::create_directories(home.root() + "/config/SorvaneAgent");
    std::ofstream(home.root() + "/config/SorvaneAgent/settings.cfg") << "web_host = \"from.file\";\n";
    // The real variable is set only around the no-argument load and removed straight after, so no
    // other test sees it; the web host comes from the file in the config folder below the
    // temporary home.
    setenv("SORVANE_API_URL", "http://127.0.0.1:2/api/", 1);
    const Settings s = Settings::load();
    unsetenv("SORVANE_API_URL");
    EXPECT_EQ(s.webHost, "from.file");
    EXPECT_EQ(s.apiUrl, "http://127.0.0.1:2/api/");
}

}  // namespace
