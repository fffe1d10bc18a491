#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "TestServer.h"
#include "agent/Settings.h"

namespace {

std::map<std::string, std::string> g_env;
const char* fakeEnv(const char* name) {
    const auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { g_env.clear(); }
    std::string writeSettings(const std::string& content) {
        const std::string path = home.root() + "/settings.cfg";
        std::ofstream(path) << content;
        return path;
    }
    TempHome home;
};

TEST_F(SettingsTest, DefaultsWithoutFileOrEnvironment) {
    const Settings s = Settings::load(home.root() + "/missing.cfg", fakeEnv);
    EXPECT_EQ(s.apiUrl, "https://www.sorvane.com/api/");
    EXPECT_EQ(s.apiKey, "Rk8wNpLm2XcYt5Hd");
    EXPECT_EQ(s.ticketUrl, "https://sorvane.uservoice.com/");
    EXPECT_EQ(s.ticketClientKey, "Pe9hWq2LmZt6YbKr3NcVsD");
    EXPECT_EQ(s.graphUrl, "https://graph.facebook.com/");
    EXPECT_EQ(s.webHost, "www.sorvane.com");
    EXPECT_EQ(s.connectTimeout, 20);
    EXPECT_EQ(s.lowSpeedTime, 60);
    EXPECT_FALSE(s.httpVerbose);
}

TEST_F(SettingsTest, FileOverridesDefaultsAndEnvironmentOverridesFile) {
    const std::string path = writeSettings(
        "api_url = \"http://127.0.0.1:8642/api/\";\n"
        "api_key = \"FileKey000000000\";\n"
        "web_host = \"file.example\";\n"
        "connect_timeout = 5;\n"
        "low_speed_time = \"7\";\n"
        "http_verbose = true;\n");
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
    EXPECT_EQ(s.connectTimeout, 5);
    EXPECT_EQ(s.lowSpeedTime, 3);
    EXPECT_TRUE(s.httpVerbose);

    g_env = {{"SORVANE_API_URL", "http://127.0.0.1:1/api/"}, {"SORVANE_CONNECT_TIMEOUT", "9"}};
    const Settings t = Settings::load(path, fakeEnv);
    EXPECT_EQ(t.apiUrl, "http://127.0.0.1:1/api/");
    EXPECT_EQ(t.connectTimeout, 9);
}

TEST_F(SettingsTest, UnusableValuesKeepTheEarlierOnes) {
    const std::string path =
        writeSettings("connect_timeout = 0;\nlow_speed_time = \"soon\";\napi_url = 5;\n");
    for (const std::string bad : {"0", "-1", "abc", "12s", "100000", "99999999999999999999"}) {
        g_env = {{"SORVANE_CONNECT_TIMEOUT", bad}, {"SORVANE_LOW_SPEED_TIME", bad}};
        const Settings s = Settings::load(path, fakeEnv);
        EXPECT_EQ(s.connectTimeout, 20) << bad;
        EXPECT_EQ(s.lowSpeedTime, 60) << bad;
        EXPECT_EQ(s.apiUrl, "https://www.sorvane.com/api/");
    }
    const Settings broken = Settings::load(writeSettings("api_url = \n"), fakeEnv);
    EXPECT_EQ(broken.apiUrl, "https://www.sorvane.com/api/");
}

TEST_F(SettingsTest, LoadReadsTheFileInTheConfigFolderAndTheRealEnvironment) {
    std::filesystem::create_directories(home.root() + "/config/SorvaneAgent");
    std::ofstream(home.root() + "/config/SorvaneAgent/settings.cfg") << "web_host = \"from.file\";\n";
    setenv("SORVANE_API_URL", "http://127.0.0.1:2/api/", 1);
    const Settings s = Settings::load();
    unsetenv("SORVANE_API_URL");
    EXPECT_EQ(s.webHost, "from.file");
    EXPECT_EQ(s.apiUrl, "http://127.0.0.1:2/api/");
}

}  // namespace
