#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ProfileStore.h"
#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"

typedef void CURL;
struct curl_slist;
struct curl_mime;

// Global set-up of the HTTP library for the whole run.
class CurlInitializer {
public:
    CurlInitializer();
    ~CurlInitializer();
    CurlInitializer(const CurlInitializer&) = delete;
    CurlInitializer& operator=(const CurlInitializer&) = delete;
};

// The client of the dive-log service, Facebook's Graph API and the ticket
// service. One request at a time: each public operation holds the client's
// request lock from its first request until it has read the reply. The
// session (user, id, expiry) and the last upload's outcome have a small lock
// of their own, so reading them never waits for a request under way. Every
// request uses a fresh libcurl handle; cookies pass between requests through
// the cookie file in the home folder. Separate clients (each with its own
// handle and locks) may run requests at the same time.
class ServerAPI {
public:
    static const char* const agent;  // the user-agent text
    // Created on first use, before any client, and destroyed after the last.
    static CurlInitializer& curl_initializer();

    ServerAPI();  // settings from Settings::load()
    explicit ServerAPI(Settings settings);
    ~ServerAPI();
    ServerAPI(const ServerAPI&) = delete;
    ServerAPI& operator=(const ServerAPI&) = delete;

    // Transport.
    void reinit_curl_handle();
    void reset_req_header();
    void reset_req_form();
    void add_header_param(const std::string& name, const std::string& value);
    // Adds a field whose value libcurl reads in place (no copy); the value
    // must stay unchanged until the request is over.
    void add_form_field(const FormField& field);
    void prepare_request(const std::string& url);
    // The HTTP status of the (final) reply, whatever it is; 0 when no reply came.
    int shttp_post(std::string url, const std::map<std::string, std::string>& params);
    // The same with values read in place: the upload's document is not copied.
    int shttp_post_form(const std::string& url, const std::vector<FormField>& fields);
    int shttp_get(const std::string& url);
    unsigned writer(const char* data, unsigned size, unsigned count);
    unsigned header_writer(const char* data, unsigned size, unsigned count);
    static std::size_t common_writer(char* data, std::size_t size, std::size_t count, void* client);
    static std::size_t common_header_writer(char* data, std::size_t size, std::size_t count, void* client);

    // Session.
    void login_email(const std::string& email, const std::string& password);
    void login_fb(std::string fbid, const std::string& token);
    void get_user_info();
    void restore_login();
    void logoff();
    bool is_login_expired() const;
    // When the session ends (UTC); not_a_date_time without a session.
    boost::posix_time::ptime login_expiration() const;
    std::string user() const;
    std::string user_id() const;
    const std::vector<char>& user_picture() const;
    std::string get_id_from_token(const std::string& token);
    // Takes the other client's session (user, id, e-mail, token, expiry), so
    // that this one can make requests for the same diver on its own handle.
    void shareSession(const ServerAPI& other);

    // Dive upload and pending uploads.
    //
    // computerupload records its outcome in one profile edit, together with
    // what `alsoWrite` adds (the job's dive mark): a sent record, or the
    // upload kept in a new offline slot with its pending record when no reply
    // came. It throws SVException when the service refuses the upload or the
    // outcome cannot be recorded (the message then says what happened to the
    // dives).
    //
    // With an `underWay` entry the upload is written ahead: the entry goes
    // into the profile before the request (nothing is sent when it cannot be
    // written), and the edit that records the outcome removes it, as does a
    // refusal or a request that could not be set up (nothing reached the
    // service). A program that ends between the request and its record leaves
    // it behind: the service may hold the upload.
    using ProfileWrite = std::function<void(ProfileStore::Edit&)>;
    struct UnderWay {
        std::string name, value;
    };
    // Takes the document over (moved in by a job that no longer needs it), so
    // that the request and a kept upload use the one copy.
    std::string computerupload(const std::string& computerModel, std::string document, const std::string& log,
                               const ProfileWrite& alsoWrite = nullptr, const UnderWay& underWay = {});
    // One post of an upload's form, without any check of the reply.
    PostResult postUpload(const OfflineUpload& upload);
    int PendingUploadToServer(const std::string& userId, const std::string& authToken,
                              const std::string& apiKey, const std::string& document, const std::string& log,
                              const std::string& version, const std::string& computerModel);
    // What an answered upload post says. Only an answer that says no (a 4xx
    // status, or a reply whose `success` is false) is a refusal; a 503 says the
    // service took nothing. Any other answer that cannot be read (a 2xx reply
    // cut short, a 500 page) may come after the service stored the upload.
    // Logs the check that failed.
    struct UploadAnswer {
        enum Kind { Accepted, Refused, Unavailable, Unreadable };
        Kind kind = Unreadable;
        std::string link;    // Accepted: the completion address
        std::string reason;  // otherwise, for the diver ("Sorvane failed (HTTP 500)", the service's message)
        bool bare = false;   // a refusal said by its status alone, without the service's words
    };
    static UploadAnswer readUploadAnswer(int status, const std::string& body);
    // True when the last computerupload got no usable reply and was stored offline.
    bool is_disconnected() const;
    // Why the last computerupload was kept although a reply came (the reason
    // of its UploadAnswer); empty when no reply came at all.
    std::string answer_problem() const;
    // Whether the last computerupload's request went out and got no answer
    // (kept as pending all the same, marked possibly received).
    bool is_possibly_received() const;
    // The offline slot the last computerupload kept its upload in, -1 when none.
    long offline_slot() const;
    // The record the last computerupload made, -1 when none.
    long last_record() const;
    // The session saved in the profile (no request is made).
    static SavedSession savedSession();
    // Whether the profile holds a saved login that restore_login would take
    // (every field, a readable expiry), without any request.
    static bool hasSavedLogin();

    // Update check: empty when this agent is current, else the download
    // address. Throws SVException when the service gives no usable answer.
    std::string check_update();
    // Posts a support ticket; the HTTP status, 0 when it could not be sent.
    int send_log(const std::map<std::string, std::string>& fields);
    // Why no ticket can be sent with these settings (which setting, what it
    // must be); empty when tickets can be sent.
    std::string ticket_problem() const;

    // How much of the current (or last) request's body has gone out, in
    // percent; 0 before the first byte or without a body. Read from any thread.
    int upload_progress() const;
    // Where libcurl's progress callback tells how much of the body went out.
    void note_upload_progress(long long sent, long long total);

    // The reply of the last request.
    const std::string& response_body() const { return responseBody; }
    const std::string& response_headers() const { return responseHeaders; }
    const std::string& redirect_url() const { return redirectUrl; }
    const Settings& settings() const { return settings_; }

    // The file shared as cookie jar and cookie source.
    static std::string cookieFile();
    // The clock behind is_login_expired; nullptr restores the system clock.
    using Clock = std::time_t (*)();
    void set_clock(Clock clock);

    // Constants of the service contract.
    static const char* const kVersionStamp;  // this agent's version as the service names it
    static const char* const kPlatformName;
    static std::string versionText();  // the upload's verFormSend

    // The checks the operations run on a reply body once their request has
    // returned; each throws SVException naming the first fault (the Graph check
    // gives an empty id instead). Free of any request, so they can be tried on
    // any text.
    struct LoginReply {
        std::string token, expiration, nickname, userId, pictureUrl;
        boost::posix_time::ptime expires;  // not_a_date_time when `expiration` cannot be read
    };
    static LoginReply checkLoginReply(const std::string& body);
    static std::string checkUploadReply(const std::string& body);  // the completion address
    static std::string checkUpdateReply(const std::string& body);  // empty when current, else the address
    static std::string checkGraphReply(const std::string& body);   // the id, empty when there is none

private:
    // Throws SVException saying that the service could not be reached, failed
    // or answered unreadably (with its status), unless the sign-in's reply
    // (in responseBody) is one its own checks can read.
    void checkLoginAnswer(int status) const;

    // Held for a whole request, and by the operations that make requests.
    mutable std::recursive_mutex lock;
    // Guards the session fields, the clock and the last upload's outcome;
    // held only for a copy, never during a request. Taken after `lock`.
    mutable std::mutex stateLock;
    Settings settings_;
    Clock clock = nullptr;

    bool disconnected = false;
    bool possiblyReceived = false;
    long offlineSlot = -1;
    long lastRecord = -1;
    std::string answerProblem;
    PostResult::Delivery lastDelivery = PostResult::Unreachable;
    CURL* curlHandle = nullptr;
    curl_slist* requestHeaders = nullptr;
    curl_mime* form = nullptr;
    std::string requestUrl;
    std::string responseHeaders;
    std::string responseBody;
    std::string redirectUrl;
    std::string authToken;
    std::string userName;
    std::string userId;
    std::string userEmail;  // known after an e-mail sign-in
    std::vector<char> userPicture;
    boost::posix_time::ptime loginExpiration;
    long followRedirects = 1;
    // Bytes of the request body sent and to send, from libcurl's progress callback.
    std::atomic<long long> bodySent{0};
    std::atomic<long long> bodyTotal{0};

    char errorBuffer[257] = {};
    std::string lastTransportError;  // why the last post got no reply
};
