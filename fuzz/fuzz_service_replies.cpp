// The checks the client runs on the service's replies, on any text. First
// byte: which reply (sign-in, upload, update check, Graph "me"); the rest is
// the reply body. No request is made.
#include <rapidjson/document.h>

#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "agent/ServerAPI.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"

namespace {

bool digitsOnly(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

void checkLogin(const std::string& body) {
    try {
        const ServerAPI::LoginReply reply = ServerAPI::checkLoginReply(body);
        FUZZ_CHECK(digitsOnly(reply.userId));
        // A readable expiration is one instant of the strict form, to the second.
        if (!reply.expires.is_not_a_date_time()) {
            FUZZ_CHECK(!reply.expires.is_special());
            FUZZ_CHECK(reply.expiration.size() == 20 && reply.expiration.back() == 'Z');
            FUZZ_CHECK(reply.expires.time_of_day().fractional_seconds() == 0);
        }
    } catch (const SVException&) {
        // a refused or unusable reply: the message goes to the diver
    }
}

void checkUpload(const std::string& body) {
    try {
        ServerAPI::checkUploadReply(body);
    } catch (const SVException&) {
        // a refused or unusable reply: the message goes to the diver
    }
}

void checkUpdate(const std::string& body) {
    try {
        const std::string url = ServerAPI::checkUpdateReply(body);
        // "Current" only for a reply whose version is this one.
        if (url.empty()) {
            rapidjson::Document doc;
            doc.Parse(body.c_str(), body.size());
            FUZZ_CHECK(!doc.HasParseError() && doc.IsObject() && doc.HasMember("version") &&
                       doc["version"].IsString());
            FUZZ_CHECK(std::string(doc["version"].GetString(), doc["version"].GetStringLength()) ==
                       ServerAPI::kVersionStamp);
        }
    } catch (const SVException&) {
        // a refused or unusable reply: the message goes to the diver
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            checkLogin(body);
            break;
        case 1:
            checkUpload(body);
            break;
        case 2:
            checkUpdate(body);
            break;
        default:
            ServerAPI::checkGraphReply(body);
    }
    // The log keeps its lines; dropping them each time keeps the heap of one
    // input balanced (libFuzzer looks for leaks when it is not).
    Logger::clear();
    return 0;
}
