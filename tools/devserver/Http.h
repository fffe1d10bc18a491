#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// Small request and reply helpers shared by the handlers.
namespace Http {

// A form field from a multipart or URL-encoded body, or from the query.
std::optional<std::string> formField(const httplib::Request& req, const std::string& name);
std::vector<std::string> formFields(const httplib::Request& req, const std::string& name);

std::string htmlEscape(const std::string& text);
std::string percentEncode(const std::string& text);

void json(httplib::Response& res, int status, const std::string& body);
// {"success":false,"message":...}, the service's refusal.
void refuse(httplib::Response& res, int status, const std::string& message);
void html(httplib::Response& res, int status, const std::string& body);

// UTC time in a strftime format, e.g. "%Y-%m-%dT%H:%M:%SZ".
std::string utcText(std::time_t when, const char* format);

// A whole number within [min, max] written in plain decimal digits.
std::optional<long long> parseInteger(const std::string& text, long long min, long long max);

// The host and port of "HOST", "HOST:PORT" or "[IPv6]:PORT", as in a Host header or
// a URL; the port is empty when not given. Nothing when the text is none of these
// or the port is not 1 to 65535.
struct Authority {
    std::string host;  // without the brackets
    std::string port;
    bool bracketed = false;
};
std::optional<Authority> splitAuthority(const std::string& text);

}  // namespace Http
