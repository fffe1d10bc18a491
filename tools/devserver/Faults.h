#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// Faults the service can be told to show, so the agent's error paths can be tried
// against a real peer.
enum class FaultMode {
    None,
    ServerError,    // "500": status 500 with an HTML page
    MalformedJson,  // "badjson": status 200, a JSON text cut short
    WrongType,      // "wrongtype": status 200, success/version/id of the wrong JSON types
    Slow,           // "slow": the normal reply after a delay
    Drop,           // "drop": the connection is closed without a reply
    Redirect,       // "redirect": 307 (POST) or 302 (GET) to the same address, which then answers normally
    Cut,            // "cut": the request is served, then only the first half of the reply's body goes out
    Refuse,         // "refuse": status 400 and a reply that says no, with its message
};

const char* faultName(FaultMode mode);
std::optional<FaultMode> faultModeFromName(const std::string& name);

struct FaultRule {
    FaultMode mode = FaultMode::None;
    std::string path;    // applies to request paths starting with this; empty: every service path
    int remaining = -1;  // requests left; -1: no limit
    int delayMs = 3000;  // for "slow"
};

// "MODE[,path=PREFIX][,count=N][,delay=MS]", e.g. "slow,path=/api/login_email,count=1,delay=500".
std::optional<FaultRule> parseFaultRule(const std::string& spec, std::string& error);
std::string describeFaultRule(const FaultRule& rule);

inline constexpr int MAX_FAULT_DELAY_MS = 120000;

// The faults in force. A request may choose its own fault with the query parameter
// "_fault" (and "_delay") or the header "X-Sorvane-Fault" (and "X-Sorvane-Fault-Delay");
// "_fault=none" turns every fault off for that request. Otherwise the first rule whose
// path matches applies and, if counted, is used up.
class FaultInjector {
public:
    void add(const FaultRule& rule);
    void clear();
    std::vector<FaultRule> rules() const;

    // The fault for this request; `error` tells of a fault asked for in the request that
    // cannot be carried out (unknown name, bad delay).
    FaultRule choose(const httplib::Request& req, std::string& error);
    // Carries out the fault. True when the reply is complete and the normal handler must not run.
    bool apply(const FaultRule& fault, const httplib::Request& req, httplib::Response& res);
    // Changes the normal handler's reply as the fault asks (only "cut" does).
    static void finish(const FaultRule& fault, httplib::Response& res);

    // Wakes every slow reply at once; used when the server stops.
    void interrupt();
    void resume();
    // Ends the delay of every slow reply under way, which then gets its
    // normal reply; later ones are slowed again. A test that has seen what
    // it needs while a request was held need not wait out the delay.
    void release();

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool interrupted_ = false;
    unsigned long releases_ = 0;
    std::vector<FaultRule> rules_;
};
