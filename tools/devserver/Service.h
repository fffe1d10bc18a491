#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <string>

#include "Faults.h"
#include "Options.h"
#include "Storage.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// What every handler needs: the run's options, where the service is reached, its
// storage and its clock.
struct ServiceContext {
    ServerOptions options;
    std::string baseUrl;   // "http://127.0.0.1:8642/", known once the port is bound
    std::string hostPort;  // "127.0.0.1:8642"
    std::string databasePath;
    Storage* storage = nullptr;
    FaultInjector* faults = nullptr;
    std::function<std::time_t()> clock;
    // Seconds the clock was put forward at run time ("/_clock"), so that a
    // test sees a session end without waiting for it.
    std::atomic<long> clockAdvance{0};

    std::time_t now() const { return (clock ? clock() : std::time(nullptr)) + clockAdvance.load(); }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Registers handlers. Calls of the service contract go through the fault injector;
// pages and control calls never do, so a fault run can still be inspected.
class Routes {
public:
    Routes(httplib::Server& server, FaultInjector& faults) : server_(server), faults_(faults) {}

    void service(const std::string& method, const std::string& pattern, Handler handler);
    void page(const std::string& method, const std::string& pattern, Handler handler);

private:
    httplib::Server& server_;
    FaultInjector& faults_;
};

namespace ApiHandlers {
void install(Routes& routes, ServiceContext& context);
}
namespace FacebookHandlers {
void install(Routes& routes, ServiceContext& context);
}
namespace TicketHandlers {
void install(Routes& routes, ServiceContext& context);
}
namespace WebHandlers {
void install(Routes& routes, ServiceContext& context);
}
namespace ControlHandlers {
void install(Routes& routes, ServiceContext& context);
}
