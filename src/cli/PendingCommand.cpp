#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "agent/ProfileKeys.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "cli/Cli.h"

namespace cli {

const char* const kPendingHelp =
    "Usage: sorvane-cli pending\n"
    "       sorvane-cli pending send N\n"
    "Lists the pending and the last sent uploads, newest first, one per line: record number, date,\n"
    "'pending' or 'sent', completion address; separated by tabs.\n"
    "'send N' sends pending upload N; on success the last line is its completion address.\n"
    "Exit status: 0 done, 3 the service is still unreachable (the upload stays pending),\n"
    "1 the service refused it or N is not pending, 2 usage error.\n";

namespace {

int listRecords() {
    struct Line {
        UploadHistory::Record record;
        bool pending;
    };
    std::vector<Line> lines;
    for (const auto& r : UploadHistory::pendingRecords()) lines.push_back({r, true});
    for (const auto& r : UploadHistory::lastRecords()) lines.push_back({r, false});
    std::sort(lines.begin(), lines.end(),
              [](const Line& a, const Line& b) { return a.record.number > b.record.number; });
    for (const Line& l : lines)
        std::cout << l.record.number << '\t' << l.record.dateTime << '\t' << (l.pending ? "pending" : "sent")
                  << '\t' << l.record.completionURL << '\n';
    return kOk;
}

int sendRecord(const std::string& numberText) {
    char* end = nullptr;
    const long number = std::strtol(numberText.c_str(), &end, 10);
    if (numberText.empty() || *end != '\0' || number < 0)
        throw UsageError{"not a record number: " + numberText};
    if (!UploadHistory::isPending(number)) {
        std::cerr << "Upload " << number << " is not pending\n";
        return kFailed;
    }
    // Any pending record may be sent, not only those a menu would list.
    const bool onlyPending = UploadHistory::pendingRecords(2).size() == 1;
    SorvaneAgent& agent = SorvaneAgent::instance();
    const int status = UploadHistory::sendPending(number, onlyPending, [&](const OfflineUpload& u) {
        return agent.PendingUploadToServer(u.userId, u.authToken, u.apiKey, u.document, u.log, u.version,
                                           u.computerModel);
    });
    if (status == UploadHistory::kAlreadySent) {
        std::cerr << "Upload " << number << " is not pending: it was sent meanwhile\n";
        return kFailed;
    }
    if (status == 0) {
        std::cerr << "The service is still unreachable; upload " << number << " stays pending\n";
        return kPending;
    }
    const std::string link =
        SorvaneAgent::readProfile(profile_keys::numberedKey(profile_keys::kCompletionURL, number));
    std::cout << "Upload " << number << " sent. To complete the process open:\n" << link << "\n";
    return kOk;
}

}  // namespace

int pendingCommand(const std::vector<std::string>& args) {
    Options options(args, {});
    SorvaneAgent::instance();  // loads the profile
    const auto& rest = options.positional();
    if (rest.empty()) return listRecords();
    if (rest[0] == "send" && rest.size() == 2) return sendRecord(rest[1]);
    throw UsageError{"expected no argument or 'send N'"};
}

}  // namespace cli
