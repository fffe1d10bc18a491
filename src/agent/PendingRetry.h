#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class ServerAPI;
struct Settings;

// Sends pending uploads by itself while started, on a thread of its own, so
// that a diver who was offline need not remember the tray menu.
//
// Each pending record is first tried `firstDelay` after it was kept, then,
// while the service gives no reply, after a wait that doubles up to
// `maxDelay`. No try starts while an upload job runs. A record the service
// refuses (or one whose stored upload is unusable) is left pending and not
// tried again by this object. A sent record is marked exactly as the tray
// menu marks it (UploadHistory::sendPending), then `onSent` is called on this
// object's thread. Its posts go through a client of its own, made from the
// agent's settings, so a slow request of the retry never holds the agent's
// client that the windows use.
//
// When a record was kept is taken as the moment this object first sees it: a
// record's own "currentDateTime" is local time to the minute only, and may
// jump with the clock. The profile is looked at when started, then every
// `firstDelay` or every minute, whichever is shorter, so a new record is
// tried between `firstDelay` and `firstDelay` + one look period after it was
// kept; records from before the start count as kept at the start. A refusal
// is remembered for the life of this object (the tray keeps one per run).
class PendingRetry {
public:
    using Milliseconds = std::chrono::milliseconds;
    using SentCallback = std::function<void(long number, const std::string& completionURL)>;

    // Delays from the settings (retry_first_delay, retry_max_delay).
    explicit PendingRetry(SentCallback onSent);
    // Given delays; `maxDelay` below `firstDelay` counts as `firstDelay`.
    PendingRetry(SentCallback onSent, Milliseconds firstDelay, Milliseconds maxDelay);
    // Stops the thread (see stop()).
    ~PendingRetry();
    PendingRetry(const PendingRetry&) = delete;
    PendingRetry& operator=(const PendingRetry&) = delete;

    // Starts the thread; does nothing when it runs already.
    void start();
    // Ends the thread and waits for it: at once during a wait; a request
    // under way ends first (bounded by the client's timeouts). Not to be
    // called from `onSent`, which runs on that thread.
    void stop();
    bool running() const;

    Milliseconds firstDelay() const { return first_; }
    Milliseconds maxDelay() const { return max_; }

    // The wait after one more try without reply: twice `current`, at most `max`.
    static Milliseconds nextDelay(Milliseconds current, Milliseconds max);

private:
    using Clock = std::chrono::steady_clock;

    PendingRetry(SentCallback onSent, const Settings& settings);

    struct Entry {
        Clock::time_point due;
        Milliseconds wait;  // the wait before this try
    };

    void run();
    void look(Clock::time_point now);
    void tryDue();
    void tryOne(long number, Entry& entry);
    bool stopping();

    // Used by the worker alone.
    const std::unique_ptr<ServerAPI> client_;
    const SentCallback onSent_;
    const Milliseconds first_;
    const Milliseconds max_;
    const Milliseconds lookPeriod_;  // between two looks at the profile
    const Milliseconds busyWait_;    // a try put off by a running job

    // The worker's own: records waiting for a try, and those given up.
    std::map<long, Entry> entries_;
    std::set<long> refused_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
