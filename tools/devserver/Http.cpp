/*
 * Holds stateless helpers the handlers share. They read form fields, escape text for HTML and
 * URLs, write JSON and HTML replies, format UTC time, and parse integers and host:port
 * authorities.
 */
#include "Http.h"

#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>

namespace Http {

// An uploaded multipart part wins over a parameter of the same name; only one value is returned.
std::optional<std::string> formField(const httplib::Request& req, const std::string& name) {
    if (req.has_file(name)) return req.get_file_value(name).content;
    if (req.has_param(name)) return req.get_param_value(name);
    return std::nullopt;
}

// Parameters are read only when no multipart part has the name, so the two sources are never
// mixed.
std::vector<std::string> formFields(const httplib::Request& req, const std::string& name) {
    std::vector<std::string> out;
    const auto files = req.files.equal_range(name);
    for (auto it = files.first; it != files.second; ++it) out.push_back(it->second.content);
    if (out.empty()) {
        const auto params = req.params.equal_range(name);
        for (auto it = params.first; it != params.second; ++it) out.push_back(it->second);
    }
    return out;
}

std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Only unreserved characters pass unchanged. Every other byte, each byte of a UTF-8 sequence
// included, becomes %XX in upper case, e.g. a space gives "%20" and "é" gives "%C3%A9".
std::string percentEncode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
            u == '_' || u == '.' || u == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0x0F];
        }
    }
    return out;
}

void json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("success");
    w.Bool(false);
    w.Key("message");
    w.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
    w.EndObject();
    json(res, status, buffer.GetString());
}

void html(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "text/html; charset=utf-8");
}

// Empty when gmtime_r fails, or when strftime's result would not fit in 64 bytes, since strftime
// then returns 0.
std::string utcText(std::time_t when, const char* format) {
    std::tm parts{};
    if (!gmtime_r(&when, &parts)) return std::string();
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, n);
}

std::optional<long long> parseInteger(const std::string& text, long long min, long long max) {
    long long value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes a leading minus but no plus, so '+' is refused here. The whole text must be
    // read, so "5x" or " 5" fail, an overflow fails, and "05" gives 5.
    if (text.empty() || text[0] == '+') return std::nullopt;
    const auto result = std::from_chars(text.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end || value < min || value > max) return std::nullopt;
    return value;
}

std::optional<Authority> splitAuthority(const std::string& text) {
    Authority a;
    std::string rest;
    // In the bracketed form the host is what lies between the brackets, and anything after them
    // must be ":PORT".
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        a.host = text.substr(1, close - 1);
        a.bracketed = true;
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.find(':');
        // A second colon is refused, so an IPv6 address without brackets does not split.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return std::nullopt;
        a.host = text.substr(0, colon);
        if (colon != std::string::npos) rest = text.substr(colon);
    }
    if (!rest.empty()) {
        if (rest[0] != ':') return std::nullopt;
        a.port = rest.substr(1);
        // The port stays text; "host:" with nothing after the colon, 0 and anything above 65535
        // are refused.
        if (a.port.empty() || a.port[0] == '-' || !parseInteger(a.port, 1, 65535)) return std::nullopt;
    }
    // E.g. ":8080" or "[]:80" leave an empty host and are refused.
    if (a.host.empty()) return std::nullopt;
    return a;
}

}  // namespace Http
