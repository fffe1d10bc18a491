/*
 * Turns fault choices into FaultRule values and carries them out on httplib requests; the choices
 * come from rule strings, a request's own query parameters or its headers. A caller asks choose
 * for a request's fault, then calls apply before the normal handler and skips the handler when
 * apply returns true, then calls finish on the handler's reply. FaultInjector's mutex guards the
 * rule list, which choose uses up as counted rules are consumed. It also guards interrupted_ and
 * releases_, which slow requests waiting on the condition variable share with interrupt, release
 * and resume.
 */
#include "Faults.h"

#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

#include "Http.h"

namespace {

// One row of MODES, pairing a mode with its name.
struct ModeName {
    FaultMode mode;
    const char* name;
};

// Holds the nine modes with their names; faultName and faultModeFromName both scan it in order.
const ModeName MODES[] = {
    {FaultMode::None, "none"},
    {FaultMode::ServerError, "500"},
    {FaultMode::MalformedJson, "badjson"},
    {FaultMode::WrongType, "wrongtype"},
    {FaultMode::Slow, "slow"},
    {FaultMode::Drop, "drop"},
    {FaultMode::Redirect, "redirect"},
    {FaultMode::Cut, "cut"},
    {FaultMode::Refuse, "refuse"},
};

// Sent for "500" and also by "drop" when the request's socket cannot be shut down.
const char* const ERROR_PAGE =
    "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head><body>"
    "<h1>Internal Server Error</h1><p>The server could not complete the request.</p></body></html>\n";

// Cut short inside a string: no JSON reader accepts it.
const char* const MALFORMED_JSON = "{\"success\": true, \"completion_form_url\": \"http://";

// Every field the agent reads, each of a type it does not expect.
const char* const WRONG_TYPES =
    "{\"success\":\"true\",\"version\":20141029,\"url\":1,\"id\":100000000000001}";

// Gives the address and port as digits with no name lookups. On failure it returns empty and
// leaves port untouched, so a caller's -1 start value then matches no real port.
std::string numericHost(const sockaddr* address, socklen_t length, int& port) {
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    port = std::atoi(service);
    return host;
}

// httplib hides the request's socket, so it is found by its address pair, which no
// other open socket of the process shares, and shut down: the client then gets no
// reply at all.
bool dropConnection(const httplib::Request& req) {
    // Each entry of /proc/self/fd names one open descriptor of this process.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool dropped = false;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which strtol cannot read as a number, and the descriptor of the
        // directory being listed.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_storage peer{}, local{};
        socklen_t peerLength = sizeof peer, localLength = sizeof local;
        // Descriptors that are not connected sockets fail getpeername and are passed over.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
            continue;
        int peerPort = -1, localPort = -1;
        const std::string peerHost = numericHost(reinterpret_cast<sockaddr*>(&peer), peerLength, peerPort);
        numericHost(reinterpret_cast<sockaddr*>(&local), localLength, localPort);
        // Peer address, peer port and local port must all match the request; the local address is
        // not compared.
        if (peerHost == req.remote_addr && peerPort == req.remote_port && localPort == req.local_port) {
            // shutdown ends both directions without closing the descriptor; only the first match
            // is tried.
            dropped = shutdown(static_cast<int>(fd), SHUT_RDWR) == 0;
            break;
        }
    }
    closedir(dir);
    return dropped;
}

// The request's own address with any fault choice replaced by "none".
std::string redirectTarget(const httplib::Request& req) {
    // Keeps every query pair except _fault and _delay and always appends _fault=none, so the
    // redirected request is answered normally. E.g. "/a?x=1&_fault=redirect" gives
    // "/a?x=1&_fault=none", and "/a" gives "/a?_fault=none".
    const std::size_t mark = req.target.find('?');
    std::string out = req.target.substr(0, mark);
    std::string query;
    if (mark != std::string::npos) {
        const std::string raw = req.target.substr(mark + 1);
        std::size_t start = 0;
        // The <= visits a trailing empty segment; empty pairs from "&&" or a final "&" are
        // dropped.
        while (start <= raw.size()) {
            std::size_t end = raw.find('&', start);
            if (end == std::string::npos) end = raw.size();
            const std::string pair = raw.substr(start, end - start);
            const std::string key = pair.substr(0, pair.find('='));
            if (!pair.empty() && key != "_fault" && key != "_delay") query += pair + "&";
            start = end + 1;
        }
    }
    return out + "?" + query + "_fault=none";
}

}  // namespace

// Any value not in MODES reads as "none".
const char* faultName(FaultMode mode) {
    for (const auto& m : MODES)
        if (m.mode == mode) return m.name;
    return "none";
}

// An exact, case-sensitive match; an empty name matches nothing.
std::optional<FaultMode> faultModeFromName(const std::string& name) {
    for (const auto& m : MODES)
        if (name == m.name) return m.mode;
    return std::nullopt;
}

// The first comma-separated part is the mode; each later part is a key=value setting, and a
// repeated key overrides the earlier one. E.g. "500,count=3" gives ServerError, an empty path
// (every path), remaining 3 and delayMs left at 3000.
std::optional<FaultRule> parseFaultRule(const std::string& spec, std::string& error) {
    FaultRule rule;
    std::size_t start = 0;
    bool first = true;
    // The <= makes an empty spec still yield one part, which then fails as unknown fault ''.
    while (start <= spec.size()) {
        std::size_t end = spec.find(',', start);
        if (end == std::string::npos) end = spec.size();
        const std::string part = spec.substr(start, end - start);
        start = end + 1;
        if (first) {
            first = false;
            const auto mode = faultModeFromName(part);
            if (!mode) {
                error = "unknown fault '" + part +
                        "' (use 500, badjson, wrongtype, slow, drop, redirect, cut, refuse or none)";
                return std::nullopt;
            }
            rule.mode = *mode;
            continue;
        }
        const std::size_t eq = part.find('=');
        const std::string key = part.substr(0, eq);
        // A part without '=' has an empty value, so a bare "path" fails the slash check and a bare
        // "count" fails to parse.
        const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        if (key == "path") {
            if (value.empty() || value[0] != '/') {
                error = "fault path '" + value + "' does not start with '/'";
                return std::nullopt;
            }
            rule.path = value;
        } else if (key == "count") {
            // If count is left out, remaining stays -1 and the rule never runs out.
            const auto n = Http::parseInteger(value, 1, 1000000);
            if (!n) {
                error = "fault count '" + value + "' is not a whole number from 1";
                return std::nullopt;
            }
            rule.remaining = static_cast<int>(*n);
        } else if (key == "delay") {
            // Accepted with any mode, though only slow uses it.
            const auto n = Http::parseInteger(value, 0, MAX_FAULT_DELAY_MS);
            if (!n) {
                error = "fault delay '" + value + "' is not a number of milliseconds up to " +
                        std::to_string(MAX_FAULT_DELAY_MS);
                return std::nullopt;
            }
            rule.delayMs = static_cast<int>(*n);
        } else {
            error = "unknown fault setting '" + part + "' (use path=/PREFIX, count=N or delay=MS)";
            return std::nullopt;
        }
    }
    return rule;
}

// Writes the same form parseFaultRule reads. Count appears only when limited and delay only for
// slow, so a delay given with another mode is not shown.
std::string describeFaultRule(const FaultRule& rule) {
    std::string out = faultName(rule.mode);
    if (!rule.path.empty()) out += ",path=" + rule.path;
    if (rule.remaining >= 0) out += ",count=" + std::to_string(rule.remaining);
    if (rule.mode == FaultMode::Slow) out += ",delay=" + std::to_string(rule.delayMs);
    return out;
}

void FaultInjector::add(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(rule);
}

void FaultInjector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

// Returns a copy taken under the lock, so the caller can read it while other threads change the
// rules.
std::vector<FaultRule> FaultInjector::rules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rules_;
}

// A fault named by the request beats every rule. The query parameter is looked at before the
// header, and the delay is read from the same source as the fault.
FaultRule FaultInjector::choose(const httplib::Request& req, std::string& error) {
    std::string asked, delay;
    if (req.has_param("_fault")) {
        asked = req.get_param_value("_fault");
        delay = req.get_param_value("_delay");
    } else if (req.has_header("X-Sorvane-Fault")) {
        asked = req.get_header_value("X-Sorvane-Fault");
        delay = req.get_header_value("X-Sorvane-Fault-Delay");
    }
    // "_fault=" with an empty value still counts as asked for; the empty name matches no mode, so
    // error is set. An empty header value instead falls through to the rules.
    if (!asked.empty() || req.has_param("_fault")) {
        FaultRule rule;
        const auto mode = faultModeFromName(asked);
        if (!mode) {
            error = "unknown fault '" + asked + "'";
            // On error the rule returned is None, so the request is served normally.
            return rule;
        }
        rule.mode = *mode;
        if (!delay.empty()) {
            const auto ms = Http::parseInteger(delay, 0, MAX_FAULT_DELAY_MS);
            if (!ms) {
                error = "bad fault delay '" + delay + "'";
                // A bad delay also drops the mode asked for.
                return FaultRule();
            }
            rule.delayMs = static_cast<int>(*ms);
        }
        return rule;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Rules are tried in the order added; the first whose path is a prefix of the request path
    // wins, and an empty path matches every path.
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (req.path.compare(0, it->path.size(), it->path) != 0) continue;
        FaultRule chosen = *it;
        // Unlimited rules (-1) are never counted down. The copy returned shows the count before
        // this use: with count=2, the first request leaves 1 and the second erases the rule. The
        // erase is safe to the loop because it returns at once.
        if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
        return chosen;
    }
    return FaultRule();
}

bool FaultInjector::apply(const FaultRule& fault, const httplib::Request& req, httplib::Response& res) {
    switch (fault.mode) {
        case FaultMode::None:
            return false;
        case FaultMode::ServerError:
            Http::html(res, 500, ERROR_PAGE);
            return true;
        case FaultMode::MalformedJson:
            Http::json(res, 200, MALFORMED_JSON);
            return true;
        case FaultMode::WrongType:
            Http::json(res, 200, WRONG_TYPES);
            return true;
        case FaultMode::Slow: {
            // releases_ is read before waiting, so only a release made after this wait began ends
            // it early; interrupt ends it too. While interrupted_ stays set, a new slow request
            // does not wait at all.
            std::unique_lock<std::mutex> lock(mutex_);
            const unsigned long releases = releases_;
            wake_.wait_for(lock, std::chrono::milliseconds(fault.delayMs),
                           [this, releases] { return interrupted_ || releases_ != releases; });
            // False in every case, so the normal reply still follows the delay.
            return false;
        }
        case FaultMode::Drop:
            // Once the socket is shut down no reply can reach the client, yet true is still
            // returned so the handler does not run.
            if (dropConnection(req)) return true;
            Http::html(res, 500, ERROR_PAGE);
            return true;
        case FaultMode::Redirect: {
            // 307 keeps a post a post, with its form; a get is sent on with 302.
            const std::string location = redirectTarget(req);
            res.set_header("Location", location);
            Http::html(res, req.method == "POST" ? 307 : 302,
                       "<!DOCTYPE html>\n<html><body><a href=\"" + Http::htmlEscape(location) +
                           "\">Moved</a></body></html>\n");
            return true;
        }
        case FaultMode::Cut:
            // The handler runs in full; finish then shortens its body.
            return false;
        case FaultMode::Refuse:
            Http::refuse(res, 400, "The request was refused (fault 'refuse')");
            return true;
    }
    // Reached only for a value outside the enum.
    return false;
}

// Integer halving: a 7-byte body keeps 3 bytes, and an empty body stays empty.
void FaultInjector::finish(const FaultRule& fault, httplib::Response& res) {
    // As a proxy that loses the end of a reply sent without its length: the
    // status says all went well, the body stops half-way.
    if (fault.mode == FaultMode::Cut) res.body.resize(res.body.size() / 2);
}

// The flag is set under the lock before notifying, so a waiter cannot test its predicate between
// the store and the wake-up and miss it; it stays set until resume.
void FaultInjector::interrupt() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
    }
    wake_.notify_all();
}

void FaultInjector::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every wait begun earlier sees a changed count and wakes; waits that start later take the
        // new value as their start and run the full delay.
        ++releases_;
    }
    wake_.notify_all();
}

// No notify is needed, since nothing waits for the flag to go false.
void FaultInjector::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
}
