#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One HTTP request exactly as it came off the socket.
struct RawRequest {
    std::string raw;      // every byte received
    std::string method;   // "POST"
    std::string target;   // "/api/login_email?x=1"
    std::string headers;  // the header block, CRLF-separated, without the request line
    std::string body;

    // The value of the first header of that name (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
    std::string path() const { return target.substr(0, target.find('?')); }
};

// A part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string headers;
    std::string value;
};
// The parts in wire order; throws std::runtime_error on a malformed body.
std::vector<FormPart> parseMultipart(const RawRequest& request);
std::vector<std::string> partNames(const std::vector<FormPart>& parts);

// What the server does with a request: send these bytes and close, close at
// once without a reply (empty), or keep the connection silent until the
// client gives up (nullopt).
using RawReply = std::optional<std::string>;

// A complete HTTP/1.1 response with Content-Length and "Connection: close".
std::string httpReply(int status, const std::string& body, const std::string& extraHeaders = "",
                      const std::string& reason = "Status");
std::string jsonReply(const std::string& json);

// A plain socket server on 127.0.0.1 with a free port; one connection at a
// time, one request per connection. Records every request.
class RawHttpServer {
public:
    using Handler = std::function<RawReply(const RawRequest&)>;
    explicit RawHttpServer(Handler handler);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT/"
    int port() const { return port_; }
    std::vector<RawRequest> requests() const;
    void setHandler(Handler handler);

private:
    void run();
    void serve(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<RawRequest> requests_;
    std::thread thread_;
};

// A loopback port on which nothing listens.
int unusedPort();

// Collects what the process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string finish();

private:
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
};

// A private home and configuration folder for one test, with an empty profile.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& root() const { return root_; }
    std::string home() const { return root_ + "/home"; }
    std::string profile() const { return root_ + "/home/.SorvaneAgent.cfg"; }
    std::string cookies() const { return root_ + "/home/culr_cookie.txt"; }
    // Another user's configuration folder, with its own protection key.
    void switchUser(const std::string& name);

private:
    std::string root_;
};

std::string readWholeFile(const std::string& path);
