/*
 * Provides what the transport tests need: a loopback HTTP server on a background thread, a
 * multipart parser, reply builders, a port with no listener, stderr capture and a throwaway home
 * folder. The server's run loop accepts one connection at a time and hands it to serve. Serve
 * reads one request using the header terminator and Content-Length, records it, then asks the
 * current handler for the bytes to send. The request log and handler are shared between that
 * thread and the test thread under one mutex. StderrCapture and TempHome change process-wide state
 * (descriptor 2, HOME and XDG_CONFIG_HOME) while they live.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only spaces and tabs count as blanks, so " a b\t" becomes "a b" and an all-blank string becomes
// empty.
std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Waits up to `ms` for the descriptor to become readable.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace

// Lines are scanned in order and the first name match wins. A trailing CR is dropped, lines
// without a colon are skipped and the value is trimmed, so "Content-Length:  12\r" yields "12".
std::optional<std::string> RawRequest::header(const std::string& name) const {
    std::istringstream lines(headers);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name))
            return trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

std::vector<FormPart> parseMultipart(const RawRequest& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::size_t at = type.find("boundary=");
    if (type.rfind("multipart/form-data", 0) != 0 || at == std::string::npos)
        throw std::runtime_error("not multipart/form-data: " + type);
    // The boundary is everything after "boundary=" (nine characters) to the end of the header
    // value; delimiter lines in the body carry it with a "--" prefix.
    const std::string boundary = "--" + type.substr(at + 9);
    const std::string& body = request.body;
    std::vector<FormPart> parts;
    std::size_t pos = body.find(boundary);
    // No preamble is accepted: the first delimiter must sit at offset zero.
    if (pos != 0) throw std::runtime_error("body does not start with the boundary");
    while (true) {
        pos += boundary.size();
        // "--" straight after a delimiter marks the closing delimiter; anything else must be the
        // CRLF that opens a new part.
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") != 0) throw std::runtime_error("bad boundary line");
        pos += 2;
        const std::size_t headerEnd = body.find("\r\n\r\n", pos);
        // A value ends only where CRLF plus the delimiter appears, so values holding CRLF or NUL
        // bytes come back intact. A part whose blank line lies beyond the next delimiter is
        // rejected.
        const std::size_t next = body.find("\r\n" + boundary, pos);
        if (headerEnd == std::string::npos || next == std::string::npos || headerEnd > next)
            throw std::runtime_error("truncated part");
        FormPart part;
        part.headers = body.substr(pos, headerEnd - pos);
        part.value = body.substr(headerEnd + 4, next - headerEnd - 4);
        const std::size_t name = part.headers.find("name=\"");
        if (name == std::string::npos) throw std::runtime_error("part without name");
        // The name is the text between name=" and the next quote, six being the length of name=".
        part.name = part.headers.substr(name + 6, part.headers.find('"', name + 6) - name - 6);
        parts.push_back(part);
        // Stepping two bytes past next leaves pos on the delimiter itself, which the loop head
        // then skips.
        pos = next + 2;
    }
    return parts;
}

std::vector<std::string> partNames(const std::vector<FormPart>& parts) {
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    return names;
}

// Each extraHeaders line must end in CRLF; the CRLF after them closes the header block.
// httpReply(200, "fine", "", "OK") gives "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection:
// close\r\n\r\nfine".
std::string httpReply(int status, const std::string& body, const std::string& extraHeaders,
                      const std::string& reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders +
           "\r\n" + body;
}

std::string jsonReply(const std::string& json) {
    return httpReply(200, json, "Content-Type: application/json\r\n", "OK");
}

// The zero-initialised address leaves the port at 0, so bind lets the kernel pick a free loopback
// port, which getsockname reads back.
RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last so run sees a listening descriptor and a set port.
    thread_ = std::thread([this] { run(); });
}

// Setting stop_ makes the run and serve loops return after their next poll. Joining before close
// keeps the thread from polling a closed descriptor.
RawHttpServer::~RawHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
}

std::string RawHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Returns a copy taken under the lock, so the caller's list stays fixed while later requests
// arrive.
std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

void RawHttpServer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = std::move(handler);
}

void RawHttpServer::run() {
    while (!stop_) {
        // The 20 ms poll timeout lets the loop notice stop_ instead of blocking in accept.
        if (!readable(listenFd_, 20)) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Each connection is served and closed before the next accept, so requests never overlap.
        serve(fd);
        close(fd);
    }
}

void RawHttpServer::serve(int fd) {
    RawRequest request;
    std::string& data = request.raw;
    char buffer[65536];
    std::size_t headerEnd = std::string::npos;
    std::size_t expected = std::string::npos;
    while (!stop_) {
        if (headerEnd != std::string::npos && data.size() >= expected) break;
        if (!readable(fd, 20)) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A peer that closes or fails before the request is complete is dropped without being
        // recorded.
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
        // Once the blank line after the headers arrives, the request line and header block are
        // parsed and the total length is fixed. With the terminator at offset 100 and
        // Content-Length 5, expected is 100 + 4 + 5 = 109. A missing Content-Length counts as
        // zero.
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t lineEnd = data.find("\r\n");
            std::istringstream line(data.substr(0, lineEnd));
            line >> request.method >> request.target;
            request.headers = data.substr(lineEnd + 2, headerEnd - lineEnd - 2);
            const std::string length = request.header("Content-Length").value_or("0");
            expected = headerEnd + 4 + std::stoul(length);
        }
    }
    if (headerEnd == std::string::npos) return;
    request.body = data.substr(headerEnd + 4);
    // The handler is copied under the lock and called after it is released. A slow handler then
    // does not block requests() or setHandler, and a handler swapped mid-call does not affect this
    // one.
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    const RawReply reply = handler(request);
    if (!reply) {
        // Silent until the client hangs up or the server stops.
        while (!stop_) {
            if (!readable(fd, 20)) continue;
            if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
        return;
    }
    std::size_t sent = 0;
    while (sent < reply->size()) {
        // MSG_NOSIGNAL turns a client that already hung up into a failed send rather than a
        // SIGPIPE.
        const ssize_t n = send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    while (readable(fd, 200) && recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

// Binds to port 0 to get a free loopback port, then closes without listening, so a connection
// there finds no listener.
int unusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

StderrCapture::StderrCapture() {
    std::string pattern = (fs::temp_directory_path() / "sv-stderr-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    path_ = pattern;
    // Flushing first sends output buffered before the capture to the real stderr, not into the
    // file.
    std::fflush(stderr);
    // The duplicate keeps the original stderr so finish can restore it. After dup2, descriptor 2
    // refers to the file and the temporary descriptor can close.
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() {
    finish();
}

std::string StderrCapture::finish() {
    // done_ lets finish run once; a later call, such as from the destructor, returns an empty
    // string and leaves descriptor 2 alone.
    if (done_) return std::string();
    done_ = true;
    // Flushing before restoring makes buffered stderr text reach the file being read.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    const std::string text = readWholeFile(path_);
    fs::remove(path_);
    return text;
}

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "sv-client-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directories(home());
    // HOME and XDG_CONFIG_HOME both point into the new root before ProfileStore loads.
    setenv("HOME", home().c_str(), 1);
    switchUser("config");
    ProfileStore::current().load();
}

TempHome::~TempHome() {
    std::error_code ignored;
    // The error_code form keeps the destructor from throwing when removal fails.
    fs::remove_all(root_, ignored);
}

// Only XDG_CONFIG_HOME moves; HOME stays, so the profile and cookie paths under home() are shared
// across users.
void TempHome::switchUser(const std::string& name) {
    const std::string folder = root_ + "/" + name;
    fs::create_directories(folder);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
