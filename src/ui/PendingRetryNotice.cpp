/*
 * Connects the automatic retry of pending uploads to desktop notices. The retry is created only
 * when the settings allow it, and its thread reports each sent record through sent(). sent()
 * queues the notice onto the user-interface thread with the application's CallAfter. The
 * destructor stops the retry, whose callback captures this, before the object goes.
 */
#include "ui/PendingRetryNotice.h"

#include <wx/app.h>

#include "agent/PendingRetry.h"
#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "ui/DesktopNotice.h"

PendingRetryNotice::PendingRetryNotice()
    : PendingRetryNotice([](const std::string& title, const std::string& text, const std::string& address) {
          showDesktopNotice(title, text, address);
      }) {}

// Without retryPending, retry_ stays null, so start, stop and enabled do nothing.
PendingRetryNotice::PendingRetryNotice(Notifier notify) : notify_(std::move(notify)) {
    if (Settings::load().retryPending)
        retry_ = std::make_unique<PendingRetry>(
            [this](long number, const std::string& link) { sent(number, link); });
}

PendingRetryNotice::~PendingRetryNotice() {
    stop();
}

void PendingRetryNotice::start() {
    if (retry_) retry_->start();
}

void PendingRetryNotice::stop() {
    if (retry_) retry_->stop();
}

std::string PendingRetryNotice::noticeText(const std::string& completionURL) {
    return "A pending upload was sent. Finish it at: " + completionURL;
}

void PendingRetryNotice::sent(long /*number*/, const std::string& completionURL) {
    // With no application object there is no event loop to run the queued notice, so it is
    // dropped.
    if (!wxTheApp) return;
    // By value: the queued call may run after this object is gone.
    wxTheApp->CallAfter([notify = notify_, text = noticeText(completionURL), completionURL] {
        if (notify) notify(SorvaneAgent::AppName(), text, completionURL);
    });
}
