/*
 * Decides whether an HTTP request may reach the handlers. check first needs exactly one Host
 * header that namesServer accepts for the bound address and port. Only for the control paths does
 * it then look at Origin and Sec-Fetch-Site. Addresses are compared after inet_pton parses them,
 * so different spellings of one address match.
 */
#include "RequestGuard.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cstring>

#include "Http.h"
#include "Options.h"

namespace RequestGuard {

namespace {

bool isWildcard(const std::string& host) {
    return host == "0.0.0.0" || host == "::";
}

// ASCII only, so "LocalHost" is matched as "localhost".
std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The same address written either way ("::1" and "0:0:0:0:0:0:0:1").
bool sameAddress(const std::string& literal, bool bracketed, const std::string& boundHost) {
    // The brackets decide the family: bracketed text is parsed only as IPv6 and bare text only as
    // IPv4, so an unbracketed "::1" never matches.
    if (bracketed) {
        in6_addr a{}, b{};
        return inet_pton(AF_INET6, literal.c_str(), &a) == 1 &&
               inet_pton(AF_INET6, boundHost.c_str(), &b) == 1 && std::memcmp(&a, &b, sizeof a) == 0;
    }
    in_addr a{}, b{};
    return inet_pton(AF_INET, literal.c_str(), &a) == 1 && inet_pton(AF_INET, boundHost.c_str(), &b) == 1 &&
           a.s_addr == b.s_addr;
}

bool isAddressLiteral(const std::string& literal, bool bracketed) {
    in6_addr v6{};
    in_addr v4{};
    return bracketed ? inet_pton(AF_INET6, literal.c_str(), &v6) == 1
                     : inet_pton(AF_INET, literal.c_str(), &v4) == 1;
}

// Exact matches only.
bool isControlPath(const std::string& path) {
    return path == "/_state.json" || path == "/_faults" || path == "/_faults/release" || path == "/_clock";
}

}  // namespace

bool namesServer(const std::string& hostHeader, const std::string& boundHost, int port) {
    const auto authority = Http::splitAuthority(hostHeader);
    if (!authority) return false;
    // The port is compared as text, so "8642" matches 8642 but "08642" does not. A Host with no
    // port passes only when the service is on 80.
    if (authority->port.empty() ? port != 80 : authority->port != std::to_string(port)) return false;
    const std::string host = lowerCase(authority->host);
    if (host == "localhost" && !authority->bracketed)
        return isWildcard(boundHost) || isLoopbackAddress(boundHost);
    // A wildcard bind accepts any IPv4 or bracketed IPv6 literal, but no host name other than
    // localhost.
    if (isWildcard(boundHost)) return isAddressLiteral(host, authority->bracketed);
    return sameAddress(host, authority->bracketed, boundHost);
}

bool isOwnOrigin(const std::string& origin, const std::string& boundHost, int port) {
    const std::string scheme = "http://";
    if (origin.compare(0, scheme.size(), scheme) != 0) return false;
    return namesServer(origin.substr(scheme.size()), boundHost, port);
}

std::optional<Refusal> check(const httplib::Request& req, const std::string& boundHost, int port) {
    const std::size_t hosts = req.get_header_value_count("Host");
    if (hosts > 1) return Refusal{400, "More than one Host header."};
    if (hosts == 0) {
        // HTTP/1.0 clients may leave it out; HTTP/1.1 requires it.
        if (req.version == "HTTP/1.0") return std::nullopt;
        return Refusal{400, "The request has no Host header."};
    }
    if (!namesServer(req.get_header_value("Host"), boundHost, port))
        return Refusal{421, "Misdirected request: the Host header does not name this server."};
    // Other paths need only the Host check.
    if (!isControlPath(req.path)) return std::nullopt;
    const std::string refused = "Cross-origin requests to " + req.path + " are refused.";
    const std::size_t origins = req.get_header_value_count("Origin");
    // Two Origin headers are refused outright, and so is one that names another host or port.
    if (origins > 1 || (origins == 1 && !isOwnOrigin(req.get_header_value("Origin"), boundHost, port)))
        return Refusal{403, refused};
    // Browsers say where a request comes from even when they send no Origin.
    const std::string site = lowerCase(req.get_header_value("Sec-Fetch-Site"));
    // An absent header reads as empty and passes, as do "same-origin" and "none".
    if (site == "cross-site" || site == "same-site") return Refusal{403, refused};
    return std::nullopt;
}

}  // namespace RequestGuard
