// The development service on any request: the input is the raw bytes a client
// sends (request line, headers, body; several requests may follow one
// another). cpp-httplib's own server reads them, as from a connection, into
// the service's real routes and handlers over a fresh database; its forms,
// multipart bodies and uploads reach our code as they would in the service.
// Every upload and ticket a request stored is then shown through its pages.
//
// The database holds one diver with a known session and Facebook token, so
// inputs can reach the upload and the pages behind it:
//   apikey Rk8wNpLm2XcYt5Hd, user_id 1, auth_token fuzz-session,
//   fbid 100000000000001, fbtoken fuzz-facebook, ticket client key
//   Pe9hWq2LmZt6YbKr3NcVsD.
#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Crypto.h"
#include "FuzzCheck.h"
#include "Service.h"

namespace {

constexpr std::time_t kNow = 1417391999;  // 2014-11-30 23:59:59 UTC

// A connection whose far end sends the input and takes the replies.
class InputStream : public httplib::Stream {
public:
    explicit InputStream(std::string input) : input_(std::move(input)) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, std::size_t size) override {
        const std::size_t n = std::min(size, input_.size() - at_);
        input_.copy(ptr, n, at_);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        replies_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8642;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    bool consumed() const { return at_ >= input_.size(); }
    const std::string& replies() const { return replies_; }

private:
    std::string input_;
    std::size_t at_ = 0;
    std::string replies_;
};

// The service's routes on an httplib server that is given its connections.
class FuzzService : public httplib::Server {
public:
    FuzzService() {
        context_.options.quiet = true;
        context_.options.passwordIterations = 1;
        context_.baseUrl = "http://127.0.0.1:8642/";
        context_.hostPort = "127.0.0.1:8642";
        context_.databasePath = ":memory:";
        context_.faults = &faults_;
        context_.clock = [] { return kNow; };
        faults_.interrupt();  // a "slow" fault asked for must not wait
        Routes routes(*this, faults_);
        ApiHandlers::install(routes, context_);
        FacebookHandlers::install(routes, context_);
        TicketHandlers::install(routes, context_);
        WebHandlers::install(routes, context_);
        ControlHandlers::install(routes, context_);
        set_payload_max_length(1u << 20);
        // A handler that throws answers 500 in the service: for a request, a finding.
        set_exception_handler([](const httplib::Request& req, httplib::Response&, std::exception_ptr ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s %s threw: %s\n", req.method.c_str(), req.path.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "%s %s threw\n", req.method.c_str(), req.path.c_str());
            }
            FUZZ_CHECK(!"a handler threw");
        });
    }

    // A fresh database with the one diver, and no faults in force.
    void reset() {
        context_.storage = nullptr;
        storage_ = std::make_unique<Storage>(":memory:");
        const Account diver = storage_->putAccount("diver@example.com", "secret", 1, kNow);
        storage_->addSession(Crypto::sha256Hex("fuzz-session"), Grant{diver.id, kNow + 3600});
        storage_->addFacebookToken(Crypto::sha256Hex("fuzz-facebook"), Grant{diver.id, kNow + 3600});
        context_.storage = storage_.get();
        faults_.clear();
    }

    // Answers the requests of one connection; the replies as sent.
    std::string serve(const std::string& input, int maxRequests) {
        InputStream stream(input);
        for (int i = 0; i < maxRequests && !stream.consumed(); ++i) {
            bool closed = false;
            if (!process_request(stream, false, closed, nullptr) || closed) break;
        }
        return stream.replies();
    }

    Storage& storage() { return *storage_; }

private:
    ServiceContext context_;
    FaultInjector faults_;
    std::unique_ptr<Storage> storage_;
};

std::string get(FuzzService& service, const std::string& path) {
    return service.serve("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8642\r\n\r\n", 1);
}

void checkStatus(const std::string& reply, std::initializer_list<const char*> allowed) {
    bool ok = false;
    for (const char* status : allowed) ok = ok || startsWith(reply, status);
    if (!ok) std::fprintf(stderr, "unexpected reply: %.200s\n", reply.c_str());
    FUZZ_CHECK(ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzService* service = new FuzzService;
    service->reset();
    service->serve(std::string(reinterpret_cast<const char*>(data), size), 4);

    // What the requests stored, shown as the service shows it.
    for (const Upload& u : service->storage().uploads()) {
        checkStatus(get(*service, "/uploads/" + u.publicId), {"HTTP/1.1 200 "});
        for (int dive = 1; dive <= 2; ++dive) {
            checkStatus(get(*service, "/uploads/" + u.publicId + "/dives/" + std::to_string(dive) + ".svg"),
                        {"HTTP/1.1 200 ", "HTTP/1.1 404 ", "HTTP/1.1 422 "});
        }
    }
    for (const Ticket& t : service->storage().tickets()) {
        for (std::size_t n = 1; n <= t.attachments.size() && n <= 2; ++n)
            checkStatus(
                get(*service, "/tickets/" + std::to_string(t.id) + "/attachments/" + std::to_string(n)),
                {"HTTP/1.1 200 "});
    }
    checkStatus(get(*service, "/"), {"HTTP/1.1 200 "});
    checkStatus(get(*service, "/_state.json"), {"HTTP/1.1 200 "});
    return 0;
}
