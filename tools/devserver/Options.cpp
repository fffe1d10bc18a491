/*
 * Turns the command line of the development service into ServerOptions and checks the result
 * before anything is served. parseOptions reads the arguments in order and accepts both '--name
 * value' and '--name=value'. Accounts come from --user values and from seed files, through
 * parseAccount and readSeedFile. Accounts given by address alone are remembered by index and get
 * one shared password after the loop, from --password-file or the environment, so these options
 * may come in any order. checkOptions then applies the rules that span fields, and errors come
 * back as one line of text in the error or message argument.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Http.h"

namespace {

// True only for exactly length characters, each a letter or digit by std::isalnum; used for the
// two keys.
bool lettersAndDigits(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Unlike lettersAndDigits, this tests '0' to '9' directly.
bool digitsOnly(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool parseListen(const std::string& text, ServerOptions& options, std::string& error) {
    std::string host, port;
    // A bracketed host is IPv6, whose own colons would confuse a split. Example: '[::1]:8080'
    // gives host '::1' and port '8080'.
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "--listen wants [IPv6]:PORT, not '" + text + "'";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        // Without brackets exactly one colon is allowed, so an unbracketed IPv6 address such as
        // '::1:80' is refused rather than split at its last colon.
        if (colon == std::string::npos || text.find(':') != colon) {
            error = "--listen wants HOST:PORT, not '" + text + "'";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // The range 0 to 65535 goes to Http::parseInteger, and an empty result means the port is
    // refused.
    const auto number = Http::parseInteger(port, 0, 65535);
    if (host.empty() || !number) {
        error = "--listen wants HOST:PORT with a port from 0 to 65535, not '" + text + "'";
        return false;
    }
    // Only the exact name 'localhost' is mapped. Other host names are kept and later fail the
    // loopback check, which does not resolve names.
    options.host = host == "localhost" ? "127.0.0.1" : host;
    options.port = static_cast<int>(*number);
    return true;
}

// A loose test: an '@' that is neither first nor last, and no blank anywhere. Only the first '@'
// is looked at, so 'a@@b' passes.
bool isEmailAddress(const std::string& text) {
    const std::size_t at = text.find('@');
    bool blank = false;
    for (const char c : text) blank = blank || std::isspace(static_cast<unsigned char>(c));
    return at != std::string::npos && at != 0 && at + 1 != text.size() && !blank;
}

// The password of every --user EMAIL given without one: the first line of the
// file, else the environment.
bool sharedPassword(const std::string& passwordFile, const std::string& email, std::string& password,
                    std::string& error) {
    // The file wins over the environment whenever it is given; email appears only in the
    // environment error.
    if (!passwordFile.empty()) {
        std::error_code ignored;
        std::ifstream in(passwordFile, std::ios::binary);
        // A directory is reported as unreadable here instead of showing up as an empty first line.
        if (!in || std::filesystem::is_directory(passwordFile, ignored)) {
            error = "cannot read the password file '" + passwordFile + "'";
            return false;
        }
        std::getline(in, password);
        // Drops a trailing carriage return, so a file saved with CRLF endings yields the same
        // password.
        if (!password.empty() && password.back() == '\r') password.pop_back();
        if (password.empty()) {
            error = "the password file '" + passwordFile + "' has an empty first line";
            return false;
        }
        return true;
    }
    const char* fromEnvironment = std::getenv(PASSWORD_VARIABLE);
    // An unset variable and an empty one are both refused.
    if (!fromEnvironment || !*fromEnvironment) {
        error = "--user " + email + " has no password: give EMAIL:PASSWORD, --password-file FILE or " +
                PASSWORD_VARIABLE + " in the environment";
        return false;
    }
    password = fromEnvironment;
    return true;
}

}  // namespace

// The defaults it quotes match the initial values in ServerOptions, for example 1209600 = 14 * 24
// * 3600 seconds.
std::string usageText() {
    return "Usage: sorvane-devserver [options]\n"
           "Serves the Sorvane dive-log API, the Facebook sign-in stand-ins and the ticket\n"
           "service on a loopback address, for development and tests.\n"
           "\n"
           "  --listen HOST:PORT        address to serve (default 127.0.0.1:8642; port 0 picks a free one)\n"
           "  --allow-non-loopback      allow --listen on an address other than loopback\n"
           "  --db FILE                 SQLite database (default: a new file in a temporary folder,\n"
           "                            removed at exit)\n"
           "  --user EMAIL:PASSWORD     create the account, or set its password (repeatable)\n"
           "  --user EMAIL              the same, with the password from --password-file or,\n"
           "                            without it, from $SORVANE_DEVSERVER_PASSWORD; either keeps\n"
           "                            the password out of the process list\n"
           "  --password-file FILE      the password of every --user EMAIL: the file's first line\n"
           "  --seed FILE               accounts from a file, one EMAIL:PASSWORD per line\n"
           "  --api-key KEY             API key the agent must send (16 letters and digits)\n"
           "  --ticket-client-key KEY   ticket service client key (22 letters and digits)\n"
           "  --fb-app-id ID            Facebook application id to require (15 digits; default: any)\n"
           "  --agent-version TEXT      version that version/<platform> reports (default 20141029)\n"
           "  --session-lifetime SECS   lifetime of sign-in sessions (default 1209600)\n"
           "  --fault SPEC              fault for every matching request of this run (repeatable):\n"
           "                            MODE[,path=/PREFIX][,count=N][,delay=MS], MODE one of\n"
           "                            500, badjson, wrongtype, slow, drop, redirect, cut, refuse\n"
           "  --quiet                   no request lines on standard error\n"
           "  --help                    this text\n"
           "\n"
           "When ready it prints one line: \"sorvane-devserver listening on http://HOST:PORT/\".\n";
}

std::optional<AccountSeed> parseAccount(const std::string& text, std::string& error) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        error = "an account is EMAIL:PASSWORD, and no ':' was found";
        return std::nullopt;
    }
    AccountSeed seed{text.substr(0, colon), text.substr(colon + 1)};
    if (!isEmailAddress(seed.email)) {
        error = "'" + seed.email + "' is not an e-mail address";
        return std::nullopt;
    }
    // Checked after the address, so a bad address is reported first.
    if (seed.password.empty()) {
        error = "the account " + seed.email + " has an empty password";
        return std::nullopt;
    }
    return seed;
}

bool readSeedFile(const std::string& path, std::vector<AccountSeed>& accounts, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the seed file '" + path + "'";
        return false;
    }
    std::string line;
    int number = 0;
    // number counts every line read, blank and comment lines too, so errors cite the line as an
    // editor shows it.
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t first = 0;
        while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
        if (first == line.size() || line[first] == '#') continue;
        std::string why;
        const auto seed = parseAccount(line.substr(first), why);
        if (!seed) {
            // Stops at the first bad line, but accounts from earlier lines stay appended to the
            // vector.
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        accounts.push_back(*seed);
    }
    return true;
}

bool isLoopbackAddress(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// Returns only the first failed rule, checked in this order. The keys are checked even when left
// at their defaults.
std::string checkOptions(const ServerOptions& options) {
    if (!options.allowNonLoopback && !isLoopbackAddress(options.host))
        return "refusing to listen on " + options.host +
               ", which is not a loopback address (add --allow-non-loopback to do it anyway)";
    if (!lettersAndDigits(options.apiKey, 16)) return "--api-key must be 16 letters and digits";
    if (!lettersAndDigits(options.ticketClientKey, 22))
        return "--ticket-client-key must be 22 letters and digits";
    if (!options.facebookAppId.empty() && !digitsOnly(options.facebookAppId, 15))
        return "--fb-app-id must be 15 digits";
    if (options.agentVersion.empty()) return "--agent-version must not be empty";
    if (options.sessionLifetime <= 0) return "--session-lifetime must be a positive number of seconds";
    // No option sets passwordIterations, so this check guards only its initial value.
    if (options.passwordIterations <= 0) return "the password hash needs at least one round";
    return std::string();
}

std::string urlHost(const std::string& host) {
    // A wildcard address cannot be visited, so its loopback counterpart goes into URLs.
    if (host == "0.0.0.0") return "127.0.0.1";
    if (host == "::") return "[::1]";
    in6_addr v6{};
    // Any other literal IPv6 address needs brackets to keep its colons apart from the port.
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return "[" + host + "]";
    return host;
}

OptionsOutcome parseOptions(const std::vector<std::string>& args, ServerOptions& options,
                            std::string& message) {
    // Holds indexes into options.accounts rather than copies, so the password can be filled in
    // after the loop.
    std::vector<std::size_t> withoutPassword;  // the accounts of --user EMAIL
    std::string passwordFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool hasValue = false;
        const std::size_t eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        // Uses the '=' value when present; otherwise it consumes the next argument by advancing i,
        // so that argument is not read as an option.
        const auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= args.size()) {
                message = name + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        // For flags: '--quiet=1' is an error and is not silently ignored.
        const auto noValue = [&]() -> bool {
            if (hasValue) message = name + " takes no value";
            return !hasValue;
        };

        // Returns at once, so arguments after --help are not read or checked.
        if (name == "--help" || name == "-h") {
            message = usageText();
            return OptionsOutcome::Help;
        } else if (name == "--quiet") {
            if (!noValue()) return OptionsOutcome::Error;
            options.quiet = true;
        } else if (name == "--allow-non-loopback") {
            if (!noValue()) return OptionsOutcome::Error;
            options.allowNonLoopback = true;
        } else if (name == "--listen") {
            if (!takeValue() || !parseListen(value, options, message)) return OptionsOutcome::Error;
        } else if (name == "--db") {
            if (!takeValue()) return OptionsOutcome::Error;
            if (value.empty()) {
                message = "--db needs a file name";
                return OptionsOutcome::Error;
            }
            options.databasePath = value;
        } else if (name == "--user") {
            if (!takeValue()) return OptionsOutcome::Error;
            // Any value with a colon is taken as EMAIL:PASSWORD.
            if (value.find(':') == std::string::npos) {
                // Not echoed: a value without an address may be a password typed alone.
                if (!isEmailAddress(value)) {
                    message = "--user wants EMAIL or EMAIL:PASSWORD, and the value is neither";
                    return OptionsOutcome::Error;
                }
                // Added with an empty password for now; the password is filled in once all
                // arguments are read.
                withoutPassword.push_back(options.accounts.size());
                options.accounts.push_back({value, std::string()});
            } else {
                const auto seed = parseAccount(value, message);
                if (!seed) return OptionsOutcome::Error;
                options.accounts.push_back(*seed);
            }
        } else if (name == "--password-file") {
            if (!takeValue()) return OptionsOutcome::Error;
            // A second --password-file is refused rather than replacing the first.
            if (value.empty() || !passwordFile.empty()) {
                message =
                    value.empty() ? "--password-file needs a file name" : "--password-file is given twice";
                return OptionsOutcome::Error;
            }
            passwordFile = value;
        } else if (name == "--seed") {
            if (!takeValue() || !readSeedFile(value, options.accounts, message)) return OptionsOutcome::Error;
        } else if (name == "--api-key") {
            if (!takeValue()) return OptionsOutcome::Error;
            options.apiKey = value;
        } else if (name == "--ticket-client-key") {
            if (!takeValue()) return OptionsOutcome::Error;
            options.ticketClientKey = value;
        } else if (name == "--fb-app-id") {
            if (!takeValue()) return OptionsOutcome::Error;
            options.facebookAppId = value;
        } else if (name == "--agent-version") {
            if (!takeValue()) return OptionsOutcome::Error;
            options.agentVersion = value;
        } else if (name == "--session-lifetime") {
            if (!takeValue()) return OptionsOutcome::Error;
            // The upper bound is ten 365-day years, 315360000 seconds.
            const auto seconds = Http::parseInteger(value, 1, 10L * 365 * 24 * 3600);
            if (!seconds) {
                message = "--session-lifetime wants a number of seconds, not '" + value + "'";
                return OptionsOutcome::Error;
            }
            options.sessionLifetime = static_cast<long>(*seconds);
        } else if (name == "--fault") {
            if (!takeValue()) return OptionsOutcome::Error;
            const auto rule = parseFaultRule(value, message);
            if (!rule) return OptionsOutcome::Error;
            // A rule whose mode is None is accepted but not kept.
            if (rule->mode != FaultMode::None) options.faults.push_back(*rule);
        } else {
            message = "unknown option '" + name + "' (see --help)";
            return OptionsOutcome::Error;
        }
    }
    // A password file that no account needs is refused rather than ignored.
    if (!passwordFile.empty() && withoutPassword.empty()) {
        message = "--password-file is given, but no --user EMAIL without a password needs it";
        return OptionsOutcome::Error;
    }
    if (!withoutPassword.empty()) {
        std::string password;
        // One password for all such accounts, read once; the first account's address is used only
        // in the error text.
        if (!sharedPassword(passwordFile, options.accounts[withoutPassword[0]].email, password, message))
            return OptionsOutcome::Error;
        for (const std::size_t i : withoutPassword) options.accounts[i].password = password;
    }
    // The field rules run last, once every option and password is known.
    message = checkOptions(options);
    return message.empty() ? OptionsOutcome::Run : OptionsOutcome::Error;
}
