/*
 * Shared setup for the dev-server tests: a scratch folder, the options a test server starts with,
 * a started server with an HTTP client pointed at it, and helpers that build multipart forms,
 * parse JSON replies and read files whole. Options from testOptions put the database inside a
 * TempFolder's path and are then passed to Running, whose constructor installs the settable clock,
 * starts the server and only then connects the client. A test moves the server's time by storing
 * into Running::now.
 */
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "DevServer.h"

namespace devtest {

inline const std::string API_KEY = "Rk5hNiJc1AtRe4Wo";
inline const std::string CLIENT_KEY = "Pe9hWq2LmZt6YbKr3NcVsD";
inline constexpr std::time_t START = 1417391999 - 3600;  // 2014-11-30 22:59:59 UTC

// A folder of the test's own, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern then holds the
        // created folder's name; if it fails, the constructor throws and no folder exists to
        // remove.
        std::string pattern = ::testing::TempDir() + "devserver-test-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline ServerOptions testOptions(const std::string& folder) {
    ServerOptions o;
    // Port 0 lets the system choose a free port; Running reads the bound port back through
    // server->port() after start.
    o.port = 0;
    o.quiet = true;
    o.databasePath = folder + "/service.sqlite";
    o.passwordIterations = 1000;  // the production count only slows the tests
    o.accounts = {{"diver@example.com", "secret"}, {"buddy@example.com", "pa:ss w0rd"}};
    return o;
}

// A started service with a settable clock, and a client for it.
struct Running {
    explicit Running(ServerOptions options) : server(std::make_unique<DevServer>(options)) {
        // The clock reads the atomic now, so values the test stores are seen by the server's
        // threads. now is declared before server, so server is destroyed first and its clock never
        // reads a destroyed field.
        server->setClock([this] { return now.load(); });
        server->start();
        // The client is made only after start(), once port() reports the port actually bound.
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(10, 0);
    }
    std::atomic<std::time_t> now{START};
    std::unique_ptr<DevServer> server;
    std::unique_ptr<httplib::Client> client;
};

inline httplib::MultipartFormDataItems form(
    std::initializer_list<std::pair<std::string, std::string>> fields) {
    httplib::MultipartFormDataItems items;
    for (const auto& f : fields) items.push_back({f.first, f.second, "", ""});
    return items;
}

inline rapidjson::Document parseJson(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    return d;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace devtest
