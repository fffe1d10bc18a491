/*
 * Implements pending, which lists upload records or sends one pending upload. pendingCommand loads
 * the profile through the agent singleton, then dispatches on the positional words: none lists,
 * 'send N' sends, and anything else is a usage error. listRecords lets UploadHistory record orphan
 * slots first, then merges pending and last-sent records into one list. sendRecord validates N,
 * checks that it is pending and calls UploadHistory::sendPending with a callback that posts
 * through the agent. Each SendResult kind then becomes a message and an exit status.
 */
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "cli/Cli.h"

namespace cli {

const char* const kPendingHelp =
    "Usage: sorvane-cli pending\n"
    "       sorvane-cli pending send N [--again]\n"
    "Lists every pending upload and the last sent ones, newest first, one per line: record number, date,\n"
    "'pending' or 'sent', completion address, and for some pending uploads a note: 'possibly received'\n"
    "(a send went out and no answer came: Sorvane may hold it already) or 'recovered' (kept by a\n"
    "program that ended before it recorded it); separated by tabs.\n"
    "'send N' sends pending upload N; on success the last line is its completion address. An upload\n"
    "marked 'possibly received' is only sent again with --again.\n"
    "Ctrl-C, SIGTERM and SIGHUP wait for a send under way to end and be recorded.\n"
    "Exit status: 0 sent, 3 the service is still unreachable or gave no answer (the upload stays\n"
    "pending), 1 the service refused it, N is not pending, or the profile could not be written,\n"
    "2 usage error.\n";

namespace {

int listRecords() {
    // A failure to recover orphan slots is only reported; the listing still follows and returns
    // kOk.
    if (UploadHistory::recoverOrphanSlots() < 0)
        std::cerr << "Uploads kept without a record could not be recorded: "
                  << ProfileStore::current().lastError() << "\n";
    struct Line {
        UploadHistory::Record record;
        bool pending;
    };
    std::vector<Line> lines;
    // The largest size_t is passed so the count given to pendingRecords does not cut the pending
    // list short.
    const std::size_t all = std::numeric_limits<std::size_t>::max();
    for (const auto& r : UploadHistory::pendingRecords(all)) lines.push_back({r, true});
    for (const auto& r : UploadHistory::lastRecords()) lines.push_back({r, false});
    // Both lists are merged by record number, highest first. For example, pending 7 with sent 9
    // and 4 prints in the order 9, 7, 4.
    std::sort(lines.begin(), lines.end(),
              [](const Line& a, const Line& b) { return a.record.number > b.record.number; });
    for (const Line& l : lines) {
        std::cout << l.record.number << '\t' << l.record.dateTime << '\t' << (l.pending ? "pending" : "sent")
                  << '\t' << l.record.completionURL;
        // Only pending lines get a note, and 'possibly received' wins when a record carries both
        // flags.
        if (l.pending && l.record.possiblyReceived)
            std::cout << "\tpossibly received";
        else if (l.pending && l.record.recovered)
            std::cout << "\trecovered";
        std::cout << '\n';
    }
    return kOk;
}

int sendRecord(const std::string& numberText, bool again) {
    char* end = nullptr;
    const long number = std::strtol(numberText.c_str(), &end, 10);
    // The whole text must be consumed: '12' passes, while '12x' leaves end on 'x' and '-3' is
    // negative, so both are refused. The empty check is needed because strtol on '' leaves end on
    // the terminating NUL, which would pass the end test.
    if (numberText.empty() || *end != '\0' || number < 0)
        throw UsageError{"not a record number: " + numberText};
    // This check comes before the guard and the send, so a number that is not pending returns
    // kFailed without sendPending being called.
    if (!UploadHistory::isPending(number)) {
        std::cerr << "Upload " << number << " is not pending\n";
        return kFailed;
    }
    SorvaneAgent& agent = SorvaneAgent::instance();
    // A signal must not end the program between the request and its record.
    InterruptGuard interrupt;
    UploadHistory::SendResult result;
    try {
        result = UploadHistory::sendPending(
            number, [&](const OfflineUpload& u) { return agent.postUpload(u); }, again);
    } catch (const UploadHistory::PossiblyReceived& e) {
        std::cerr << e.what() << ".\nTo send it all the same: sorvane-cli pending send " << number << " --again\n";
        return kFailed;
    }
    // Unreachable and Unanswered both return kPending because the upload stays in the history.
    // AlreadySent covers a record that was sent between the isPending check and this call.
    switch (result.kind) {
        case UploadHistory::SendResult::AlreadySent:
            std::cerr << "Upload " << number << " is not pending: it was sent meanwhile\n";
            return kFailed;
        case UploadHistory::SendResult::Unreachable:
            if (result.reason.empty())
                std::cerr << "The service is still unreachable; upload " << number << " stays pending\n";
            else
                std::cerr << result.reason << "; upload " << number << " stays pending\n";
            return kPending;
        case UploadHistory::SendResult::Unanswered:
            std::cerr << (result.reason.empty() ? std::string("The service did not answer") : result.reason)
                      << ": it may have received upload " << number
                      << ". It stays pending, marked as possibly received; check your uploads on Sorvane\n";
            return kPending;
        case UploadHistory::SendResult::Sent:
            break;
    }
    // On Sent, a non-empty reason is worked into the message, and the completion address is the
    // last line printed in either branch.
    if (!result.reason.empty())
        std::cout << "Upload " << number << " was " << result.reason
                  << "; it is now. To complete the process open:\n"
                  << result.completionURL << "\n";
    else
        std::cout << "Upload " << number << " sent. To complete the process open:\n"
                  << result.completionURL << "\n";
    return kOk;
}

}  // namespace

int pendingCommand(const std::vector<std::string>& args) {
    Options options(args, {}, {"again"});
    SorvaneAgent::instance();  // loads the profile
    const auto& rest = options.positional();
    // '--again' without 'send' is refused rather than ignored: the listing branch needs it absent,
    // so 'pending --again' falls through to the usage error.
    if (rest.empty() && !options.has("again")) return listRecords();
    // Exactly two positional words are accepted; 'send' alone or 'send 3 4' reach the usage error.
    if (!rest.empty() && rest[0] == "send" && rest.size() == 2) return sendRecord(rest[1], options.has("again"));
    throw UsageError{"expected no argument or 'send N [--again]'"};
}

}  // namespace cli
