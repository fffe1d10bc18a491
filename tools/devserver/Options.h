#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Faults.h"

struct AccountSeed {
    std::string email;
    std::string password;
};

// How one run of the development service is set up; filled from the command line.
struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8642;  // 0 picks a free port
    bool allowNonLoopback = false;
    std::string databasePath;  // empty: a fresh file in a temporary folder, removed at the end
    std::vector<AccountSeed> accounts;
    std::string apiKey = "Rk8wNpLm2XcYt5Hd";                 // 16 letters and digits
    std::string ticketClientKey = "Pe9hWq2LmZt6YbKr3NcVsD";  // 22 letters and digits
    std::string facebookAppId;                               // empty: any client_id is taken
    std::string agentVersion = "20141029";                   // what "version/" answers
    long sessionLifetime = 14L * 24 * 3600;                  // seconds
    std::vector<FaultRule> faults;
    bool quiet = false;
    int passwordIterations = 100000;  // PBKDF2 rounds for new passwords
};

enum class OptionsOutcome { Run, Help, Error };

// The environment variable with the password of every --user EMAIL given without
// one, when no --password-file is given.
inline constexpr const char* PASSWORD_VARIABLE = "SORVANE_DEVSERVER_PASSWORD";

// Reads the arguments after the program name, and the password file or the
// environment when an account needs them. On Help the message is the usage text,
// on Error a one-line explanation.
OptionsOutcome parseOptions(const std::vector<std::string>& args, ServerOptions& options,
                            std::string& message);
std::string usageText();

// "EMAIL:PASSWORD"; the password may itself hold colons.
std::optional<AccountSeed> parseAccount(const std::string& text, std::string& error);
// One "EMAIL:PASSWORD" per line; blank lines and lines starting with '#' are skipped.
bool readSeedFile(const std::string& path, std::vector<AccountSeed>& accounts, std::string& error);

// 127.0.0.0/8, ::1 or an IPv4-mapped 127 address; host names are not resolved.
bool isLoopbackAddress(const std::string& host);
// The empty text when the options can be served, else why not.
std::string checkOptions(const ServerOptions& options);
// The host as it goes into a URL: IPv6 in brackets, a wildcard address as its loopback.
std::string urlHost(const std::string& host);
