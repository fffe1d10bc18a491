/*
 * Builds and runs the development HTTP service. The constructor checks the options, opens storage
 * (a temporary database when no path is given), creates the configured accounts and fault rules,
 * installs each handler group through Routes and sets httplib's guard, error and exception
 * handling. start binds the port, fixes the base URL and runs the listening loop on its own
 * thread; stop and the destructor end it and, for a temporary database, remove its files. Handlers
 * reach storage, faults, clock and base URL through the shared ServiceContext, whose base URL is
 * set only by start.
 */
#include "DevServer.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Http.h"
#include "Pages.h"
#include "RequestGuard.h"
#include "Service.h"

// Wraps the handler so the fault injector decides first: a bad fault selector in the request gets
// a 400, an applied fault answers in place of the handler, and otherwise the handler runs and
// finish is given its reply.
void Routes::service(const std::string& method, const std::string& pattern, Handler handler) {
    // The routes object is gone once set up; the injector lives as long as the server.
    FaultInjector& faults = faults_;
    page(method, pattern,
         [&faults, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
             std::string error;
             const FaultRule fault = faults.choose(req, error);
             if (!error.empty()) return Http::refuse(res, 400, error);
             if (faults.apply(fault, req, res)) return;
             handler(req, res);
             FaultInjector::finish(fault, res);
         });
}

// Only these three methods are known; any other throws while routes are installed, not per
// request.
void Routes::page(const std::string& method, const std::string& pattern, Handler handler) {
    if (method == "GET") {
        server_.Get(pattern, std::move(handler));
    } else if (method == "POST") {
        server_.Post(pattern, std::move(handler));
    } else if (method == "DELETE") {
        server_.Delete(pattern, std::move(handler));
    } else {
        throw std::logic_error("no route method " + method);
    }
}

namespace {

// 64 MiB.
constexpr std::size_t MAX_PAYLOAD = 64u << 20;  // a log plus years of dives fit many times over

std::string makeTempFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the six X's in place.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sorvane-devserver-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder in " + pattern);
    return pattern;
}

bool isApiPath(const std::string& path) {
    return path.rfind("/api/", 0) == 0;
}

}  // namespace

DevServer::DevServer(const ServerOptions& options) : context_(std::make_unique<ServiceContext>()) {
    const std::string problem = checkOptions(options);
    if (!problem.empty()) throw std::runtime_error(problem);
    context_->options = options;
    context_->databasePath = options.databasePath;
    if (context_->databasePath.empty()) {
        tempFolder_ = makeTempFolder();
        context_->databasePath = tempFolder_ + "/devserver.sqlite";
    }
    try {
        storage_ = std::make_unique<Storage>(context_->databasePath);
        for (const auto& a : options.accounts)
            storage_->putAccount(a.email, a.password, options.passwordIterations, context_->now());
    } catch (...) {
        storage_.reset();
        if (!tempFolder_.empty()) {
            std::remove(context_->databasePath.c_str());
            rmdir(tempFolder_.c_str());
        }
        throw;
    }
    // The context holds raw pointers to members owned here; the destructor resets server_ before
    // storage_, so no handler outlives them.
    context_->storage = storage_.get();
    context_->faults = &faults_;
    for (const auto& rule : options.faults) faults_.add(rule);

    server_ = std::make_unique<httplib::Server>();
    // Routes only lends the server and injector to the install calls; the handlers capture the
    // context and the injector, not routes.
    Routes routes(*server_, faults_);
    ApiHandlers::install(routes, *context_);
    FacebookHandlers::install(routes, *context_);
    TicketHandlers::install(routes, *context_);
    WebHandlers::install(routes, *context_);
    ControlHandlers::install(routes, *context_);

    // Only SO_REUSEADDR: httplib would also set SO_REUSEPORT, which lets a second
    // server take the same port without an error.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Before routing, so no handler sees a refused request.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The guard gets the configured host and the bound port; any refusal it returns is
        // answered here as plain text.
        const auto refusal = RequestGuard::check(req, context_->options.host, port_);
        if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
        res.status = refusal->status;
        res.set_content(refusal->reason + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    server_->set_payload_max_length(MAX_PAYLOAD);
    server_->set_keep_alive_timeout(2);
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            // A reply that already has a body keeps it; only empty ones, such as unmatched routes,
            // get a standard message, as JSON under /api/ and as a page elsewhere.
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            const std::string text = res.status == 404 ? "Not found" : "The request cannot be answered";
            if (isApiPath(req.path)) {
                Http::refuse(res, res.status, text);
            } else {
                Http::html(res, res.status, Pages::message(text, req.method + " " + req.path));
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server_->set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            // An exception not derived from std::exception leaves "unknown error" as the text.
            std::string what = "unknown error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            std::fprintf(stderr, "sorvane-devserver: %s %s failed: %s\n", req.method.c_str(),
                         req.path.c_str(), what.c_str());
            if (isApiPath(req.path)) {
                Http::refuse(res, 500, "Internal error: " + what);
            } else {
                Http::html(res, 500, Pages::message("Internal error", what));
            }
        });
    if (!options.quiet) {
        // The path only: queries carry access tokens and client keys.
        server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });
    }
}

DevServer::~DevServer() {
    // stop joins the listening thread before server_ and storage_ go, so no handler runs against
    // freed storage.
    stop();
    server_.reset();
    storage_.reset();
    if (!tempFolder_.empty()) {
        const std::string& db = context_->databasePath;
        // SQLite may leave journal, WAL and shared-memory files beside the database; each is
        // removed before the folder, because rmdir needs it empty.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((db + suffix).c_str());
        rmdir(tempFolder_.c_str());
    }
}

void DevServer::setClock(std::function<std::time_t()> clock) {
    context_->clock = std::move(clock);
}

const std::string& DevServer::baseUrl() const {
    return context_->baseUrl;
}

const std::string& DevServer::databasePath() const {
    return context_->databasePath;
}

void DevServer::start() {
    // A second start while the thread runs is refused; assigning to a joinable std::thread would
    // terminate the process.
    if (thread_.joinable()) throw std::logic_error("the server is already running");
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const ServerOptions& o = context_->options;
    if (o.port == 0) {
        // Port 0 lets the system pick a free port; in both branches port_ is positive only on
        // success.
        port_ = server_->bind_to_any_port(o.host);
    } else {
        port_ = server_->bind_to_port(o.host, o.port) ? o.port : -1;
    }
    if (port_ <= 0) {
        port_ = 0;
        throw std::runtime_error("cannot listen on " + urlHost(o.host) + ":" + std::to_string(o.port) +
                                 " (address in use or not available)");
    }
    // The base URL ends with "/", so handlers append paths without a leading slash, as in baseUrl
    // + "uploads/".
    context_->hostPort = urlHost(o.host) + ":" + std::to_string(port_);
    context_->baseUrl = "http://" + context_->hostPort + "/";
    // Faults are resumed before listening, since a previous stop interrupted them.
    faults_.resume();
    listenEnded_ = false;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listenEnded_ = true;
    });
    // httplib's stop() does nothing until its loop has begun, so a stop right after
    // start would leave the loop running for ever.
    while (!server_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DevServer::stop() {
    // Does nothing when not running, so the destructor can call it after an explicit stop.
    if (!thread_.joinable()) return;
    // Held slow replies are interrupted first, so the join below does not wait for them.
    faults_.interrupt();
    server_->stop();
    thread_.join();
}
