// Calls for test harnesses: the faults in force ("/_faults"), the end of the
// slow replies under way ("/_faults/release"), the clock put forward
// ("/_clock") and everything stored ("/_state.json"). Never faulted themselves.
#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Http.h"
#include "Service.h"

namespace ControlHandlers {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes the string with its explicit length, so embedded NUL bytes are kept.
void string(Writer& w, const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Lists the rules in force in the text form describeFaultRule gives. Each fault call answers with
// this list, so a harness sees the result of its change at once.
void faultList(ServiceContext& ctx, httplib::Response& res) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("faults");
    w.StartArray();
    for (const auto& rule : ctx.faults->rules()) string(w, describeFaultRule(rule));
    w.EndArray();
    w.EndObject();
    Http::json(res, 200, buffer.GetString());
}

void addFault(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto spec = Http::formField(req, "spec");
    if (!spec)
        return Http::refuse(res, 400, "Missing field 'spec' (MODE[,path=/PREFIX][,count=N][,delay=MS])");
    std::string error;
    const auto rule = parseFaultRule(*spec, error);
    if (!rule) return Http::refuse(res, 400, error);
    // A rule whose mode is None is accepted but not stored, so posting it only reads back the
    // current list.
    if (rule->mode != FaultMode::None) ctx.faults->add(*rule);
    faultList(ctx, res);
}

// Puts the service's clock forward by the form field `advance` (seconds), for
// sessions that must end during a test; answers with the total advance.
void advanceClock(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto advance = Http::formField(req, "advance");
    // Accepts 0 to ten years in seconds (315,360,000); a missing field, a value out of range or
    // text that is not a number gets a 400.
    const auto seconds = advance ? Http::parseInteger(*advance, 0, 10L * 365 * 24 * 3600) : std::nullopt;
    if (!seconds) return Http::refuse(res, 400, "Field 'advance' must be a number of seconds");
    // Advances add up: posting 60 and then 30 answers {"advance":90}.
    const long total = ctx.clockAdvance += static_cast<long>(*seconds);
    Http::json(res, 200, "{\"advance\":" + std::to_string(total) + "}");
}

// Dumps every stored account, upload and ticket, with documents, logs and attachment data, so
// tests can inspect what the service received. Password hashes and sessions are not written.
void state(ServiceContext& ctx, httplib::Response& res) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("accounts");
    w.StartArray();
    for (const auto& a : ctx.storage->accounts()) {
        w.StartObject();
        w.Key("id");
        w.Int64(a.id);
        w.Key("email");
        string(w, a.email);
        w.Key("nickname");
        string(w, a.nickname);
        w.Key("facebook_id");
        string(w, a.facebookId);
        w.EndObject();
    }
    w.EndArray();
    w.Key("uploads");
    w.StartArray();
    for (const auto& u : ctx.storage->uploads()) {
        w.StartObject();
        w.Key("id");
        w.Int64(u.id);
        w.Key("completion_form_url");
        // Built from the current base URL the same way as the completion_form_url of the upload
        // reply.
        string(w, ctx.baseUrl + "uploads/" + u.publicId);
        w.Key("user_id");
        w.Int64(u.accountId);
        w.Key("computer_model");
        string(w, u.computerModel);
        w.Key("version");
        string(w, u.version);
        w.Key("document");
        string(w, u.document);
        w.Key("log");
        string(w, u.log);
        w.Key("finished");
        w.Bool(u.finished);
        w.EndObject();
    }
    w.EndArray();
    w.Key("tickets");
    w.StartArray();
    for (const auto& t : ctx.storage->tickets()) {
        w.StartObject();
        w.Key("id");
        w.Int64(t.id);
        w.Key("email");
        string(w, t.email);
        w.Key("subject");
        string(w, t.subject);
        w.Key("message");
        string(w, t.message);
        w.Key("attachments");
        w.StartArray();
        for (const auto& a : t.attachments) {
            w.StartObject();
            w.Key("name");
            string(w, a.name);
            w.Key("content_type");
            string(w, a.contentType);
            w.Key("data");
            string(w, a.data);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    Http::json(res, 200, buffer.GetString());
}

}  // namespace

void install(Routes& routes, ServiceContext& ctx) {
    // Registered with page, not service, so fault rules never apply to these routes and a harness
    // can still list and clear them while faults are in force.
    routes.page("GET", "/_faults",
                [&ctx](const httplib::Request&, httplib::Response& res) { faultList(ctx, res); });
    routes.page("POST", "/_faults",
                [&ctx](const httplib::Request& req, httplib::Response& res) { addFault(ctx, req, res); });
    routes.page("DELETE", "/_faults", [&ctx](const httplib::Request&, httplib::Response& res) {
        ctx.faults->clear();
        faultList(ctx, res);
    });
    // Ends the slow replies the injector is holding, then answers with the rule list.
    routes.page("POST", "/_faults/release", [&ctx](const httplib::Request&, httplib::Response& res) {
        ctx.faults->release();
        faultList(ctx, res);
    });
    routes.page("POST", "/_clock",
                [&ctx](const httplib::Request& req, httplib::Response& res) { advanceClock(ctx, req, res); });
    // The dot is escaped because httplib takes route patterns as regular expressions.
    routes.page("GET", "/_state\\.json",
                [&ctx](const httplib::Request&, httplib::Response& res) { state(ctx, res); });
}

}  // namespace ControlHandlers
