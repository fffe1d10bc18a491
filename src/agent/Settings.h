#pragma once

#include <string>
#include <vector>

#include "platform/DataProtection.h"

// Where the agent's services are and how long a request may take. Built-in
// defaults, overridden by the settings file in the user's private
// configuration folder, overridden in turn by environment variables, so tests,
// demos and reviewers can point the agent at another service.
// Which tray icon the tray agent shows ("tray"): auto (the desktop's status
// notifier when one listens, else the X11 tray when there is one, else none),
// or one of them by name.
enum class TrayMode { Auto, Sni, Xembed, None };

const char* trayModeName(TrayMode mode);

struct Settings {
    // Built-in defaults. The keys are the services' published sample keys.
    static constexpr const char* kDefaultApiUrl = "https://www.sorvane.com/api/";
    static constexpr const char* kDefaultApiKey = "Rk8wNpLm2XcYt5Hd";
    static constexpr const char* kDefaultTicketUrl = "https://sorvane.uservoice.com/";
    static constexpr const char* kDefaultTicketClientKey = "Pe9hWq2LmZt6YbKr3NcVsD";
    static constexpr const char* kDefaultGraphUrl = "https://graph.facebook.com/";
    static constexpr const char* kDefaultFbAppId = "";
    static constexpr const char* kDefaultWebHost = "www.sorvane.com";
    static constexpr const char* kDefaultFbDialogUrl = "https://www.facebook.com/";
    static constexpr long kDefaultConnectTimeout = 20;  // seconds
    static constexpr long kDefaultLowSpeedTime = 60;    // seconds below 1 byte/s before giving up
    static constexpr long kDefaultRetryFirstDelay = 300;  // seconds after an upload was kept
    static constexpr long kDefaultRetryMaxDelay = 3600;   // the longest wait between two tries

    // Name of the settings file in platform::configFolder().
    static constexpr const char* kFileName = "settings.cfg";

    std::string apiUrl = kDefaultApiUrl;        // the dive-log API, ending "/api/"
    std::string apiKey = kDefaultApiKey;        // 16 letters and digits
    std::string ticketUrl = kDefaultTicketUrl;  // ticket service root; "api/v1/tickets.json" is added
    std::string ticketClientKey = kDefaultTicketClientKey;
    std::string graphUrl = kDefaultGraphUrl;  // Graph API root; "me" is added
    std::string fbAppId = kDefaultFbAppId;    // 15 digits
    std::string webHost = kDefaultWebHost;    // host of the sign-in redirect page, optionally with a scheme
    std::string fbDialogUrl = kDefaultFbDialogUrl;  // Facebook's web root; "dialog/oauth" is added
    long connectTimeout = kDefaultConnectTimeout;
    long lowSpeedTime = kDefaultLowSpeedTime;
    // libcurl's trace on standard error; it shows cookies and tokens, so only
    // ever for debugging (settings file key "http_verbose").
    bool httpVerbose = false;
    // The tray agent starts with the desktop session ("start_on_login").
    bool startOnLogin = true;
    // The tray agent sends pending uploads by itself ("retry_pending"): the
    // first try `retryFirstDelay` seconds after the upload was kept, then
    // doubling after each failure up to `retryMaxDelay`.
    bool retryPending = true;
    long retryFirstDelay = kDefaultRetryFirstDelay;
    long retryMaxDelay = kDefaultRetryMaxDelay;
    // Download only the dives newer than the last ones that left the agent
    // ("only_new_dives"); the full download is the default.
    bool onlyNewDives = false;
    // Where the key that seals the session and the kept uploads' tokens lives
    // ("key_store"): auto (the desktop keyring when one answers, else the key
    // file), keyring, or file.
    platform::KeyStore keyStore = platform::KeyStore::Auto;
    // The diver's choice of key_store could not be read (the settings file
    // unreadable, the value refused): the key is then left where it is, never
    // moved on a guess.
    bool keyStoreUnknown = false;
    TrayMode tray = TrayMode::Auto;
    // How often a Bluetooth download reconnects after its link dropped
    // ("bluetooth_retries", 0 to 10; 0: the first drop fails it); the pause
    // before the first reconnect and the longest a silent link is waited for,
    // in milliseconds (SORVANE_BLUETOOTH_PAUSE_MS, SORVANE_BLUETOOTH_SILENCE_MS:
    // the environment only, for tests and diagnosis).
    long bluetoothRetries = 3;
    long bluetoothPauseMs = 1000;
    long bluetoothSilenceMs = 30000;

    // The service's web site, "https://" and the web host without a trailing
    // '/'. A web host that names its scheme keeps it, but plain http only on
    // this machine (loopback): elsewhere it becomes https, with a warning.
    std::string webRoot() const;
    // Facebook's web root ending in '/', under the same rule for its scheme.
    std::string fbDialogRoot() const;

    // What the settings file and the environment could not give: a file that
    // cannot be read (with its line), a refused value. Each program says them
    // where the diver sees them (sorvane-cli on standard error, the tray at start).
    std::vector<std::string> problems;

    // Defaults, then the settings file, then the environment. Unusable values
    // are skipped, logged and listed in `problems`.
    static Settings load();
    // Same, from the given file and environment lookup (for tests).
    static Settings load(const std::string& file, const char* (*getenv)(const char*));
};
