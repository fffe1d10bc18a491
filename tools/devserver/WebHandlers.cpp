// Pages for people: the index, the completion page of each upload with its depth
// profiles, ticket attachments and the download stand-in.
#include <httplib.h>

#include "DepthProfileSvg.h"
#include "DiveParser.h"
#include "Http.h"
#include "Pages.h"
#include "Service.h"

namespace WebHandlers {

namespace {

// Serves the HTML side of the service through handlers of one shape, which install wraps with the
// shared ServiceContext. Route regexes hand their captures over in req.matches. Upload pages are
// keyed by a 32-hex public id. Finishing an upload redirects back to its completion page. A dive
// picture parses the stored document again on every request and renders the chosen dive. A ticket
// attachment is returned as plain text. Any missing upload, dive or attachment ends in a 404
// message page from notFound.
void notFound(httplib::Response& res, const std::string& what) {
    Http::html(res, 404, Pages::message("Not found", what));
}

void index(ServiceContext& ctx, const httplib::Request&, httplib::Response& res) {
    const Pages::ServiceAddresses addresses{ctx.baseUrl, ctx.hostPort, ctx.databasePath};
    Http::html(
        res, 200,
        Pages::index(addresses, ctx.storage->accounts(), ctx.storage->uploads(), ctx.storage->tickets()));
}

void completion(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto upload = ctx.storage->upload(req.matches[1]);
    if (!upload) return notFound(res, "There is no upload at this address.");
    // The owner is looked up separately and passed along even if there is no such account.
    Http::html(res, 200, Pages::completion(*upload, ctx.storage->account(upload->accountId)));
}

void finish(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    if (!ctx.storage->finishUpload(id)) return notFound(res, "There is no upload at this address.");
    // A 303 makes the browser fetch the completion page with GET after the POST.
    res.set_redirect("/uploads/" + id, 303);
}

void diveSvg(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto upload = ctx.storage->upload(req.matches[1]);
    // The regex allows seven digits, but only 1 to 1000000 parse. A value like 9999999 becomes a
    // 404.
    const auto number = Http::parseInteger(req.matches[2], 1, 1000000);
    if (!upload || !number) return notFound(res, "There is no such dive.");
    try {
        const auto log = DiveParser::parse(upload->document);
        // The dive number counts from one. Asking for dive 3 of a two-dive log gives a 404.
        if (static_cast<std::size_t>(*number) > log.dives.size())
            return notFound(res, "There is no such dive.");
        res.status = 200;
        res.set_content(DepthProfileSvg::render(log.dives[static_cast<std::size_t>(*number) - 1]),
                        "image/svg+xml");
    } catch (const DiveParser::DocumentError& e) {
        // A stored document that no longer parses gives a 422 page with the parser's message, not
        // a 404.
        Http::html(res, 422, Pages::message("Unreadable dive document", e.what()));
    }
}

void attachment(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto id = Http::parseInteger(req.matches[1], 1, INT64_MAX);
    const auto number = Http::parseInteger(req.matches[2], 1, 1000000);
    // Storage is only asked when the id parsed within 1 to INT64_MAX, which the 18-digit route
    // always fits.
    const auto ticket = id ? ctx.storage->ticket(*id) : std::nullopt;
    if (!ticket || !number || static_cast<std::size_t>(*number) > ticket->attachments.size())
        return notFound(res, "There is no such attachment.");
    // Shown as text whatever type the sender claimed, so no page can be smuggled in.
    res.status = 200;
    // Keeps browsers from reading a type into the bytes other than the text/plain set below.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(ticket->attachments[static_cast<std::size_t>(*number) - 1].data,
                    "text/plain; charset=utf-8");
}

void download(ServiceContext&, const httplib::Request& req, httplib::Response& res) {
    Http::html(res, 200,
               Pages::message("SorvaneAgent download", "The development service has no installer for " +
                                                           std::string(req.matches[1]) + "."));
}

}  // namespace

void install(Routes& routes, ServiceContext& ctx) {
    // Each route keeps a reference to ctx, so the context must outlive the routes.
    const auto bind = [&ctx](void (*handler)(ServiceContext&, const httplib::Request&, httplib::Response&)) {
        return
            [&ctx, handler](const httplib::Request& req, httplib::Response& res) { handler(ctx, req, res); };
    };
    routes.page("GET", R"(/)", bind(index));
    routes.page("GET", R"(/uploads/([0-9a-f]{32}))", bind(completion));
    routes.page("POST", R"(/uploads/([0-9a-f]{32})/finish)", bind(finish));
    routes.page("GET", R"(/uploads/([0-9a-f]{32})/dives/([0-9]{1,7})\.svg)", bind(diveSvg));
    routes.page("GET", R"(/tickets/([0-9]{1,18})/attachments/([0-9]{1,7}))", bind(attachment));
    routes.page("GET", R"(/downloads/([A-Za-z0-9_]{1,40}))", bind(download));
}

}  // namespace WebHandlers
