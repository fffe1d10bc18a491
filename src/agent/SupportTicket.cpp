/*
 * Builds a support ticket's form fields and checks what was typed before it is sent.
 * makeTicketForm appends the user id to the message and attaches the log as Base64 text.
 * checkTicketForm returns the first problem found as display text, or an empty string when the
 * ticket may go.
 */
#include "agent/SupportTicket.h"

#include "foundation/Base64.h"

std::map<std::string, std::string> makeTicketForm(const std::string& email, const std::string& subject,
                                                  const std::string& message, const std::string& userId,
                                                  const std::string& log) {
    return {
        {"email", email},
        {"ticket[subject]", subject},
        {"ticket[message]", message + "\n User_id = " + userId},
        {"ticket[attachments][][name]", "log.txt"},
        {"ticket[attachments][][data]", base64_encode(reinterpret_cast<const unsigned char*>(log.data()),
                                                      static_cast<unsigned int>(log.size()))},
        {"ticket[attachments][][content_type]", "text/plain"},
    };
}

std::string checkTicketForm(const std::string& email, const std::string& subject,
                            const std::string& message) {
    if (email.empty()) return "Please specify an email";
    if (subject.empty()) return "Please specify a subject";
    std::size_t characters = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "héllo" (6
    // bytes) gives 5.
    for (const char c : message)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;  // UTF-8 lead bytes
    if (characters < 10) return "Please specify a message or type a more longer message";
    // Empty means every check passed.
    return std::string();
}
