#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Faults.h"
#include "Options.h"
#include "Storage.h"

namespace httplib {
class Server;
}
struct ServiceContext;

// The development service: its storage, its routes and the listening thread.
// Usable in-process by tests as well as by the program.
class DevServer {
public:
    // Opens the database and creates the accounts of the options; throws std::runtime_error.
    explicit DevServer(const ServerOptions& options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Binds the address and starts answering; throws std::runtime_error when it cannot.
    void start();
    // Stops answering and waits for the listening thread. Called by the destructor.
    void stop();

    int port() const { return port_; }
    const std::string& baseUrl() const;  // "http://127.0.0.1:PORT/"
    const std::string& databasePath() const;
    Storage& storage() { return *storage_; }
    FaultInjector& faults() { return faults_; }
    // The clock for expiry times and records; set before start.
    void setClock(std::function<std::time_t()> clock);

private:
    std::string tempFolder_;  // the default database's folder, removed at the end
    std::unique_ptr<Storage> storage_;
    FaultInjector faults_;
    std::unique_ptr<ServiceContext> context_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> listenEnded_{false};
    int port_ = 0;
};
