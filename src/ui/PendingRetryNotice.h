#pragma once

#include <functional>
#include <memory>
#include <string>

class PendingRetry;

// The tray's side of the automatic retry of pending uploads: owns the retry
// (unless the settings turn it off, "retry_pending = false") and tells the
// diver on the desktop when it sent one, with the address where the import is
// finished. The retry works on its own thread; the notice is shown on the
// user-interface thread.
class PendingRetryNotice {
public:
    // Shows one notice (title, text, and the address its "Open" action opens);
    // by default a desktop notification.
    using Notifier = std::function<void(const std::string& title, const std::string& text,
                                        const std::string& openAddress)>;

    PendingRetryNotice();
    // Tests see the notices through `notify` instead of the desktop.
    explicit PendingRetryNotice(Notifier notify);
    ~PendingRetryNotice();
    PendingRetryNotice(const PendingRetryNotice&) = delete;
    PendingRetryNotice& operator=(const PendingRetryNotice&) = delete;

    // Start and stop the retry's thread; nothing when it is turned off. stop()
    // waits for a request under way (bounded by the client's timeouts).
    void start();
    void stop();
    // Whether the settings let the agent retry by itself.
    bool enabled() const { return retry_ != nullptr; }

    // Called from the retry's thread when record `number` was sent: queues the
    // notice for the user-interface thread.
    void sent(long number, const std::string& completionURL);

    static std::string noticeText(const std::string& completionURL);

private:
    Notifier notify_;
    std::unique_ptr<PendingRetry> retry_;
};
