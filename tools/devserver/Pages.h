#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DiveParser.h"
#include "Storage.h"

// The HTML pages a diver or developer looks at. Every stored or received text is
// escaped before it goes into a page.
namespace Pages {

std::string start(const std::string& title);
std::string end();

// A whole page with a heading and one paragraph.
std::string message(const std::string& title, const std::string& text);

// The page the agent's completion address opens: the dives of one upload.
std::string completion(const Upload& upload, const std::optional<Account>& owner);

struct ServiceAddresses {
    std::string baseUrl;   // "http://127.0.0.1:8642/"
    std::string hostPort;  // "127.0.0.1:8642"
    std::string databasePath;
};
std::string index(const ServiceAddresses& addresses, const std::vector<Account>& accounts,
                  const std::vector<Upload>& uploads, const std::vector<Ticket>& tickets);

// "66 min", "1 min 5 s", "40 s".
std::string durationText(double seconds);

}  // namespace Pages
