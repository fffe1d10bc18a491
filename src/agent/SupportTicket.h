#pragma once

#include <map>
#include <string>

// The support ticket's form fields, with the log attached as Base64 text.
std::map<std::string, std::string> makeTicketForm(const std::string& email, const std::string& subject,
                                                  const std::string& message, const std::string& userId,
                                                  const std::string& log);

// The first thing wrong with what the diver typed, as the text to show; empty
// when the ticket can be sent. The message needs 10 characters (not bytes).
std::string checkTicketForm(const std::string& email, const std::string& subject, const std::string& message);
