// The dive-log service's JSON API under "/api/": sign-in, dive upload, version
// check and the users' pictures.
#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Crypto.h"
#include "Http.h"
#include "Png.h"
#include "Service.h"

namespace ApiHandlers {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes the string with its explicit length, so embedded NUL bytes are kept and the text is not
// measured again.
void string(Writer& w, const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Compares the form field "apikey" with the configured key in time that does not depend on where
// they differ. On a missing or wrong key it has already written a 401 refusal, so callers only
// return.
bool checkApiKey(const ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto key = Http::formField(req, "apikey");
    if (key && Crypto::equalSecrets(*key, ctx.options.apiKey)) return true;
    Http::refuse(res, 401, "Invalid API key");
    return false;
}

// Every named field, or a refusal naming the first one missing.
bool fields(const httplib::Request& req, httplib::Response& res, std::initializer_list<const char*> names,
            std::vector<std::string>& values) {
    // Stops at the first missing name, so `values` holds the fields in the order listed and
    // callers index them by position: for {"email", "password"}, v[0] is the e-mail and v[1] the
    // password.
    for (const char* name : names) {
        auto value = Http::formField(req, name);
        if (!value) {
            Http::refuse(res, 400, std::string("Missing field '") + name + "'");
            return false;
        }
        values.push_back(std::move(*value));
    }
    return true;
}

std::string pictureUrl(const ServiceContext& ctx, const Account& account) {
    return ctx.baseUrl + "api/users/" + std::to_string(account.id) + "/picture.png";
}

// A new session for the account and the sign-in reply that hands it over.
void signIn(ServiceContext& ctx, const Account& account, httplib::Response& res) {
    // 20 random bytes give a 40-character hexadecimal token. Only its SHA-256 digest goes into
    // storage, so the plain token is handed over only in this reply.
    const std::string token = Crypto::randomHex(20);
    // Expiry is measured on the service's clock, which tests can put forward, so a session lasts
    // sessionLifetime seconds from this moment of that clock.
    const std::time_t expires = ctx.now() + ctx.options.sessionLifetime;
    ctx.storage->addSession(Crypto::sha256Hex(token), Grant{account.id, expires});

    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("success");
    w.Bool(true);
    w.Key("token");
    string(w, token);
    w.Key("expiration");
    string(w, Http::utcText(expires, "%Y-%m-%dT%H:%M:%SZ"));
    w.Key("user");
    w.StartObject();
    w.Key("nickname");
    string(w, account.nickname);
    w.Key("id");
    w.Uint64(static_cast<std::uint64_t>(account.id));
    w.Key("picture_large");
    string(w, pictureUrl(ctx, account));
    w.EndObject();
    w.EndObject();
    Http::json(res, 200, buffer.GetString());
}

void loginEmail(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> v;
    if (!checkApiKey(ctx, req, res) || !fields(req, res, {"email", "password"}, v)) return;
    const auto account = ctx.storage->checkPassword(v[0], v[1]);
    if (!account) {
        Http::refuse(res, 401, "Wrong e-mail address or password");
        return;
    }
    signIn(ctx, *account, res);
}

void loginFacebook(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> v;
    if (!checkApiKey(ctx, req, res) || !fields(req, res, {"fbid", "fbtoken"}, v)) return;
    // The Facebook token is looked up by its digest, as sessions are. An expiry equal to now
    // already counts as expired.
    const auto grant = ctx.storage->facebookToken(Crypto::sha256Hex(v[1]));
    if (!grant || grant->expires <= ctx.now()) {
        Http::refuse(res, 401, "Invalid or expired Facebook access token");
        return;
    }
    const auto account = ctx.storage->account(grant->accountId);
    // A valid token signs in only the account it was issued to, and only when that account's
    // Facebook id equals the fbid sent.
    if (!account || account->facebookId != v[0]) {
        Http::refuse(res, 401, "The Facebook access token belongs to another user");
        return;
    }
    signIn(ctx, *account, res);
}

void computerUpload(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> v;
    if (!checkApiKey(ctx, req, res) ||
        !fields(req, res,
                {"auth_token", "user_id", "computer_model", "verFormSend", "xmlFormSend", "logFormSend"}, v))
        return;
    // The six fields arrive in the order listed: v[0] is the token, v[1] the user id, and v[2] to
    // v[5] the model, version, document and log.
    const auto grant = ctx.storage->session(Crypto::sha256Hex(v[0]));
    if (!grant || grant->expires <= ctx.now()) {
        Http::refuse(res, 401, "Your session has expired, please sign in again");
        return;
    }
    // The user id is compared as text with the decimal form of the session's account id, so "007"
    // does not match account 7.
    if (v[1] != std::to_string(grant->accountId)) {
        Http::refuse(res, 403, "The user id does not match the session");
        return;
    }
    Upload upload;
    // The public id is a fresh 32-character hexadecimal string, and the completion form's URL is
    // built from it rather than from the numeric id.
    upload.publicId = Crypto::randomHex(16);
    upload.accountId = grant->accountId;
    upload.computerModel = v[2];
    upload.version = v[3];
    upload.document = v[4];
    upload.log = v[5];
    upload.created = ctx.now();
    ctx.storage->addUpload(upload);

    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("success");
    w.Bool(true);
    w.Key("completion_form_url");
    string(w, ctx.baseUrl + "uploads/" + upload.publicId);
    w.EndObject();
    Http::json(res, 200, buffer.GetString());
}

void version(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // The platform is the route's capture, 1 to 40 letters, digits or underscores, so it goes into
    // the download URL as it is.
    const std::string platform = req.matches[1];
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("version");
    string(w, ctx.options.agentVersion);
    w.Key("url");
    string(w, ctx.baseUrl + "downloads/" + platform);
    w.EndObject();
    Http::json(res, 200, buffer.GetString());
}

void picture(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // The id must parse within 1..INT64_MAX; zero or an unparsable value answers like an unknown
    // user, with the same 404.
    const auto id = Http::parseInteger(req.matches[1], 1, INT64_MAX);
    const auto account = id ? ctx.storage->account(*id) : std::nullopt;
    if (!account) {
        Http::refuse(res, 404, "No such user");
        return;
    }
    res.status = 200;
    // The picture is made from the account id alone; nothing else of the account goes into it.
    res.set_content(Png::avatar(static_cast<std::uint64_t>(account->id)), "image/png");
}

}  // namespace

void install(Routes& routes, ServiceContext& ctx) {
    // Turns a handler that takes the context into the two-argument form the routes take. ctx is
    // captured by reference, so it must outlive the server.
    const auto bind = [&ctx](void (*handler)(ServiceContext&, const httplib::Request&, httplib::Response&)) {
        return
            [&ctx, handler](const httplib::Request& req, httplib::Response& res) { handler(ctx, req, res); };
    };
    // Installed through service, so each of these routes passes the fault injector before its
    // handler runs.
    routes.service("POST", R"(/api/login_email)", bind(loginEmail));
    routes.service("POST", R"(/api/login_fb)", bind(loginFacebook));
    routes.service("POST", R"(/api/computerupload\.json)", bind(computerUpload));
    routes.service("GET", R"(/api/version/([A-Za-z0-9_]{1,40}))", bind(version));
    routes.service("GET", R"(/api/users/([0-9]{1,18})/picture\.png)", bind(picture));
}

}  // namespace ApiHandlers
