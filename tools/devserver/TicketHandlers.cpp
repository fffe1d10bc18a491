// The support-ticket service (UserVoice's "api/v1/tickets.json"), reached by the
// agent over plain HTTP with its client key in the query.
#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Crypto.h"
#include "Http.h"
#include "Service.h"
#include "foundation/Base64.h"

namespace TicketHandlers {

namespace {

// Handles the ticket POST: the client key is compared first with Crypto::equalSecrets, then the
// three text fields are required, then the attachment fields are paired by position and each is
// decoded only after strictBase64 accepts it. The ticket is stored before the reply is built,
// because storage sets the id the reply returns. Every refusal goes through ticketError as a JSON
// body of the form {"errors":{"type":…,"message":…}} with a 401 or 422 status.
void ticketError(httplib::Response& res, int status, const std::string& type, const std::string& message) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("errors");
    w.StartObject();
    w.Key("type");
    w.String(type.data(), static_cast<rapidjson::SizeType>(type.size()));
    w.Key("message");
    w.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
    w.EndObject();
    w.EndObject();
    Http::json(res, status, buffer.GetString());
}

// The decoder of the foundation stops quietly at the first stray character; an
// attachment is only taken when all of it is Base64, so nothing is cut off unseen.
bool strictBase64(const std::string& text, std::string& compact) {
    // The caller's buffer is reused, so it is cleared; on success it holds the text that
    // base64_decode is given.
    compact.clear();
    for (const char c : text) {
        if (c == '\r' || c == '\n') continue;
        compact += c;
    }
    // A length that is not a multiple of four is refused. Empty data passes and becomes an empty
    // attachment.
    if (compact.size() % 4 != 0) return false;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const auto c = static_cast<unsigned char>(compact[i]);
        if (c == '=') {
            // '=' may only stand in the last two places. For "QQ==" (length 4), i=2 and i=3 pass,
            // while '=' at i=1 fails because 1+2 < 4.
            if (i + 2 < compact.size()) return false;
            ++padding;
        } else if (padding > 0 || !is_base64(c)) {
            return false;
        }
    }
    return true;
}

void createTicket(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // The key check comes before any form field is read, so a wrong key never reaches validation
    // or storage.
    if (!Crypto::equalSecrets(req.get_param_value("client"), ctx.options.ticketClientKey)) {
        ticketError(res, 401, "unauthorized", "Invalid client key");
        return;
    }
    Ticket ticket;
    ticket.email = Http::formField(req, "email").value_or("");
    ticket.subject = Http::formField(req, "ticket[subject]").value_or("");
    ticket.message = Http::formField(req, "ticket[message]").value_or("");
    // Pointers into the ticket keep the fields in a fixed order, so the first missing one is the
    // one named in the 422.
    const std::pair<const char*, const std::string*> required[] = {
        {"email", &ticket.email}, {"ticket[subject]", &ticket.subject}, {"ticket[message]", &ticket.message}};
    for (const auto& [field, value] : required) {
        if (value->empty()) {
            ticketError(res, 422, "invalid", std::string("Missing field '") + field + "'");
            return;
        }
    }
    const auto names = Http::formFields(req, "ticket[attachments][][name]");
    const auto types = Http::formFields(req, "ticket[attachments][][content_type]");
    const auto data = Http::formFields(req, "ticket[attachments][][data]");
    // Attachments pair by index, so all three lists must be the same length. Two names, two types
    // and one data give a 422.
    if (names.size() != data.size() || types.size() != data.size()) {
        ticketError(res, 422, "invalid", "Each attachment needs a name, a content_type and data");
        return;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::string compact;
        if (!strictBase64(data[i], compact)) {
            ticketError(res, 422, "invalid",
                        "The data of attachment " + std::to_string(i + 1) + " is not Base64");
            return;
        }
        ticket.attachments.push_back({names[i], types[i], base64_decode(compact)});
    }
    ticket.created = ctx.now();
    // addTicket fills ticket.id, which is written into the reply below.
    ctx.storage->addTicket(ticket);

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("ticket");
    w.StartObject();
    w.Key("id");
    w.Int64(ticket.id);
    w.Key("subject");
    w.String(ticket.subject.data(), static_cast<rapidjson::SizeType>(ticket.subject.size()));
    w.Key("state");
    // A new ticket is always reported as open.
    w.String("open");
    w.EndObject();
    w.EndObject();
    Http::json(res, 200, buffer.GetString());
}

}  // namespace

void install(Routes& routes, ServiceContext& ctx) {
    routes.service(
        "POST", R"(/api/v1/tickets\.json)",
        [&ctx](const httplib::Request& req, httplib::Response& res) { createTicket(ctx, req, res); });
}

}  // namespace TicketHandlers
