/*
 * Talks to the web service over libcurl: email or login_fb sign-in, keeping the session in a
 * protected profile entry and restoring it, dive uploads, update checks and support tickets. Each
 * request runs prepare_request, which builds a fresh curl handle with the shared cookie jar,
 * timeouts and progress callback, and then shttp_get or shttp_post_form, which fill responseBody
 * and responseHeaders through the writer callbacks and return the HTTP status, or 0 when no reply
 * came. Calls that talk to the service hold the recursive mutex `lock`, so a reply stays in
 * responseBody until the caller has read it. The session and upload-outcome fields are guarded by
 * `stateLock`, so other threads can read them during a transfer. An upload writes an optional
 * "under way" profile entry first, posts, and then in one profile edit either records the returned
 * link or keeps the upload for later, together with the caller's own profile write.
 */
#include "agent/ServerAPI.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "foundation/Logger.h"
#include "foundation/SVException.h"
#include "platform/DataProtection.h"

namespace pt = boost::posix_time;

namespace {

// Appended to the home folder with no separator added; libcurl reads session cookies from it and
// writes them back when a handle is cleaned up.
constexpr char kCookieFileName[] = "culr_cookie.txt";
// Used for both the allowed protocols and the allowed redirect protocols, so a redirect cannot
// switch to another scheme either.
constexpr char kAllowedProtocols[] = "http,https";

// "%Y-%m-%dT%H:%M:%SZ", read strictly as UTC; false for anything else.
bool parseExpiration(const std::string& text, pt::ptime& out) {
    static const char pattern[] = "dddd-dd-ddTdd:dd:ddZ";
    // sizeof counts the terminating NUL, so the text must be exactly 20 characters long before any
    // character is compared.
    if (text.size() != sizeof pattern - 1) return false;
    // In the pattern, 'd' stands for any digit and every other character must match itself, so
    // number() below only ever sees digits.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
    }
    // Reads len decimal digits starting at pos; with at most four digits there is no overflow.
    const auto number = [&text](std::size_t pos, std::size_t len) {
        int n = 0;
        for (std::size_t i = pos; i < pos + len; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    // Positions 11, 14 and 17 are the hour, minute and second fields; "…T23:59:59Z" passes, while
    // an hour of 24 or a second of 60 is refused here.
    const int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
    if (hours > 23 || minutes > 59 || seconds > 59) return false;
    try {
        // Positions 0, 5 and 8 hold the year, month and day; Boost's date constructor throws for a
        // month of 13 or a day past the month's end, and the catch turns that into false.
        const boost::gregorian::date day(static_cast<unsigned short>(number(0, 4)),
                                         static_cast<unsigned short>(number(5, 2)),
                                         static_cast<unsigned short>(number(8, 2)));
        // out is assigned only on success, so a caller's previous value survives any false return.
        out = pt::ptime(day, pt::hours(hours) + pt::minutes(minutes) + pt::seconds(seconds));
        return true;
    } catch (const std::exception&) {
        return false;  // no such day, or a year Boost cannot hold
    }
}

// Callers check this before stringOf, because stringOf indexes the member directly and expects it
// to be present and a string.
bool isString(const rapidjson::Value& object, const char* name) {
    const auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsString();
}

std::string stringOf(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value& v = object[name];
    // The explicit length keeps any embedded NUL characters in the copy.
    return std::string(v.GetString(), v.GetStringLength());
}

bool parseObject(rapidjson::Document& doc, const std::string& text) {
    // Parsing with an explicit length; a valid JSON array or number still gives false, because
    // only a top-level object is accepted.
    doc.Parse(text.c_str(), text.size());
    return !doc.HasParseError() && doc.IsObject();
}

// Deleter so the buffer returned by curl_easy_escape is released with curl_free, as libcurl
// requires.
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

// Percent-encodes text for a query value.
std::string escape(CURL* handle, const std::string& text) {
    std::unique_ptr<char, CurlFree> out(
        curl_easy_escape(handle, text.c_str(), static_cast<int>(text.size())));
    // An escape failure yields an empty string rather than a null pointer.
    return out ? std::string(out.get()) : std::string();
}

// The cookie file holds session cookies: the user's alone, created before
// libcurl would create it with default permissions.
void prepareCookieFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the path; a newly created file gets 0600, while an
    // existing one keeps its mode until the check below. When the open fails, nothing is done and
    // libcurl handles the path by itself.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    // Masking with 077 keeps only the group and other bits: for example 0644 & 077 is 044, which
    // is non-zero, so the file is reset to 0600.
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) fchmod(fd, 0600);
    close(fd);
}

// A plain-http address on this machine (127.0.0.0/8, localhost, [::1]), where
// the traffic never leaves it.
bool isLocalHttp(const std::string& url) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    const std::size_t start = scheme.size();
    if (url.compare(start, 5, "[::1]") == 0) {
        const std::size_t after = start + 5;
        return after == url.size() || url[after] == ':' || url[after] == '/';
    }
    const std::size_t end = url.find_first_of(":/?#", start);
    const std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (host == "localhost") return true;
    int parts = 0, value = -1;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (value < 0 || value > 255 || (parts == 0 && value != 127)) return false;
            ++parts;
            value = -1;
        } else if (host[i] >= '0' && host[i] <= '9' && value < 1000) {
            value = (value < 0 ? 0 : value * 10) + (host[i] - '0');
        } else {
            return false;
        }
    }
    return parts == 4;
}

// Whether a failed request may have reached the service. Failures before any
// byte of it went out (no name, refused or timed-out connection, TLS) cannot
// have; once the request was on its way, the service may have acted on it
// even though no answer came back.
bool requestWentOut(CURL* handle, CURLcode result) {
    // These codes come from name lookup, connecting, the TLS handshake or a malformed address, so
    // no request byte can have been written.
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return false;
        default:
            break;
    }
    // For any other failure, libcurl's counters decide: request-header bytes sent or body bytes
    // uploaded. For example, a low-speed timeout during the body counts as sent, and the caller
    // then reports Unanswered.
    long requestSize = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestSize);
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return requestSize > 0 || uploaded > 0;
}

}  // namespace

// Sent as the User-Agent header of every request.
const char* const ServerAPI::agent = "SorvaneAgent";
// Compared with the "version" text of the update reply; equality means no update is offered.
const char* const ServerAPI::kVersionStamp = "20141029";
// Last path segment of the update-check address.
const char* const ServerAPI::kPlatformName = "agent_win32";

CurlInitializer::CurlInitializer() {
    // A failed global init is only logged; the constructor does not throw.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) Logger::append("Unable initialize Curl");
}

CurlInitializer::~CurlInitializer() {
    curl_global_cleanup();
}

CurlInitializer& ServerAPI::curl_initializer() {
    // Function-local static: initialized once on first use and cleaned up at program exit. Each
    // ServerAPI constructor calls this, so the global init comes before any handle is made.
    static CurlInitializer initializer;
    return initializer;
}

std::string ServerAPI::versionText() {
    // Sent as the version field of every upload.
    return SorvaneAgent::AppName() + " v1.0.1";
}

std::string ServerAPI::cookieFile() {
    return SorvaneAgent::homeFolder() + kCookieFileName;
}

// Delegates with the settings from Settings::load.
ServerAPI::ServerAPI() : ServerAPI(Settings::load()) {}

ServerAPI::ServerAPI(Settings settings) : settings_(std::move(settings)) {
    curl_initializer();
}

ServerAPI::~ServerAPI() {
    // Headers and form are freed around the handle cleanup, and that cleanup also writes the
    // cookie jar.
    reset_req_header();
    if (curlHandle) curl_easy_cleanup(curlHandle);
    curlHandle = nullptr;
    reset_req_form();
}

void ServerAPI::set_clock(Clock c) {
    // is_login_expired reads clock under stateLock, so it is replaced under the same mutex; an
    // empty clock means std::time.
    std::lock_guard<std::mutex> guard(stateLock);
    clock = c;
}

// ---- transport ----

void ServerAPI::reinit_curl_handle() {
    // A new handle per request means no option carries over between requests; only the cookie jar
    // file carries the session across.
    if (curlHandle) curl_easy_cleanup(curlHandle);  // also writes the cookie jar
    curlHandle = curl_easy_init();
    // A null handle is only logged here.
    if (!curlHandle) Logger::append("Unable initialize Curl handle");
}

void ServerAPI::reset_req_header() {
    if (requestHeaders) curl_slist_free_all(requestHeaders);
    requestHeaders = nullptr;
}

void ServerAPI::reset_req_form() {
    if (form) curl_mime_free(form);
    form = nullptr;
}

void ServerAPI::add_header_param(const std::string& name, const std::string& value) {
    const std::string line = name + ": " + value;
    // curl_slist_append returns null on failure without touching the old list, so only a non-null
    // result replaces requestHeaders and the list is never lost.
    if (curl_slist* list = curl_slist_append(requestHeaders, line.c_str())) requestHeaders = list;
}

namespace {

// Where libcurl is in one in-place form value; rewound when a redirect or an
// authentication round sends the body again.
struct FieldReader {
    // Points at the caller's string, not at a copy; at is the offset of the next byte libcurl will
    // receive.
    const std::string* value;
    std::size_t at = 0;
};

// libcurl read callback: copies at most size*items bytes and returns 0 at the end. For a 10-byte
// value and 4-byte reads, it returns 4, 4, 2 and then 0.
std::size_t readField(char* buffer, std::size_t size, std::size_t items, void* arg) {
    FieldReader& reader = *static_cast<FieldReader*>(arg);
    const std::size_t n = std::min(size * items, reader.value->size() - reader.at);
    std::memcpy(buffer, reader.value->data() + reader.at, n);
    reader.at += n;
    return n;
}

int seekField(void* arg, curl_off_t offset, int origin) {
    FieldReader& reader = *static_cast<FieldReader*>(arg);
    // Only absolute seeks within [0, size] succeed, which covers the rewind to 0 that libcurl asks
    // for before sending a body again.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader.value->size())
        return CURL_SEEKFUNC_FAIL;
    reader.at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void freeField(void* arg) {
    // libcurl calls this when the part is freed, so each reader lives exactly as long as its mime
    // part.
    delete static_cast<FieldReader*>(arg);
}

int transferProgress(void* client, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
    static_cast<ServerAPI*>(client)->note_upload_progress(uploaded, uploadTotal);
    // A non-zero return would abort the transfer, so progress reporting never cancels it.
    return 0;  // go on
}

}  // namespace

void ServerAPI::add_form_field(const FormField& field) {
    // The form is created lazily on the current handle; if the form or a part cannot be made, the
    // field is skipped silently.
    if (!form) form = curl_mime_init(curlHandle);
    if (!form) return;
    curl_mimepart* part = curl_mime_addpart(form);
    if (!part) return;
    curl_mime_name(part, field.name.c_str());
    // On success libcurl owns the reader and frees it through freeField; otherwise it is deleted
    // right here.
    auto* reader = new FieldReader{field.value};
    if (curl_mime_data_cb(part, static_cast<curl_off_t>(field.value->size()), readField, seekField, freeField,
                          reader) != CURLE_OK)
        delete reader;
}

void ServerAPI::prepare_request(const std::string& url) {
    // The handle is replaced first so that every option below lands on the fresh handle; clearing
    // errorBuffer keeps an earlier message from being reported for this request.
    reinit_curl_handle();
    CURL* h = curlHandle;
    curl_easy_setopt(h, CURLOPT_VERBOSE, settings_.httpVerbose ? 1L : 0L);
    errorBuffer[0] = 0;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

    requestUrl = url;
    // Any failed setopt becomes an SVException, so a half-configured handle never performs.
    const auto check = [](CURLcode code, const char* message) {
        if (code != CURLE_OK) SV_THROW("ERROR", "%s", message);
    };
    check(curl_easy_setopt(h, CURLOPT_URL, requestUrl.c_str()), "Curl error: Unable to set url");
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ServerAPI::common_writer),
          "Curl error: Unable to set writer callback");
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, this), "Curl error: Unable to set writer param");
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ServerAPI::common_header_writer),
          "Curl error: Unable to set header writer callback");
    check(curl_easy_setopt(h, CURLOPT_HEADERDATA, this), "Curl error: Unable to set header writer param");
    // Cleared before the transfer, so after it the members hold only this reply.
    responseBody.clear();
    responseHeaders.clear();
    check(curl_easy_setopt(h, CURLOPT_USERAGENT, agent), "Curl error: Unable to set agent");
    // Peer certificate and host name are both verified; a value of 2 for VERIFYHOST requires the
    // certificate to match the host name.
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "Curl error: Unable to set ssl option peer");
    check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "Curl error: Unable to set ssl option host");
    check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, followRedirects),
          "Curl error: Unable to set folow redirect option");
    const std::string cookies = cookieFile();
    // The file is prepared before libcurl is given it, so it exists owner-only when libcurl opens
    // it. The same path is read as COOKIEFILE and written as COOKIEJAR.
    prepareCookieFile(cookies);
    check(curl_easy_setopt(h, CURLOPT_COOKIEJAR, cookies.c_str()), "Curl error: Unable to set cookie option");
    check(curl_easy_setopt(h, CURLOPT_COOKIEFILE, cookies.c_str()),
          "Curl error: Unable to set cookie option");
    // Addresses come from the service (the picture) and from redirects: only
    // the web's own schemes, never file:, ftp: and the like.
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols),
          "Curl error: Unable to set protocol option");
    check(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols),
          "Curl error: Unable to set protocol option");
    // No request may hang the worker or the user interface for ever.
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings_.connectTimeout),
          "Curl error: Unable to set timeout option");
    // Together with LOW_SPEED_TIME: a transfer slower than 1 byte per second for that many seconds
    // is aborted. Connecting has its own bound above.
    check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L), "Curl error: Unable to set timeout option");
    check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings_.lowSpeedTime),
          "Curl error: Unable to set timeout option");
    // The windows show how much of an upload has gone out.
    bodySent = 0;
    bodyTotal = 0;
    check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &transferProgress),
          "Curl error: Unable to set progress callback");
    check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, this), "Curl error: Unable to set progress param");
    // A value of 0 enables the xferinfo callback set just above.
    check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L), "Curl error: Unable to set progress option");
}

void ServerAPI::note_upload_progress(long long sent, long long total) {
    // Called from inside curl_easy_perform through transferProgress, with libcurl's upload
    // counters.
    bodyTotal = total;
    bodySent = sent;
}

int ServerAPI::upload_progress() const {
    const long long total = bodyTotal, sent = bodySent;
    // Percent rounded down and capped at 100, and 0 until a total is known: 512 of 2048 sent gives
    // 25.
    if (total <= 0 || sent <= 0) return 0;
    return static_cast<int>(std::min<long long>(100, sent * 100 / total));
}

int ServerAPI::shttp_post(std::string url, const std::map<std::string, std::string>& params) {
    std::vector<FormField> fields;
    fields.reserve(params.size());
    // The fields point into params, which outlives the post; std::map order, sorted by key,
    // becomes the order of the parts.
    for (const auto& param : params) fields.push_back({param.first, &param.second});
    return shttp_post_form(url, fields);
}

int ServerAPI::shttp_post_form(const std::string& url, const std::vector<FormField>& fields) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // The form reads the callers' values in place: it must not outlive this call.
    struct FormRelease {
        ServerAPI& client;
        ~FormRelease() {
            // Runs on every exit, throws included: MIMEPOST is detached and then the form freed,
            // so no FieldReader is left pointing at a caller's string.
            if (client.curlHandle) curl_easy_setopt(client.curlHandle, CURLOPT_MIMEPOST, nullptr);
            client.reset_req_form();
        }
    } release{*this};
    // Stays Unreachable if prepare_request or any setopt below throws.
    lastDelivery = PostResult::Unreachable;
    lastTransportError.clear();
    prepare_request(url);
    // An empty "Expect" keeps libcurl from sending "Expect: 100-continue" and
    // waiting for an interim reply before large bodies.
    reset_req_header();
    // The header line becomes "Expect: ", which libcurl treats as a request to drop that header.
    add_header_param("Expect", "");
    if (curl_easy_setopt(curlHandle, CURLOPT_HTTPHEADER, requestHeaders) != CURLE_OK)
        SV_THROW("ERROR", "%s", "Curl error: Unable to set http header for post");
    if (curl_easy_setopt(curlHandle, CURLOPT_POST, 1L) != CURLE_OK)
        SV_THROW("ERROR", "%s", "Curl error: Unable to set post option");
    // Starts the form empty, so only this call's fields are sent.
    reset_req_form();
    for (const FormField& field : fields) add_form_field(field);
    if (curl_easy_setopt(curlHandle, CURLOPT_MIMEPOST, form) != CURLE_OK)
        SV_THROW("ERROR", "%s", "Curl error: Unable to set form data");

    const CURLcode result = curl_easy_perform(curlHandle);
    if (result != CURLE_OK) {
        // libcurl's detailed message when it wrote one, otherwise the generic text for the code.
        lastTransportError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        lastDelivery = requestWentOut(curlHandle, result) ? PostResult::Unanswered : PostResult::Unreachable;
        SV_LOG("WARNING", "No reply: %s%s", errorBuffer[0] ? errorBuffer : curl_easy_strerror(result),
               lastDelivery == PostResult::Unanswered ? " (the request was sent)" : "");
        // 0 stands for "no HTTP status"; callers read it as no reply.
        return 0;
    }
    lastDelivery = PostResult::Answered;
    // With redirects not followed, CURLINFO_REDIRECT_URL gives the address libcurl would have gone
    // to, or null when there is none.
    redirectUrl.clear();
    char* redirect = nullptr;
    if (curl_easy_getinfo(curlHandle, CURLINFO_REDIRECT_URL, &redirect) != CURLE_OK)
        SV_THROW("ERROR", "%s", "Unable to get redirect url");
    if (redirect) redirectUrl = redirect;
    long status = 0;
    if (curl_easy_getinfo(curlHandle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        SV_THROW("ERROR", "%s", "Curl error: Unable to get responce code");
    // Replacing the handle right away also writes this reply's cookies to the jar before the next
    // request.
    reinit_curl_handle();
    return static_cast<int>(status);
}

int ServerAPI::shttp_get(const std::string& url) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    prepare_request(url);
    // Unlike a post, a failed GET is only logged: the status read below is then 0, responseBody
    // keeps whatever arrived, and lastDelivery is left as it was.
    const CURLcode result = curl_easy_perform(curlHandle);
    if (result != CURLE_OK)
        SV_LOG("WARNING", "No reply: %s", errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));
    long status = 0;
    if (curl_easy_getinfo(curlHandle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        SV_THROW("ERROR", "%s", "Curl error: Unable to get responce code");
    reinit_curl_handle();
    return static_cast<int>(status);
}

unsigned ServerAPI::writer(const char* data, unsigned size, unsigned count) {
    const std::size_t n = static_cast<std::size_t>(size) * count;
    responseBody.append(data, n);
    // The full count is always returned; a smaller return would make libcurl abort the transfer.
    return static_cast<unsigned>(n);
}

unsigned ServerAPI::header_writer(const char* data, unsigned size, unsigned count) {
    const std::size_t n = static_cast<std::size_t>(size) * count;
    responseHeaders.append(data, n);
    return static_cast<unsigned>(n);
}

// Static trampolines: libcurl hands back the ServerAPI pointer set as WRITEDATA or HEADERDATA in
// prepare_request.
std::size_t ServerAPI::common_writer(char* data, std::size_t size, std::size_t count, void* client) {
    return static_cast<ServerAPI*>(client)->writer(data, static_cast<unsigned>(size),
                                                   static_cast<unsigned>(count));
}

std::size_t ServerAPI::common_header_writer(char* data, std::size_t size, std::size_t count, void* client) {
    return static_cast<ServerAPI*>(client)->header_writer(data, static_cast<unsigned>(size),
                                                          static_cast<unsigned>(count));
}

// ---- session ----

void ServerAPI::checkLoginAnswer(int status) const {
    // Passes only for a reply that is a JSON object with a boolean "success"; its value and the
    // other fields are checked later by checkLoginReply through get_user_info. Otherwise the
    // status picks the message: 0 means unreachable with the transport error, 4xx refused, 2xx
    // unreadable, and anything else failed, so 302 gives "failed (HTTP 302)".
    rapidjson::Document doc;
    if (status != 0 && parseObject(doc, responseBody) && doc.HasMember("success") && doc["success"].IsBool())
        return;  // the reply's own checks follow
    SV_LOG("ERROR", "%s", "login responce: field 'success' of type Bool is expected");
    const std::string code = "(HTTP " + std::to_string(status) + ")";
    if (status == 0)
        throw SVException("Sign-in failed: Sorvane could not be reached (" + lastTransportError +
                          "). Try again once you are online");
    if (status >= 400 && status < 500) throw SVException("Sign-in failed: Sorvane refused it " + code);
    if (status >= 200 && status < 300)
        throw SVException("Sign-in failed: Sorvane's answer could not be read " + code + ". Try again later");
    throw SVException("Sign-in failed: Sorvane failed " + code + ". Try again later");
}

void ServerAPI::login_email(const std::string& email, const std::string& password) {
    // `lock` is held from the post through get_user_info, which parses the same responseBody, so
    // no other request can replace it in between.
    std::lock_guard<std::recursive_mutex> guard(lock);
    checkLoginAnswer(shttp_post(settings_.apiUrl + "login_email",
                                {{"email", email}, {"password", password}, {"apikey", settings_.apiKey}}));
    {
        std::lock_guard<std::mutex> state(stateLock);
        // Set before get_user_info so that the email goes into the saved session.
        userEmail = email;
    }
    get_user_info();
}

void ServerAPI::login_fb(std::string fbid, const std::string& token) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    checkLoginAnswer(shttp_post(settings_.apiUrl + "login_fb",
                                {{"fbid", fbid}, {"fbtoken", token}, {"apikey", settings_.apiKey}}));
    {
        std::lock_guard<std::mutex> state(stateLock);
        // A login_fb session carries no email, so the saved entry then has no "email" member.
        userEmail.clear();
    }
    get_user_info();
}

// Malformed replies throw through SV_THROW; a reply with "success" false throws RefusedByService
// carrying the service's message. "user.id" must be an unsigned 64-bit number and becomes its
// decimal text.
ServerAPI::LoginReply ServerAPI::checkLoginReply(const std::string& body) {
    rapidjson::Document doc;
    if (!parseObject(doc, body) || !doc.HasMember("success") || !doc["success"].IsBool())
        SV_THROW("ERROR", "%s", "login responce: field 'success' of type Bool is expected");
    if (!doc["success"].GetBool()) {
        if (!isString(doc, "message"))
            SV_THROW("ERROR", "%s", "login responce: field 'message' of type String  is expected");
        const std::string reason = stringOf(doc, "message");
        SV_LOG("ERROR", "%s", reason.c_str());
        throw RefusedByService(reason);
    }
    if (!isString(doc, "token"))
        SV_THROW("ERROR", "%s", "login responce: field 'token' of type String  is expected");
    if (!isString(doc, "expiration"))
        SV_THROW("ERROR", "%s", "login responce: field 'expiration' of type String  is expected");
    if (!doc.HasMember("user") || !doc["user"].IsObject())
        SV_THROW("ERROR", "%s", "login responce: object 'user' is expected");
    const rapidjson::Value& userObject = doc["user"];
    if (!isString(userObject, "nickname"))
        SV_THROW("ERROR", "%s", "login responce: field 'user.nickname' of type String is expected");
    if (!userObject.HasMember("id") || !userObject["id"].IsUint64())
        SV_THROW("ERROR", "%s", "login responce: field 'user.id' of type String is expected");
    if (!isString(userObject, "picture_large"))
        SV_THROW("ERROR", "%s", "login responce: field 'user.picture' of type String is expected");

    LoginReply reply;
    reply.token = stringOf(doc, "token");
    reply.expiration = stringOf(doc, "expiration");
    reply.nickname = stringOf(userObject, "nickname");
    reply.userId = std::to_string(userObject["id"].GetUint64());
    reply.pictureUrl = stringOf(userObject, "picture_large");
    // Left not_a_date_time when unreadable: the sign-in fails on it only after the picture.
    parseExpiration(reply.expiration, reply.expires);
    return reply;
}

void ServerAPI::get_user_info() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Token, name and id are set before the picture request; the expiration is checked only after
    // it.
    const LoginReply reply = checkLoginReply(responseBody);
    const std::string& expiration = reply.expiration;
    const std::string& pictureUrl = reply.pictureUrl;
    std::string email;
    {
        std::lock_guard<std::mutex> state(stateLock);
        authToken = reply.token;
        userName = reply.nickname;
        userId = reply.userId;
        email = userEmail;
    }

    // Whatever this GET returns, the body becomes the picture bytes; a failed request leaves them
    // empty.
    shttp_get(pictureUrl);
    {
        std::lock_guard<std::mutex> state(stateLock);
        // responseBody now holds the picture; the login reply was already parsed into reply.
        userPicture.assign(responseBody.begin(), responseBody.end());
    }

    if (reply.expires.is_not_a_date_time())
        SV_THROW("ERROR", "%s",
                 ("login responce:: unable to parese expiration date '" + expiration + "'").c_str());
    {
        std::lock_guard<std::mutex> state(stateLock);
        loginExpiration = reply.expires;
    }

    // These member names are the ones readSavedLogin, restore_login and savedSession read back.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    const auto member = [&writer](const char* name, const std::string& value) {
        writer.Key(name);
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    member("token", reply.token);
    member("user", reply.nickname);
    member("user_id", reply.userId);
    member("user_picture_url", pictureUrl);
    member("expiration", expiration);
    // Names the account of uploads kept for later, when their session has ended.
    if (!email.empty()) member("email", email);
    writer.EndObject();
    const std::string saved(buffer.GetString(), buffer.GetSize());
    bool protectedOk = true;
    // One profile edit stores the entry protected; protectedOk captures writeSecure's result,
    // because edit's return value reports only the file write.
    const bool written = ProfileStore::current().edit(
        [&](ProfileStore::Edit& edit) { protectedOk = edit.writeSecure(profile_keys::kUserInfo, saved); });
    if (!written || !protectedOk) {
        // A session that is not saved ends with this process: no sign-in to report.
        const std::string problem = platform::protectionKeyProblem();
        // A failed file write takes the store's lastError; a failed protection takes the
        // platform's explanation, or a generic one when that is empty.
        const std::string why = protectedOk       ? ProfileStore::current().lastError()
                                : problem.empty() ? std::string("it could not be protected")
                                                  : problem;
        // Clearing the in-memory session keeps the process from looking signed in.
        logoff();
        SV_THROW("ERROR", "Signed in, but the session could not be saved: %s", why.c_str());
    }
}

namespace {

// The saved login of the profile when it has every field restore_login takes.
bool readSavedLogin(rapidjson::Document& doc) {
    // The store returns empty text for a missing entry, which fails here. All five members must be
    // strings, while "email" is optional.
    const std::string saved = ProfileStore::current().readSecure(profile_keys::kUserInfo);
    if (saved.empty() || !parseObject(doc, saved)) return false;
    for (const char* name : {"token", "user", "user_id", "user_picture_url", "expiration"})
        if (!isString(doc, name)) return false;
    return true;
}

}  // namespace

void ServerAPI::restore_login() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    rapidjson::Document doc;
    // Without a usable saved login this returns quietly and the session stays as it was.
    if (!readSavedLogin(doc)) return;
    {
        std::lock_guard<std::mutex> state(stateLock);
        authToken = stringOf(doc, "token");
        userName = stringOf(doc, "user");
        userId = stringOf(doc, "user_id");
        userEmail = isString(doc, "email") ? stringOf(doc, "email") : std::string();
    }
    // The picture is fetched with stateLock released, so readers are not blocked during the
    // network request.
    shttp_get(stringOf(doc, "user_picture_url"));
    std::lock_guard<std::mutex> state(stateLock);
    userPicture.assign(responseBody.begin(), responseBody.end());
    // On failure loginExpiration keeps its previous value, because parseExpiration assigns only on
    // success; stateLock is released as the throw unwinds.
    if (!parseExpiration(stringOf(doc, "expiration"), loginExpiration))
        SV_THROW("ERROR", "%s", "reading saved login info: unable to parese expiration date");
}

bool ServerAPI::hasSavedLogin() {
    rapidjson::Document doc;
    pt::ptime expires;
    // Reads the profile only, with no network: it needs a non-empty user and a readable
    // expiration, but does not check whether the session has expired.
    return readSavedLogin(doc) && doc["user"].GetStringLength() > 0 &&
           parseExpiration(stringOf(doc, "expiration"), expires);
}

void ServerAPI::shareSession(const ServerAPI& other) {
    if (&other == this) return;
    // scoped_lock takes both mutexes without deadlock whichever order two threads use; the
    // self-check above avoids locking one mutex twice. The picture is not part of what is shared.
    std::scoped_lock state(stateLock, other.stateLock);
    authToken = other.authToken;
    userName = other.userName;
    userId = other.userId;
    userEmail = other.userEmail;
    loginExpiration = other.loginExpiration;
}

void ServerAPI::logoff() {
    // Clears memory only; the saved profile entry is left in place.
    std::lock_guard<std::mutex> state(stateLock);
    authToken.clear();
    userName.clear();
    userId.clear();
    userEmail.clear();
    userPicture.clear();
    // not_a_date_time makes is_login_expired report true.
    loginExpiration = pt::ptime(pt::not_a_date_time);
}

boost::posix_time::ptime ServerAPI::login_expiration() const {
    std::lock_guard<std::mutex> state(stateLock);
    return loginExpiration;
}

bool ServerAPI::is_login_expired() const {
    std::lock_guard<std::mutex> state(stateLock);
    // Special values (not_a_date_time, infinities) count as expired; otherwise the session is
    // expired once now is at or past the expiration, both read as UTC.
    if (loginExpiration.is_special()) return true;
    const std::time_t now = clock ? clock() : std::time(nullptr);
    return !(pt::from_time_t(now) < loginExpiration);
}

std::string ServerAPI::user() const {
    std::lock_guard<std::mutex> state(stateLock);
    return userName;
}

std::string ServerAPI::user_id() const {
    std::lock_guard<std::mutex> state(stateLock);
    return userId;
}

const std::vector<char>& ServerAPI::user_picture() const {
    // Returns the member itself rather than a copy, without taking stateLock; its contents change
    // on the next sign-in, restore or logoff.
    return userPicture;
}

std::string ServerAPI::get_id_from_token(const std::string& token) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // The token goes into the query percent-encoded, so no character of it can
    // end the value or change the address.
    shttp_get(settings_.graphUrl + "me?access_token=" + escape(nullptr, token));
    // Empty when the reply has no string "id"; checkGraphReply never throws.
    return checkGraphReply(responseBody);
}

std::string ServerAPI::checkGraphReply(const std::string& body) {
    rapidjson::Document doc;
    if (!parseObject(doc, body) || !isString(doc, "id")) return std::string();
    return stringOf(doc, "id");
}

// ---- dive upload ----

std::string ServerAPI::checkUploadReply(const std::string& body) {
    // Used for resent uploads: throws with the service's own message when "success" is false, and
    // otherwise returns the completion link.
    rapidjson::Document doc;
    if (!parseObject(doc, body) || !doc.HasMember("success") || !doc["success"].IsBool())
        SV_THROW("ERROR", "%s", "computerupload responce: field 'success' of type Bool is expected");
    if (!doc["success"].GetBool()) {
        if (!isString(doc, "message"))
            SV_THROW("ERROR", "%s", "computerupload responce: field 'message' of type String is expected");
        SV_THROW("ERROR", "%s", stringOf(doc, "message").c_str());
    }
    if (!isString(doc, "completion_form_url"))
        SV_THROW("ERROR", "%s",
                 "computerupload responce: field 'completion_form_url' of type String is expected");
    return stringOf(doc, "completion_form_url");
}

ServerAPI::UploadAnswer ServerAPI::readUploadAnswer(int status, const std::string& body) {
    // Decides the upload outcome from body first and status second. A 400 with
    // {"success":false,"message":"x"} is Refused with reason "x". A 400 with {"success":true} is
    // Refused and bare. A 500 with success and a link is Accepted. Unparseable text gives
    // Unavailable for 503 and Unreadable otherwise, for example "could not be read (HTTP 200)".
    UploadAnswer answer;
    const bool said4xx = status >= 400 && status < 500;
    const std::string statusText = "(HTTP " + std::to_string(status) + ")";
    rapidjson::Document doc;
    if (parseObject(doc, body) && doc.HasMember("success") && doc["success"].IsBool()) {
        // An explicit "success":false from the service wins over whatever the status says.
        if (!doc["success"].GetBool()) {
            answer.kind = UploadAnswer::Refused;
            if (isString(doc, "message")) {
                answer.reason = stringOf(doc, "message");
                SV_LOG("ERROR", "%s", answer.reason.c_str());
            } else {
                answer.reason = "computerupload responce: field 'message' of type String is expected";
                SV_LOG("ERROR", "%s", answer.reason.c_str());
            }
            return answer;
        }
        if (said4xx) {
            answer.kind = UploadAnswer::Refused;
            answer.reason = "Sorvane refused the upload " + statusText;
            answer.bare = true;
            SV_LOG("ERROR", "%s", answer.reason.c_str());
            return answer;
        }
        if (isString(doc, "completion_form_url")) {
            answer.kind = UploadAnswer::Accepted;
            answer.link = stringOf(doc, "completion_form_url");
            return answer;
        }
        SV_LOG("ERROR", "%s",
               "computerupload responce: field 'completion_form_url' of type String is expected");
    } else {
        SV_LOG("ERROR", "%s", "computerupload responce: field 'success' of type Bool is expected");
    }
    // The body could not be used, so the status alone decides.
    if (said4xx) {
        answer.kind = UploadAnswer::Refused;
        answer.reason = "Sorvane refused the upload " + statusText;
        answer.bare = true;
    } else if (status == 503) {
        answer.kind = UploadAnswer::Unavailable;
        answer.reason = "Sorvane is unavailable " + statusText;
    } else {
        answer.kind = UploadAnswer::Unreadable;
        answer.reason = status >= 200 && status < 300 ? "Sorvane's answer could not be read " + statusText
                                                      : "Sorvane failed " + statusText;
    }
    return answer;
}

PostResult ServerAPI::postUpload(const OfflineUpload& upload) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    PostResult result;
    result.status = shttp_post_form(settings_.apiUrl + "computerupload.json", upload.form());
    // The body is copied only for an answered request; lastDelivery comes from shttp_post_form.
    result.delivery = lastDelivery;
    if (result.delivery == PostResult::Answered) result.body = responseBody;
    return result;
}

std::string ServerAPI::computerupload(const std::string& computerModel, std::string document,
                                      const std::string& log, const ProfileWrite& jobWrite,
                                      const UnderWay& underWay) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // The outcome's edit also drops the entry written ahead.
    const ProfileWrite alsoWrite = underWay.name.empty() ? jobWrite : [&](ProfileStore::Edit& edit) {
        edit.remove(underWay.name);
        if (jobWrite) jobWrite(edit);
    };
    // Nothing reached the service: the entry written ahead goes.
    const auto dropUnderWay = [&] {
        if (!underWay.name.empty() &&
            !ProfileStore::current().edit([&](ProfileStore::Edit& edit) { edit.remove(underWay.name); }))
            SV_LOG("WARNING", "The upload was not received, but %s could not be removed: %s",
                   underWay.name.c_str(), ProfileStore::current().lastError().c_str());
    };
    OfflineUpload upload;
    std::string email;
    {
        // The outcome fields are reset so that the accessors describe this call only.
        std::lock_guard<std::mutex> state(stateLock);
        upload.userId = userId;
        upload.authToken = authToken;
        email = userEmail;
        disconnected = false;
        possiblyReceived = false;
        offlineSlot = -1;
        lastRecord = -1;
        answerProblem.clear();
    }
    upload.apiKey = settings_.apiKey;
    upload.document = std::move(document);
    upload.log = log;
    upload.version = versionText();
    upload.computerModel = computerModel;
    // The entry is written before anything goes out, so it stays in the profile if the process
    // ends during the upload; if it cannot be written, nothing is sent.
    if (!underWay.name.empty() && !ProfileStore::current().edit([&](ProfileStore::Edit& edit) {
            edit.write(underWay.name, underWay.value);
        }))
        SV_THROW("ERROR", "The dives were not sent: %s. They are still on the computer",
                 ProfileStore::current().lastError().c_str());
    PostResult reply;
    try {
        reply = postUpload(upload);
    } catch (...) {
        dropUnderWay();  // the request could not be set up
        throw;
    }
    // One timestamp serves whichever record is written below.
    const std::time_t now = std::time(nullptr);
    // Only an answered request is read; otherwise a default UploadAnswer stands in.
    const UploadAnswer answer =
        reply.delivery == PostResult::Answered ? readUploadAnswer(reply.status, reply.body) : UploadAnswer();
    if (reply.delivery == PostResult::Answered && answer.kind == UploadAnswer::Refused) {
        dropUnderWay();  // refused: the service holds nothing
        // The service's own words stand alone; a bare status says what became of the dives.
        throw SVException(answer.bare ? answer.reason + ": nothing was kept, the dives stay on the computer"
                                      : answer.reason);
    }
    if (reply.delivery == PostResult::Answered && answer.kind == UploadAnswer::Accepted) {
        const std::string& link = answer.link;
        if (link.empty()) {
            // The service holds the dives, so the mark moves; but there is no
            // page to finish the import on: no sent record, and a failed job.
            const bool marked = !alsoWrite || ProfileStore::current().edit(alsoWrite);
            SV_THROW("ERROR",
                     "Sorvane took the dives but gave no address where their import is finished: look for them "
                     "among your uploads on Sorvane%s",
                     marked ? "" : " (the computer's newest dive could not be noted: they are read again next time)");
        }
        long record = -1;
        // The sent record and alsoWrite commit in one file write, both or neither; the returned
        // record becomes last_record().
        const bool written = ProfileStore::current().edit([&](ProfileStore::Edit& edit) {
            record = UploadHistory::recordSent(edit, link, now);
            if (alsoWrite) alsoWrite(edit);
        });
        if (!written)
            SV_THROW(
                "ERROR",
                "The dives were sent to Sorvane, but the upload could not be recorded (%s). To complete the "
                "process open: %s",
                ProfileStore::current().lastError().c_str(), link.c_str());
        std::lock_guard<std::mutex> state(stateLock);
        lastRecord = record;
        return link;
    }
    // An answer that cannot be read may come after the service stored the
    // upload: kept like one that got no answer, never taken for a refusal.
    const bool unanswered =
        reply.delivery == PostResult::Unanswered ||
        (reply.delivery == PostResult::Answered && answer.kind == UploadAnswer::Unreadable);
    // Only an answered request has a reason; it is surfaced later by answer_problem().
    const std::string problem = reply.delivery == PostResult::Answered ? answer.reason : std::string();
    long slot = -1, record = -1;
    const bool written = ProfileStore::current().edit([&](ProfileStore::Edit& edit) {
        // keepUpload stores the upload with the account email and the flag, fills slot through its
        // reference, and returns the record number.
        record = UploadHistory::keepUpload(edit, upload, email, unanswered, now, slot);
        if (alsoWrite) alsoWrite(edit);
    });
    // When nothing could be kept, this throws and disconnected stays false.
    if (!written)
        SV_THROW("ERROR", "The upload could not be kept for later: %s. The dives are still on the computer",
                 ProfileStore::current().lastError().c_str());
    {
        std::lock_guard<std::mutex> state(stateLock);
        disconnected = true;
        possiblyReceived = unanswered;
        offlineSlot = slot;
        lastRecord = record;
        answerProblem = problem;
    }
    SV_LOG("INFO", "%s: upload kept in offline slot %ld as pending upload %ld",
           unanswered ? "No answer from the service (it may have received the upload)" : "Service unreachable",
           slot, record);
    // An empty result means the upload was kept for later rather than given a link;
    // is_disconnected and the other accessors tell the rest.
    return std::string();
}

int ServerAPI::PendingUploadToServer(const std::string& userId_, const std::string& authToken_,
                                     const std::string& apiKey, const std::string& document,
                                     const std::string& log, const std::string& version,
                                     const std::string& computerModel) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Resends with the credentials stored with the kept upload rather than the current session.
    const PostResult reply = postUpload({userId_, authToken_, apiKey, document, log, version, computerModel});
    if (reply.delivery == PostResult::Answered)
        ProfileStore::current().write(profile_keys::kCompletionFormUrl, checkUploadReply(reply.body));
    return reply.status;
}

long ServerAPI::offline_slot() const {
    std::lock_guard<std::mutex> state(stateLock);
    return offlineSlot;
}

std::string ServerAPI::answer_problem() const {
    std::lock_guard<std::mutex> state(stateLock);
    return answerProblem;
}

bool ServerAPI::is_possibly_received() const {
    std::lock_guard<std::mutex> state(stateLock);
    return possiblyReceived;
}

long ServerAPI::last_record() const {
    std::lock_guard<std::mutex> state(stateLock);
    return lastRecord;
}

SavedSession ServerAPI::savedSession() {
    // Needs only "token" and "user_id", with no picture or expiration, so it still reads sessions
    // that restore_login would skip; otherwise the result stays empty.
    SavedSession session;
    const std::string saved = ProfileStore::current().readSecure(profile_keys::kUserInfo);
    rapidjson::Document doc;
    if (saved.empty() || !parseObject(doc, saved) || !isString(doc, "token") || !isString(doc, "user_id"))
        return session;
    session.token = stringOf(doc, "token");
    session.userId = stringOf(doc, "user_id");
    if (isString(doc, "email")) session.email = stringOf(doc, "email");
    return session;
}

bool ServerAPI::is_disconnected() const {
    std::lock_guard<std::mutex> state(stateLock);
    return disconnected;
}

// ---- update check and ticket ----

std::string ServerAPI::check_update() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // An empty result means this agent is current; otherwise it is the download address.
    const int status = shttp_get(settings_.apiUrl + "version/" + kPlatformName);
    // A failed check must never pass for "current" or "new version".
    if (status == 0) SV_THROW("ERROR", "%s", "check update: no reply from the service");
    return checkUpdateReply(responseBody);
}

std::string ServerAPI::checkUpdateReply(const std::string& body) {
    rapidjson::Document doc;
    if (!parseObject(doc, body) || !isString(doc, "version"))
        SV_THROW("ERROR", "%s", "check update responce: field 'version' of type String is expected");
    // Only an exact text match with kVersionStamp counts as current.
    if (stringOf(doc, "version") == kVersionStamp) return std::string();
    if (!isString(doc, "url"))
        SV_THROW("ERROR", "%s", "check update responce: field 'url' of type String is expected");
    // An empty address would read as "this agent is current".
    if (doc["url"].GetStringLength() == 0)
        SV_THROW("ERROR", "%s", "check update responce: field 'url' must not be empty");
    return stringOf(doc, "url");
}

std::string ServerAPI::ticket_problem() const {
    // The ticket carries the whole log: never in clear over the network.
    if (settings_.ticketUrl.rfind("https://", 0) == 0 || isLocalHttp(settings_.ticketUrl)) return std::string();
    return "the setting ticket_url (" + settings_.ticketUrl +
           ") must be an https:// address (plain http:// only on this machine: localhost, 127.x.x.x, [::1])";
}

int ServerAPI::send_log(const std::map<std::string, std::string>& fields) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const std::string problem = ticket_problem();
    // A refused setting returns 0 without any request, the same value as no reply.
    if (!problem.empty()) {
        SV_LOG("WARNING", "Ticket not sent: %s", problem.c_str());
        return 0;
    }
    // The ticket path is appended to ticketUrl with no separator added, and the client key is
    // percent-encoded into the query.
    return shttp_post(
        settings_.ticketUrl + "api/v1/tickets.json?client=" + escape(nullptr, settings_.ticketClientKey),
        fields);
}
