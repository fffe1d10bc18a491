#pragma once

#include <optional>
#include <string>

namespace httplib {
struct Request;
}

// Who may talk to the service. Every request must name the service in its Host
// header, so that a web page whose host name is re-pointed at this machine (DNS
// rebinding) is refused; the control calls, which change or reveal everything,
// also refuse requests sent by pages of another origin.
namespace RequestGuard {

struct Refusal {
    int status;
    std::string reason;  // one short line of plain text
};

// Whether a Host header value ("HOST[:PORT]") names the service bound to boundHost
// and port: the bound address itself, "localhost" for a loopback or wildcard
// address, any address literal for a wildcard address. The port may be left out
// only when it is 80.
bool namesServer(const std::string& hostHeader, const std::string& boundHost, int port);

// Whether an Origin header value is the service's own "http://HOST[:PORT]".
bool isOwnOrigin(const std::string& origin, const std::string& boundHost, int port);

// Nothing when the request may go on, else how to refuse it.
std::optional<Refusal> check(const httplib::Request& req, const std::string& boundHost, int port);

}  // namespace RequestGuard
