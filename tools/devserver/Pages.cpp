/*
 * Builds the HTML pages of the development service as strings. start and end wrap every page,
 * message makes a plain notice, completion shows one upload and index shows the whole service
 * state. completion parses the stored dive document with DiveParser and lays out a summary table
 * plus one section per dive, each with a depth profile from DepthProfileSvg; a document that does
 * not parse becomes an error box instead. Text from accounts, uploads, tickets and dives goes
 * through htmlEscape before it enters markup, while the markup and entities built here go in as
 * they are.
 */
#include "Pages.h"

#include <cmath>

#include "DepthProfileSvg.h"
#include "Http.h"
#include "computers/DiveDocument.h"

namespace Pages {

namespace {

using Http::htmlEscape;

// Inlined into every page by start, so a page needs no second request for its look.
const char* const STYLE =
    "body{font-family:sans-serif;margin:2em auto;max-width:60em;color:#223;padding:0 1em}"
    "h1{color:#1b6fb5}table{border-collapse:collapse;margin:1em 0}"
    "td,th{border:1px solid #cdd;padding:.3em .6em;text-align:left}th{background:#eef6fc}"
    ".meta{color:#667}.error{background:#fdecea;border:1px solid #d9534f;padding:.8em}"
    ".done{background:#e8f5e9;border:1px solid #4caf50;padding:.8em}"
    "pre{white-space:pre-wrap;word-break:break-all;background:#f6f8fa;padding:.8em;max-height:30em;overflow:"
    "auto}"
    "section{margin:2em 0}button{font-size:1.1em;padding:.4em 1.2em}";

// Inserts the text unescaped, unlike dash, so entities the callers add, such as &deg;, stay
// markup. An empty optional becomes a dash.
std::string orDash(const std::optional<std::string>& text) {
    return text ? *text : "&mdash;";
}

// An empty string, rather than a missing value, becomes the dash; any other text is escaped.
std::string dash(const std::string& text) {
    return text.empty() ? "&mdash;" : htmlEscape(text);
}

// index is 1-based and matches the row numbers and section ids built in dives.
std::string diveTitle(std::size_t index, const DiveParser::Dive& d) {
    std::string title = "Dive " + std::to_string(index);
    if (!d.date.empty()) title += " &middot; " + htmlEscape(d.date);
    if (!d.time.empty()) title += " " + htmlEscape(d.time);
    return title;
}

std::string dives(const DiveParser::DiveLog& log) {
    // Example: one dive gives '1 dive'; zero or two give '0 dives' and '2 dives'.
    std::string out = "<p>" + std::to_string(log.dives.size()) +
                      (log.dives.size() == 1 ? " dive" : " dives") + " in a " +
                      htmlEscape(DiveParser::flavourName(log.flavour)) + " document";
    // The space between vendor and model appears only when a vendor is given, so a model alone
    // reads 'from MODEL'.
    if (!log.vendor.empty() || !log.model.empty())
        out += " from " + htmlEscape(log.vendor) + (log.vendor.empty() ? "" : " ") + htmlEscape(log.model);
    out += ".</p>";
    // An empty log gets only the sentence, with no table or sections.
    if (log.dives.empty()) return out;

    out +=
        "<table><tr><th>#</th><th>Date</th><th>Time</th><th>Duration</th><th>Max depth</th>"
        "<th>Temperature</th></tr>";
    for (std::size_t i = 0; i < log.dives.size(); ++i) {
        const auto& d = log.dives[i];
        // The first cell links to the section of the same dive below, through matching 'dive-N'
        // ids.
        out += "<tr><td><a href=\"#dive-" + std::to_string(i + 1) + "\">" + std::to_string(i + 1) +
               "</a></td><td>" + dash(d.date) + "</td><td>" + dash(d.time) + "</td><td>" +
               orDash(d.durationSeconds ? std::optional<std::string>(durationText(*d.durationSeconds))
                                        : std::nullopt) +
               "</td><td>" +
               orDash(d.maxDepth ? std::optional<std::string>(DiveDocument::fixed1(*d.maxDepth) + " m")
                                 : std::nullopt) +
               "</td><td>" +
               orDash(d.temperature
                          ? std::optional<std::string>(DiveDocument::fixed1(*d.temperature) + " &deg;C")
                          : std::nullopt) +
               "</td></tr>";
    }
    out += "</table>";
    for (std::size_t i = 0; i < log.dives.size(); ++i) {
        const auto& d = log.dives[i];
        out += "<section id=\"dive-" + std::to_string(i + 1) + "\"><h2>" + diveTitle(i + 1, d) + "</h2>";
        out += DepthProfileSvg::render(d);
        // A dive's warnings are shown in its own section, after its profile.
        if (!d.warnings.empty()) {
            out += "<ul class=\"error\">";
            for (const auto& w : d.warnings) out += "<li>" + htmlEscape(w) + "</li>";
            out += "</ul>";
        }
        out += "</section>";
    }
    return out;
}

}  // namespace

std::string start(const std::string& title) {
    // The title is escaped here, so callers pass plain text.
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title><style>" + STYLE + "</style></head><body>";
}

std::string end() {
    return "</body></html>\n";
}

std::string message(const std::string& title, const std::string& text) {
    return start(title) + "<h1>" + htmlEscape(title) + "</h1><p>" + htmlEscape(text) + "</p>" + end();
}

std::string durationText(double seconds) {
    // Negative input counts as zero, and the rest is rounded to whole seconds. Example: 125.4
    // becomes 125 and shows as '2 min 5 s'; 119.6 rounds to 120 and shows as '2 min', with no
    // seconds part.
    const long long whole = std::llround(std::max(0.0, seconds));
    if (whole < 60) return std::to_string(whole) + " s";
    const long long rest = whole % 60;
    return std::to_string(whole / 60) + " min" + (rest ? " " + std::to_string(rest) + " s" : std::string());
}

std::string completion(const Upload& upload, const std::optional<Account>& owner) {
    std::string page = start("Dive upload " + std::to_string(upload.id));
    page += "<h1>Dives from " +
            (upload.computerModel.empty() ? "a dive computer" : htmlEscape(upload.computerModel)) + "</h1>";
    // Without an owner the page says 'unknown diver'; an empty agent version shows as a dash.
    page += "<p class=\"meta\">Upload " + std::to_string(upload.id) + " &middot; " +
            Http::utcText(upload.created, "%Y-%m-%d %H:%M:%S UTC") + " &middot; " +
            (owner ? htmlEscape(owner->nickname) + " (" + htmlEscape(owner->email) + ")"
                   : std::string("unknown diver")) +
            " &middot; " + dash(upload.version) + "</p>";

    bool readable = true;
    std::string body;
    // Only DocumentError is caught. The page still shows the raw document and log below the error
    // box.
    try {
        body = dives(DiveParser::parse(upload.document));
    } catch (const DiveParser::DocumentError& e) {
        readable = false;
        body = "<div class=\"error\"><strong>These dives cannot be shown.</strong> " + htmlEscape(e.what()) +
               ".</div>";
    }
    // The finish button appears only for an unfinished upload whose document parsed, so this page
    // never offers to finish one that cannot be shown.
    if (upload.finished) {
        page += "<p class=\"done\">These dives are in your logbook.</p>";
    } else if (readable) {
        // Posts to the upload's publicId, not its numeric id, matching the links built in index.
        page += "<form method=\"post\" action=\"/uploads/" + htmlEscape(upload.publicId) +
                "/finish\"><button type=\"submit\">Add these dives to my logbook</button></form>";
    }
    page += body;
    // The raw document and the agent log are always included, escaped and folded away.
    page += "<details><summary>Dive profile document (" + std::to_string(upload.document.size()) +
            " bytes)</summary><pre>" + htmlEscape(upload.document) + "</pre></details>";
    page += "<details><summary>Agent log (" + std::to_string(upload.log.size()) + " bytes)</summary><pre>" +
            htmlEscape(upload.log) + "</pre></details>";
    return page + end();
}

std::string index(const ServiceAddresses& a, const std::vector<Account>& accounts,
                  const std::vector<Upload>& uploads, const std::vector<Ticket>& tickets) {
    std::string page = start("Sorvane development service");
    page += "<h1>Sorvane development service</h1>";
    page += "<h2>Agent settings</h2><table>";
    // 'api/' is appended directly to baseUrl, with no separator added.
    page += "<tr><th>API base URL</th><td>" + htmlEscape(a.baseUrl) + "api/</td></tr>";
    page += "<tr><th>Ticket endpoint</th><td>" + htmlEscape(a.baseUrl) +
            " (api/v1/tickets.json?client=&hellip;)</td></tr>";
    page += "<tr><th>Graph API address</th><td>" + htmlEscape(a.baseUrl) +
            " (me?access_token=&hellip;)</td></tr>";
    page += "<tr><th>Facebook web host</th><td>" + htmlEscape(a.hostPort) + " (/dialog/oauth)</td></tr>";
    page += "<tr><th>Service web host</th><td>" + htmlEscape(a.hostPort) +
            " (/connect/login_success.html)</td></tr>";
    page += "<tr><th>Database</th><td>" + htmlEscape(a.databasePath) + "</td></tr></table>";

    page += "<h2>Accounts</h2>";
    if (accounts.empty()) {
        page += "<p>No accounts; start the service with --user EMAIL:PASSWORD.</p>";
    } else {
        page +=
            "<table><tr><th>Id</th><th>E-mail</th><th>Nickname</th><th>Facebook id</th><th>Created</th></tr>";
        for (const auto& acc : accounts) {
            page += "<tr><td>" + std::to_string(acc.id) + "</td><td>" + htmlEscape(acc.email) + "</td><td>" +
                    htmlEscape(acc.nickname) + "</td><td>" + htmlEscape(acc.facebookId) + "</td><td>" +
                    Http::utcText(acc.created, "%Y-%m-%d %H:%M:%S") + "</td></tr>";
        }
        page += "</table>";
    }

    page += "<h2>Uploads</h2>";
    if (uploads.empty()) {
        page += "<p>No uploads yet.</p>";
    } else {
        page +=
            "<table><tr><th>Id</th><th>Received (UTC)</th><th>User id</th><th>Computer</th><th>Agent</th>"
            "<th>Document</th><th>Log</th></tr>";
        for (const auto& u : uploads) {
            // Links use publicId, while the visible text is the numeric id.
            page += "<tr><td><a href=\"/uploads/" + htmlEscape(u.publicId) + "\">" + std::to_string(u.id) +
                    "</a></td><td>" + Http::utcText(u.created, "%Y-%m-%d %H:%M:%S") + "</td><td>" +
                    std::to_string(u.accountId) + "</td><td>" + dash(u.computerModel) + "</td><td>" +
                    dash(u.version) + "</td><td>" + std::to_string(u.document.size()) + " bytes</td><td>" +
                    std::to_string(u.log.size()) + " bytes</td></tr>";
        }
        page += "</table>";
    }

    page += "<h2>Tickets</h2>";
    if (tickets.empty()) {
        page += "<p>No tickets yet.</p>";
    } else {
        page +=
            "<table><tr><th>Id</th><th>Received (UTC)</th><th>E-mail</th><th>Subject</th><th>Message</th>"
            "<th>Attachments</th></tr>";
        for (const auto& t : tickets) {
            page += "<tr><td>" + std::to_string(t.id) + "</td><td>" +
                    Http::utcText(t.created, "%Y-%m-%d %H:%M:%S") + "</td><td>" + htmlEscape(t.email) +
                    "</td><td>" + htmlEscape(t.subject) + "</td><td><pre>" + htmlEscape(t.message) +
                    "</pre></td><td>";
            for (std::size_t i = 0; i < t.attachments.size(); ++i) {
                // Attachment numbers in links are 1-based; an attachment without a name is shown
                // as 'attachment'.
                page += "<a href=\"/tickets/" + std::to_string(t.id) + "/attachments/" +
                        std::to_string(i + 1) + "\">" +
                        htmlEscape(t.attachments[i].name.empty() ? "attachment" : t.attachments[i].name) +
                        "</a> (" + std::to_string(t.attachments[i].data.size()) + " bytes) ";
            }
            page += "</td></tr>";
        }
        page += "</table>";
    }
    return page + end();
}

}  // namespace Pages
