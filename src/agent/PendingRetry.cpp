/*
 * Runs a worker thread that sends pending upload records by itself until stopped. start() launches
 * run(), which rebuilds `entries_` from the profile's pending records in look() every
 * `lookPeriod_` and hands each record whose time has come to tryDue() and then tryOne(). A record
 * that gets no reply waits twice as long each time, up to `max_`, and a running upload job puts
 * every try off by `busyWait_`. `mutex_` guards only `stop_` and `thread_`, so look(), tryDue()
 * and tryOne() must run on the worker alone. stop() sets `stop_`, wakes the wait and joins the
 * thread.
 */
#include "agent/PendingRetry.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include "agent/ProfileKeys.h"
#include "agent/ServerAPI.h"
#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "foundation/Logger.h"

namespace {

using Milliseconds = PendingRetry::Milliseconds;

// Clamped to at least one second: a setting of 0 or -5 gives 1000 ms.
Milliseconds seconds(long s) {
    return std::chrono::duration_cast<Milliseconds>(std::chrono::seconds(std::max(s, 1L)));
}

Milliseconds atLeastOne(Milliseconds m) {
    return std::max(m, Milliseconds(1));
}

double inSeconds(Milliseconds m) {
    return static_cast<double>(m.count()) / 1000.0;
}

}  // namespace

PendingRetry::PendingRetry(SentCallback onSent) : PendingRetry(std::move(onSent), Settings::load()) {}

PendingRetry::PendingRetry(SentCallback onSent, const Settings& settings)
    : PendingRetry(std::move(onSent), seconds(settings.retryFirstDelay), seconds(settings.retryMaxDelay)) {}

PendingRetry::PendingRetry(SentCallback onSent, Milliseconds firstDelay, Milliseconds maxDelay)
    : client_(std::make_unique<ServerAPI>(SorvaneAgent::instance().settings())),
      onSent_(std::move(onSent)),
      first_(atLeastOne(firstDelay)),
      max_(std::max(first_, maxDelay)),
      lookPeriod_(std::min<Milliseconds>(first_, std::chrono::minutes(1))),
      busyWait_(std::min<Milliseconds>(first_, std::chrono::seconds(30))) {}

PendingRetry::~PendingRetry() {
    stop();
}

Milliseconds PendingRetry::nextDelay(Milliseconds current, Milliseconds max) {
    // Doubling a count above half the largest value would overflow, so `max` is returned instead.
    // With a current wait of 60 s and a maximum of 300 s, the waits go 120, 240, 300, 300.
    if (current >= max || current.count() > std::numeric_limits<Milliseconds::rep>::max() / 2) return max;
    return std::min(current * 2, max);
}

void PendingRetry::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    // stop() moves `thread_` out, so a start after a stop runs a new thread. `entries_` is cleared
    // for it, but `refused_` is kept.
    if (thread_.joinable()) return;
    stop_ = false;
    entries_.clear();
    thread_ = std::thread([this] { run(); });
}

void PendingRetry::stop() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
        // The join happens outside the lock, because the worker needs `mutex_` in stopping() and
        // in its wait; joining under the lock would deadlock.
        ending = std::move(thread_);
    }
    wake_.notify_all();
    if (ending.joinable()) ending.join();
}

bool PendingRetry::running() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return thread_.joinable() && !stop_;
}

bool PendingRetry::stopping() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stop_;
}

void PendingRetry::run() {
    Clock::time_point nextLook = Clock::now();
    while (!stopping()) {
        try {
            if (Clock::now() >= nextLook) {
                look(Clock::now());
                nextLook = Clock::now() + lookPeriod_;
            }
            tryDue();
        } catch (const std::exception& e) {
            // Nothing may end the thread but stop(); the next look starts afresh.
            SV_LOG("ERROR", "Pending upload retry: %s", e.what());
        }
        // Sleeps until the next look or the earliest due entry, whichever comes first. The
        // predicate lets stop() end the wait at once.
        Clock::time_point until = nextLook;
        for (const auto& [number, entry] : entries_) until = std::min(until, entry.due);
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_until(lock, until, [this] { return stop_; });
    }
}

// Takes in the records that became pending since the last look and forgets
// those that are no longer pending (sent from the menu or by another process).
void PendingRetry::look(Clock::time_point now) {
    std::map<long, Entry> current;
    UploadHistory::recoverOrphanSlots();
    for (const auto& record : UploadHistory::pendingRecords(std::numeric_limits<std::size_t>::max())) {
        if (refused_.count(record.number)) continue;
        // The service may hold these already: only the diver may send them again.
        if (record.possiblyReceived || record.recovered) continue;
        const auto known = entries_.find(record.number);
        // A known entry keeps its due time and wait, so the back-off survives a look. A new entry
        // is first due `first_` after now.
        current[record.number] = known != entries_.end() ? known->second : Entry{now + first_, first_};
    }
    // The swap drops entries whose records are no longer pending.
    entries_.swap(current);
}

void PendingRetry::tryDue() {
    // Oldest first: the order they were kept in.
    std::vector<long> due;
    for (const auto& [number, entry] : entries_)
        if (entry.due <= Clock::now()) due.push_back(number);
    for (const long number : due) {
        if (stopping()) return;
        const auto it = entries_.find(number);
        if (it == entries_.end()) continue;
        // While a job runs, the try is put off by `busyWait_` and its wait is left undoubled, so
        // it does not count as a try without reply.
        if (SorvaneAgent::instance().isUploadDivesRuning()) {
            it->second.due = Clock::now() + busyWait_;
            continue;
        }
        tryOne(number, it->second);
    }
}

void PendingRetry::tryOne(long number, Entry& entry) {
    SorvaneAgent& agent = SorvaneAgent::instance();
    bool busy = false;
    UploadHistory::SendResult result;
    try {
        result = UploadHistory::sendPending(number, [&](const OfflineUpload& u) {
            // A job may have started since the check above; its upload goes first.
            if (agent.isUploadDivesRuning()) {
                busy = true;
                return PostResult{};
            }
            return client_->postUpload(u);
        });
    } catch (const UploadHistory::KeyOutOfReach& e) {
        // Sent once the keyring is unlocked: asked again, as for no reply.
        entry.wait = nextDelay(entry.wait, max_);
        entry.due = Clock::now() + entry.wait;
        SV_LOG("INFO", "%s; next try in %.1f s", e.what(), inSeconds(entry.wait));
        return;
    } catch (const std::exception& e) {
        // A refusal does not change by asking again: leave it to the diver.
        SV_LOG("WARNING", "Pending upload %ld refused, no more automatic tries: %s", number, e.what());
        refused_.insert(number);
        entries_.erase(number);
        return;
    }
    // The callback saw a job start and posted nothing: the try is put off, again without doubling
    // the wait.
    if (busy) {
        entry.due = Clock::now() + busyWait_;
        return;
    }
    switch (result.kind) {
        case UploadHistory::SendResult::AlreadySent:
            entries_.erase(number);
            return;
        case UploadHistory::SendResult::Unanswered:
            // May have arrived: never sent again without the diver.
            SV_LOG("WARNING", "Pending upload %ld: no answer, it may have been received; left to the diver",
                   number);
            entries_.erase(number);
            return;
        case UploadHistory::SendResult::Unreachable:
            entry.wait = nextDelay(entry.wait, max_);
            entry.due = Clock::now() + entry.wait;
            SV_LOG("INFO", "Pending upload %ld: no reply, next try in %.1f s", number, inSeconds(entry.wait));
            return;
        case UploadHistory::SendResult::Sent:
            break;
    }
    entries_.erase(number);
    SV_LOG("INFO", "Pending upload %ld sent by the automatic retry", number);
    // Runs on the worker thread; a stop() called from here would try to join its own thread.
    if (onSent_) onSent_(number, result.completionURL);
}
