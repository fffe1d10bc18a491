/*
 * Builds a Settings value in layers: a default-constructed Settings, then the optional libconfig
 * settings file, then environment variables, which override the file. Tables map each file key and
 * variable name to a member pointer, so readFile and load walk the same entries and one new row is
 * read from both sources. A value that does not fit its rule is refused on its own: it is logged
 * and added to `problems`, and the earlier value stays. A file that cannot be opened or parsed is
 * dropped whole and sets keyStoreUnknown. webRoot and fbDialogRoot turn configured hosts into
 * addresses that use https unless they ask for plain http on this machine.
 */
#include "agent/Settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libconfig.h++>
#include <string>
#include <utility>

#include "foundation/Logger.h"
#include "platform/Folders.h"

namespace {

// One text setting: its file key, its environment variable and the string member that both fill.
struct TextItem {
    const char* fileKey;
    const char* variable;
    std::string Settings::*field;
};

struct NumberItem {
    const char* fileKey;
    const char* variable;
    long Settings::*field;
};

// Text values are taken as they are, with no check; an empty environment variable counts as unset
// and does not clear a value from the file.
const TextItem kTextItems[] = {
    {"api_url", "SORVANE_API_URL", &Settings::apiUrl},
    {"api_key", "SORVANE_API_KEY", &Settings::apiKey},
    {"ticket_url", "SORVANE_TICKET_URL", &Settings::ticketUrl},
    {"ticket_client_key", "SORVANE_TICKET_CLIENT_KEY", &Settings::ticketClientKey},
    {"graph_url", "SORVANE_GRAPH_URL", &Settings::graphUrl},
    {"fb_app_id", "SORVANE_FB_APP_ID", &Settings::fbAppId},
    {"web_host", "SORVANE_WEB_HOST", &Settings::webHost},
    {"fb_dialog_url", "SORVANE_FB_DIALOG_URL", &Settings::fbDialogUrl},
};

struct FlagItem {
    const char* fileKey;
    const char* variable;
    bool Settings::*field;
};

// Every number here is in seconds and must be 1 to 86400 from either source.
const NumberItem kNumberItems[] = {
    {"connect_timeout", "SORVANE_CONNECT_TIMEOUT", &Settings::connectTimeout},
    {"low_speed_time", "SORVANE_LOW_SPEED_TIME", &Settings::lowSpeedTime},
    {"retry_first_delay", "SORVANE_RETRY_FIRST_DELAY", &Settings::retryFirstDelay},
    {"retry_max_delay", "SORVANE_RETRY_MAX_DELAY", &Settings::retryMaxDelay},
};

// The file accepts only a libconfig boolean, while the environment also takes 1/0 and yes/no.
const FlagItem kFlagItems[] = {
    {"http_verbose", "SORVANE_HTTP_VERBOSE", &Settings::httpVerbose},
    {"start_on_login", "SORVANE_START_ON_LOGIN", &Settings::startOnLogin},
    {"retry_pending", "SORVANE_RETRY_PENDING", &Settings::retryPending},
    {"only_new_dives", "SORVANE_ONLY_NEW_DIVES", &Settings::onlyNewDives},
};

// key_store: "auto", "keyring" or "file"; anything else is refused.
bool parseKeyStore(const std::string& text, platform::KeyStore& value) {
    static const std::pair<const char*, platform::KeyStore> kNames[] = {
        {"auto", platform::KeyStore::Auto}, {"keyring", platform::KeyStore::Keyring}, {"file", platform::KeyStore::File}};
    // `value` is written only on a match, so a refused text leaves the earlier choice in place.
    for (const auto& [name, store] : kNames) {
        if (text != name) continue;
        value = store;
        return true;
    }
    return false;
}

const char* keyStoreName(platform::KeyStore store) {
    // Any store other than Keyring or File is named "auto".
    return store == platform::KeyStore::Keyring ? "keyring" : store == platform::KeyStore::File ? "file" : "auto";
}

// tray: "auto", "sni", "xembed" or "none"; anything else is refused.
bool parseTray(const std::string& text, TrayMode& value) {
    static const std::pair<const char*, TrayMode> kNames[] = {
        {"auto", TrayMode::Auto}, {"sni", TrayMode::Sni}, {"xembed", TrayMode::Xembed}, {"none", TrayMode::None}};
    for (const auto& [name, mode] : kNames) {
        if (text != name) continue;
        value = mode;
        return true;
    }
    return false;
}

}  // namespace

const char* trayModeName(TrayMode mode) {
    switch (mode) {
        case TrayMode::Sni: return "sni";
        case TrayMode::Xembed: return "xembed";
        case TrayMode::None: return "none";
        // Auto leaves the switch to share the fallback return below.
        case TrayMode::Auto: break;
    }
    return "auto";
}

namespace {

// "true"/"false" (also "1"/"0", "yes"/"no"); anything else is refused.
bool parseFlag(const std::string& text, bool& value) {
    // Matching is case-sensitive: "True" or "YES" is refused.
    if (text == "true" || text == "1" || text == "yes") {
        value = true;
        return true;
    }
    if (text == "false" || text == "0" || text == "no") {
        value = false;
        return true;
    }
    return false;
}

// A whole number of seconds from 1 to one day; anything else is refused.
bool parseSeconds(const std::string& text, long& value) {
    if (text.empty()) return false;
    // The digit-only check refuses signs, spaces and "+"; strtoll's errno then catches overflow,
    // and the range check refuses, for example, "0" and "90000".
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || n < 1 || n > 86400) return false;
    value = static_cast<long>(n);
    return true;
}

// Upper bound for bluetooth_retries, both in the file and in SORVANE_BLUETOOTH_RETRIES.
constexpr long kMostBluetoothRetries = 10;

// A whole number from `least` to `most`; anything else is refused.
bool parseWhole(const std::string& text, long least, long most, long& value) {
    // At most nine digits keeps strtol within a long even where long is 32 bits (999999999 fits),
    // so only the range check is left.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long n = std::strtol(text.c_str(), nullptr, 10);
    if (n < least || n > most) return false;
    value = n;
    return true;
}

bool validSeconds(long long n) {
    // The same range as parseSeconds, for numbers libconfig has already parsed.
    return n >= 1 && n <= 86400;
}

// Logged, and kept for the program to say.
void problem(Settings& settings, const std::string& text) {
    SV_LOG("WARNING", "%s", text.c_str());
    // Problems are kept in the order found, file first, then environment.
    settings.problems.push_back(text);
}

// "The settings file PATH: 'key' at line N must be ...; it is left out".
void refused(Settings& settings, const std::string& path, const libconfig::Setting& s,
             const std::string& rule) {
    problem(settings, "The settings file " + path + ": '" + s.getName() + "' at line " +
                          std::to_string(s.getSourceLine()) + " must be " + rule + "; it is left out");
}

void readFile(const std::string& path, Settings& settings) {
    libconfig::Config conf;
    // The "e" mode asks glibc to open the file with close-on-exec.
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        // Only a missing file is silent; any other open failure drops the file and marks the key
        // store as unknown.
        if (errno == ENOENT) return;  // no settings file: defaults
        settings.keyStoreUnknown = true;
        problem(settings, "The settings file " + path + " cannot be read (" + std::strerror(errno) +
                              "): the built-in settings are used");
        return;
    }
    try {
        conf.read(file);
        // The file is closed on every path: here after a good read and in each catch below.
        std::fclose(file);
    } catch (const libconfig::ParseException& e) {
        std::fclose(file);
        // libconfig refuses the whole file for one error: none of it is used.
        settings.keyStoreUnknown = true;
        problem(settings, "The settings file " + path + " cannot be read: " + e.getError() + " at line " +
                              std::to_string(e.getLine()) + "; the built-in settings are used");
        return;
    } catch (const libconfig::ConfigException&) {
        std::fclose(file);
        settings.keyStoreUnknown = true;
        problem(settings, "The settings file " + path + " cannot be read: the built-in settings are used");
        return;
    }
    const libconfig::Setting& root = conf.getRoot();
    // An absent key keeps the default; a key of the wrong type is refused and also keeps it.
    for (const TextItem& item : kTextItems) {
        if (!root.exists(item.fileKey)) continue;
        const libconfig::Setting& s = root[item.fileKey];
        if (s.getType() == libconfig::Setting::TypeString)
            settings.*item.field = s.c_str();
        else
            refused(settings, path, s, "a text in double quotes");
    }
    for (const NumberItem& item : kNumberItems) {
        if (!root.exists(item.fileKey)) continue;
        const libconfig::Setting& s = root[item.fileKey];
        long value = 0;
        bool ok = false;
        if (s.getType() == libconfig::Setting::TypeInt || s.getType() == libconfig::Setting::TypeInt64) {
            // A plain int is read as int and widened, a 64-bit one (written with an L suffix) as
            // long long; a quoted text such as "60" goes through parseSeconds instead.
            const long long n = s.getType() == libconfig::Setting::TypeInt
                                    ? static_cast<long long>(static_cast<int>(s))
                                    : static_cast<long long>(s);
            ok = validSeconds(n);
            // The narrowing is harmless: `value` is stored only when `ok`, which needs 1..86400.
            value = static_cast<long>(n);
        } else if (s.getType() == libconfig::Setting::TypeString) {
            ok = parseSeconds(s.c_str(), value);
        }
        if (ok)
            settings.*item.field = value;
        else
            refused(settings, path, s, "a number of seconds from 1 to 86400");
    }
    for (const FlagItem& item : kFlagItems) {
        if (!root.exists(item.fileKey)) continue;
        const libconfig::Setting& s = root[item.fileKey];
        // A quoted "true" or the number 1 is refused here, unlike in the environment.
        if (s.getType() == libconfig::Setting::TypeBoolean)
            settings.*item.field = s;
        else
            refused(settings, path, s, "true or false");
    }
    if (root.exists("key_store")) {
        const libconfig::Setting& s = root["key_store"];
        if (s.getType() != libconfig::Setting::TypeString || !parseKeyStore(s.c_str(), settings.keyStore)) {
            // A bad key_store marks the store as unknown, as an unreadable file does, and the
            // current keyStore stays.
            settings.keyStoreUnknown = true;
            refused(settings, path, s, "\"auto\", \"keyring\" or \"file\" (the key is left where it is)");
        }
    }
    if (root.exists("bluetooth_retries")) {
        const libconfig::Setting& s = root["bluetooth_retries"];
        // Only a plain int from 0 to 10 is taken; a 64-bit value such as 5L or a quoted number is
        // refused.
        const bool number = s.getType() == libconfig::Setting::TypeInt;
        if (number && static_cast<int>(s) >= 0 && static_cast<int>(s) <= kMostBluetoothRetries)
            settings.bluetoothRetries = static_cast<int>(s);
        else
            refused(settings, path, s, "a whole number from 0 to " + std::to_string(kMostBluetoothRetries));
    }
    if (root.exists("tray")) {
        const libconfig::Setting& s = root["tray"];
        // On a refusal parseTray has not touched settings.tray, so the earlier mode stays.
        if (s.getType() != libconfig::Setting::TypeString || !parseTray(s.c_str(), settings.tray))
            refused(settings, path, s, "\"auto\", \"sni\", \"xembed\" or \"none\"");
    }
}

bool startsWith(const std::string& text, const char* prefix) {
    // When the text is shorter than the prefix, compare sees only the shorter part and reports a
    // difference, so short texts never match.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Whether the authority ("host", "host:port", "[v6]:port") names this machine.
bool isLoopback(const std::string& authority) {
    if (startsWith(authority, "[")) {
        const std::size_t close = authority.find(']');
        // Only the exact spelling "[::1]" counts; other forms of the IPv6 loopback do not.
        return close != std::string::npos && authority.substr(1, close - 1) == "::1";
    }
    std::string host = authority.substr(0, authority.find(':'));
    // The port is cut at the first ':' and the host lowercased, so "LocalHost:8080" counts.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    // 127.0.0.0/8, four decimal parts.
    if (!startsWith(host, "127.")) return false;
    int parts = 0;
    for (std::size_t from = 0; from <= host.size(); ++parts) {
        const std::size_t dot = std::min(host.find('.', from), host.size());
        const std::string part = host.substr(from, dot - from);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        from = dot + 1;
    }
    return parts == 4;
}

// "https://" + the address without its scheme, unless it asks for plain http
// on this machine. Trailing '/' removed.
std::string secureAddress(const std::string& text, const char* key) {
    std::string rest = text;
    bool http = false;
    if (startsWith(rest, "https://")) {
        rest = rest.substr(8);
    } else if (startsWith(rest, "http://")) {
        rest = rest.substr(7);
        http = true;
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The authority is everything up to the first '/'.
    if (http && !isLoopback(rest.substr(0, rest.find('/')))) {
        SV_LOG("WARNING", "Settings: '%s' may use plain http on this machine only; using https://%s", key,
               rest.c_str());
        http = false;
    }
    return (http ? "http://" : "https://") + rest;
}

}  // namespace

std::string Settings::webRoot() const {
    // Worked out on each call, so a refused plain-http host is warned about each time.
    return secureAddress(webHost, "web_host");
}

std::string Settings::fbDialogRoot() const {
    // The trailing slashes were stripped, so the result ends in exactly one '/'.
    return secureAddress(fbDialogUrl, "fb_dialog_url") + "/";
}

Settings Settings::load() {
    const std::string folder = platform::configFolder();
    // Without a config folder no file is read and only the environment applies.
    return load(folder.empty() ? std::string() : folder + kFileName,
                [](const char* name) -> const char* { return std::getenv(name); });
}

// The file is read first and the environment second, so a variable wins over the file; getenv is a
// parameter so values can come from another source than the process environment.
Settings Settings::load(const std::string& file, const char* (*getenv)(const char*)) {
    Settings settings;
    if (!file.empty()) readFile(file, settings);
    for (const TextItem& item : kTextItems) {
        const char* value = getenv(item.variable);
        if (value && *value) settings.*item.field = value;
    }
    for (const NumberItem& item : kNumberItems) {
        const char* value = getenv(item.variable);
        if (!value || !*value) continue;
        // parseSeconds writes only on success, so the message reports the kept value from the file
        // or the default.
        if (!parseSeconds(value, settings.*item.field))
            problem(settings, std::string(item.variable) +
                                  " must be a number of seconds from 1 to 86400; kept " +
                                  std::to_string(settings.*item.field));
    }
    for (const FlagItem& item : kFlagItems) {
        const char* value = getenv(item.variable);
        if (!value || !*value) continue;
        if (!parseFlag(value, settings.*item.field))
            problem(settings, std::string(item.variable) + " must be true or false; kept " +
                                  (settings.*item.field ? "true" : "false"));
    }
    const char* store = getenv("SORVANE_KEY_STORE");
    if (store && *store) {
        // A valid SORVANE_KEY_STORE settles the choice and clears the unknown mark a bad file may
        // have set.
        if (parseKeyStore(store, settings.keyStore)) {
            settings.keyStoreUnknown = false;
        } else {
            settings.keyStoreUnknown = true;
            problem(settings, std::string("SORVANE_KEY_STORE must be auto, keyring or file; kept ") +
                                  keyStoreName(settings.keyStore) + " (the key is left where it is)");
        }
    }
    // Only the retry count can come from the file; the pause and silence come from the environment
    // alone, pause from 0 and silence from 1 up to 600000 ms.
    const struct {
        const char* variable;
        long least, most;
        long Settings::*field;
    } bluetooth[] = {
        {"SORVANE_BLUETOOTH_RETRIES", 0, kMostBluetoothRetries, &Settings::bluetoothRetries},
        {"SORVANE_BLUETOOTH_PAUSE_MS", 0, 600000, &Settings::bluetoothPauseMs},
        {"SORVANE_BLUETOOTH_SILENCE_MS", 1, 600000, &Settings::bluetoothSilenceMs},
    };
    for (const auto& item : bluetooth) {
        const char* value = getenv(item.variable);
        if (value && *value && !parseWhole(value, item.least, item.most, settings.*item.field))
            problem(settings, std::string(item.variable) + " must be a number from " +
                                  std::to_string(item.least) + " to " + std::to_string(item.most) +
                                  "; kept " + std::to_string(settings.*item.field));
    }
    const char* tray = getenv("SORVANE_TRAY");
    // A refused SORVANE_TRAY keeps the mode from the file or the default, which the message names.
    if (tray && *tray && !parseTray(tray, settings.tray))
        problem(settings, std::string("SORVANE_TRAY must be auto, sni, xembed or none; kept ") +
                              trayModeName(settings.tray));
    return settings;
}
