// Stand-ins for Facebook: the OAuth dialog of the client-side ("token") flow, the
// redirect page it ends on, and the Graph API's "me".
#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Crypto.h"
#include "Http.h"
#include "Pages.h"
#include "Service.h"

namespace FacebookHandlers {

namespace {

using Http::htmlEscape;

// Compared whole against everything after the authority, so a redirect_uri with a query or
// fragment after this path is refused.
const char* const REDIRECT_PATH = "/connect/login_success.html";
// Used both for the stored grant's expiry and for the expires_in sent back, so the two agree;
// 5183999 seconds is one second short of 60 days (5184000).
const long TOKEN_LIFETIME = 5183999;  // about 60 days, as Facebook gives long-lived tokens

// Only the redirect page on this machine may receive a token; anything else would
// hand the diver's token to whatever site the address names.
bool acceptableRedirect(const ServiceContext& ctx, const std::string& uri) {
    std::string rest;
    if (uri.rfind("http://", 0) == 0) {
        rest = uri.substr(7);
    } else if (uri.rfind("https://", 0) == 0) {
        rest = uri.substr(8);
    } else {
        return false;
    }
    // A URI with no path at all fails; the authority is everything before the first slash.
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != REDIRECT_PATH) return false;
    const std::string authority = rest.substr(0, slash);
    // An authority equal to ctx.hostPort passes as written; any other must split cleanly and name
    // localhost or a loopback address, with any port.
    if (authority == ctx.hostPort) return true;
    const auto split = Http::splitAuthority(authority);
    if (!split) return false;
    const std::string& host = split->host;
    return host == "localhost" || isLoopbackAddress(host);
}

// The dialog's query (or form) checked as Facebook would; the empty text when fine.
std::string checkRequest(const ServiceContext& ctx, const httplib::Request& req) {
    // formField looks in uploaded parts and then in parameters, so the GET query and the POST form
    // from the dialog's hidden fields go through the same checks.
    const auto clientId = Http::formField(req, "client_id");
    if (!clientId || clientId->empty()) return "The request has no client_id.";
    // When no facebookAppId is set, any non-empty client_id is accepted.
    if (!ctx.options.facebookAppId.empty() && *clientId != ctx.options.facebookAppId)
        return "Invalid App ID: the client_id is not that of this application.";
    if (Http::formField(req, "response_type").value_or("") != "token")
        return "This dialog only offers the token flow (response_type=token).";
    if (!acceptableRedirect(ctx, Http::formField(req, "redirect_uri").value_or("")))
        return std::string("The redirect_uri must be the page ") + REDIRECT_PATH + " on this machine.";
    return std::string();
}

// Lists every stored account as a radio button, with the first one checked. The three checked
// fields are copied into hidden inputs so the POST to decide passes checkRequest again.
void dialog(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string problem = checkRequest(ctx, req);
    if (!problem.empty()) {
        Http::html(res, 400, Pages::message("Facebook sign-in error", problem));
        return;
    }
    const auto accounts = ctx.storage->accounts();
    std::string page = Pages::start("Log in with Facebook");
    page += "<h1>Log in with Facebook</h1><p>SorvaneAgent would like to know who you are.</p>";
    // Without accounts the page has no form, so decide cannot be reached from it.
    if (accounts.empty()) {
        page += "<p class=\"error\">No diver can sign in: start the service with --user EMAIL:PASSWORD.</p>";
        Http::html(res, 200, page + Pages::end());
        return;
    }
    page += "<form method=\"post\" action=\"/dialog/oauth\">";
    // The values come from the request and land in attribute values, hence the escaping.
    for (const char* name : {"client_id", "redirect_uri", "response_type"}) {
        page += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
                htmlEscape(Http::formField(req, name).value_or("")) + "\">";
    }
    page += "<p>Continue as:</p>";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const auto& a = accounts[i];
        // The account id is the radio value; decide parses it back and looks it up again.
        page += "<p><label><input type=\"radio\" name=\"account\" value=\"" + std::to_string(a.id) + "\"" +
                (i == 0 ? " checked" : "") + "> " + htmlEscape(a.nickname) + " (" + htmlEscape(a.email) +
                ")</label></p>";
    }
    page +=
        "<p><button type=\"submit\" name=\"decision\" value=\"allow\">Allow</button> "
        "<button type=\"submit\" name=\"decision\" value=\"deny\">Cancel</button></p></form>";
    Http::html(res, 200, page + Pages::end());
}

void decide(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // Checked again because the POST can be sent without ever loading the GET page.
    const std::string problem = checkRequest(ctx, req);
    if (!problem.empty()) {
        Http::html(res, 400, Pages::message("Facebook sign-in error", problem));
        return;
    }
    // The dereference holds: a missing redirect_uri reads as empty, has no scheme and was already
    // refused by checkRequest.
    const std::string redirect = *Http::formField(req, "redirect_uri");
    // Any decision other than "allow", including none at all, sends the diver back with the denial
    // in the fragment.
    if (Http::formField(req, "decision").value_or("") != "allow") {
        res.set_redirect(redirect +
                             "#error=access_denied&error_code=200&error_description=Permissions+error"
                             "&error_reason=user_denied",
                         302);
        return;
    }
    // The id must be plain decimal from 1 up; a bad value or an unknown id gives the 400 page
    // rather than a token.
    const auto id = Http::parseInteger(Http::formField(req, "account").value_or(""), 1, INT64_MAX);
    const auto account = id ? ctx.storage->account(*id) : std::nullopt;
    if (!account) {
        Http::html(res, 400, Pages::message("Facebook sign-in error", "Choose the diver to sign in as."));
        return;
    }
    // Only the SHA-256 hex of the token is stored, so me must hash the presented token the same
    // way to find the grant.
    const std::string token = "EAAB" + Crypto::randomHex(32);
    ctx.storage->addFacebookToken(Crypto::sha256Hex(token), Grant{account->id, ctx.now() + TOKEN_LIFETIME});
    res.set_redirect(redirect + "#access_token=" + token + "&expires_in=" + std::to_string(TOKEN_LIFETIME),
                     302);
}

// The page a successful or denied dialog redirects to; the fragment stays in the browser, so the
// reply is always the same message.
void loginSuccess(ServiceContext&, const httplib::Request&, httplib::Response& res) {
    Http::html(res, 200,
               Pages::message("Success", "You are signed in with Facebook. You may close this window."));
}

// Always status 400; the nested error object carries the message, the type OAuthException and the
// given code.
void graphError(httplib::Response& res, const char* message, int code) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("error");
    w.StartObject();
    w.Key("message");
    w.String(message);
    w.Key("type");
    w.String("OAuthException");
    w.Key("code");
    w.Int(code);
    w.EndObject();
    w.EndObject();
    Http::json(res, 400, buffer.GetString());
}

void me(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // Read only from the query; a missing or empty token gives code 2500.
    const std::string token = req.get_param_value("access_token");
    if (token.empty()) {
        graphError(res, "An active access token must be used to query information about the current user.",
                   2500);
        return;
    }
    const auto grant = ctx.storage->facebookToken(Crypto::sha256Hex(token));
    // The grant must expire strictly after now. An unknown token, an expired grant or a grant
    // whose account is gone all give code 190.
    const auto account =
        grant && grant->expires > ctx.now() ? ctx.storage->account(grant->accountId) : std::nullopt;
    if (!account) {
        graphError(res, "Invalid OAuth access token.", 190);
        return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("name");
    // Written with an explicit length, so the whole stored string goes out.
    w.String(account->nickname.data(), static_cast<rapidjson::SizeType>(account->nickname.size()));
    w.Key("id");
    w.String(account->facebookId.data(), static_cast<rapidjson::SizeType>(account->facebookId.size()));
    w.EndObject();
    Http::json(res, 200, buffer.GetString());
}

}  // namespace

void install(Routes& routes, ServiceContext& ctx) {
    // Wraps each free handler in a lambda that holds ctx by reference, so ctx must outlive the
    // installed routes.
    const auto bind = [&ctx](void (*handler)(ServiceContext&, const httplib::Request&, httplib::Response&)) {
        return
            [&ctx, handler](const httplib::Request& req, httplib::Response& res) { handler(ctx, req, res); };
    };
    routes.page("GET", R"(/dialog/oauth)", bind(dialog));
    routes.page("POST", R"(/dialog/oauth)", bind(decide));
    // The dot is escaped because the path is a regular expression.
    routes.page("GET", R"(/connect/login_success\.html)", bind(loginSuccess));
    // Graph answers "me" unversioned and under a version prefix such as "/v2.2/".
    routes.service("GET", R"((/v[0-9]{1,2}\.[0-9]{1,2})?/me)", bind(me));
}

}  // namespace FacebookHandlers
