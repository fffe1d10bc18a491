/*
 * Implements upload. It requires a restorable, unexpired session and refuses to go on while an
 * earlier upload of this computer is noted as under way, unless --again is given. It then picks
 * the port, starts the agent's background upload job and polls it every 100 ms. Each pass updates
 * the progress line and counts reconnects, and the first interrupt asks the job to cancel and
 * leaves the loop. After the loop the outcome is read from the agent in a fixed order: errors, a
 * notice, the record number, then whether the service was reached.
 */
#include <chrono>
#include <iostream>
#include <thread>

#include "agent/SorvaneAgent.h"
#include "cli/Cli.h"
#include "computers/ComputerFactory.h"
#include "foundation/Logger.h"

namespace cli {

const char* const kUploadHelp =
    "Usage: sorvane-cli upload --computer CODE [--port NAME] [--new-only | --all] [--access-code]\n"
    "                          [--pin DIGITS] [--retries N] [--again]\n"
    "Downloads the dives of the computer and uploads them, with the agent's log, to Sorvane; "
    "needs a session\n"
    "(sorvane-cli login). Without --port the port of the computer's cable is detected "
    "(emulators need none).\n"
    "  --new-only  only the dives newer than the newest one that reached Sorvane or a pending upload\n"
    "              from this computer; with none newer nothing is sent or recorded and the last line\n"
    "              is 'No new dives since DATE' (exit 0)\n"
    "  --all       every dive; both override the setting only_new_dives for this run\n"
    "--port takes a serial port or a connection, as for sorvane-cli download, and so do --access-code\n"
    "and --pin (Bluetooth LE), and --retries (Bluetooth: how often a dropped link is reconnected).\n"
    "Once the dives were sent or kept as pending, the newest of them becomes the computer's mark\n"
    "(sorvane-cli forget --computer CODE drops it).\n"
    "Ctrl-C (or SIGTERM, SIGHUP) cancels the download; once the dives are on their way the job ends as it\n"
    "must. Its outcome is recorded by the job itself, with the computer's mark, in one write of "
    "the profile,\n"
    "so a program killed at any moment leaves the dives sent and recorded, kept as pending, or on the\n"
    "computer to be read again; never skipped.\n"
    "Before its request the job notes in the profile that an upload of the computer's dives is under way\n"
    "(not the dives: the newest one and a digest); the record replaces the note. A note left by a program\n"
    "killed in between means Sorvane may hold those dives: the next upload of that computer stops and\n"
    "says so, and --again sends them all the same.\n"
    "On success the last line is the completion address, where the import is finished.\n"
    "Exit status: 0 sent, 3 the service was unreachable and the upload was kept as pending\n"
    "(sorvane-cli pending send N sends it later; when the request went out and no answer came, the\n"
    "service may hold it already and the pending upload is marked 'possibly received'), 1 the job\n"
    "failed (the reason on standard error), 2 usage error.\n";

int uploadCommand(const std::vector<std::string>& args) {
    Options options(args, {"computer", "port", "pin", "retries"},
                    {"new-only", "all", "access-code", "again"});
    options.noArguments();
    const std::string code = options.require("computer");
    const bool newOnly = onlyNewDives(options);
    const int retries = retriesOption(options);
    SorvaneAgent& agent = SorvaneAgent::instance();
    // A session that cannot be restored and one that has expired are treated alike. The detail
    // from sessionProblem is printed when there is one, then the generic message, which is also
    // logged.
    if (!agent.restore_login() || agent.isLoginExpired()) {
        const std::string problem = SorvaneAgent::sessionProblem();
        if (!problem.empty()) std::cerr << problem << "\n";
        Logger::append(std::string("User is not logged in or login is expired"));
        std::cerr << "User is not logged in or login is expired.\nPlease, try to login.\n";
        return kFailed;
    }
    // Asked before the download: without --again it would be refused at the end.
    const bool again = options.has("again");
    // A non-empty text here stops the command before any download unless --again was given. The
    // same flag is passed on to startUploadDives.
    const std::string underWay = SorvaneAgent::uploadUnderWay(code);
    if (!underWay.empty() && !again) {
        std::cerr << underWay << ".\nTo send them all the same, run the same command with --again\n";
        return kFailed;
    }
    // The factory made here is a temporary that lives only for the choosePort call; the --port
    // value is passed as given, possibly empty.
    std::string port = choosePort(*makeFactory(), code, options.get("port"));
    bluetoothOptions(options, port);

    // The guard is in place before the job starts, so a signal during the download is seen by the
    // loop through InterruptGuard::interrupted().
    InterruptGuard interrupt;
    agent.setBluetoothRetries(retries);
    agent.startUploadDives(code, port, newOnly, again);
    ProgressLine progress;
    bool cancelled = false;
    int reconnects = 0;
    while (agent.isUploadDivesRuning()) {
        // noteReconnects runs on every pass and once more after the loop, so the last status is
        // not missed; reconnects carries the count between calls.
        noteReconnects(progress, agent.uploadDivesStatus(), reconnects);
        // After asking the job to cancel, the loop ends at once, and the outcome checks below run
        // on whatever the agent then reports.
        if (InterruptGuard::interrupted() && !cancelled) {
            cancelled = true;
            progress.show("Cancelling...");
            agent.cancelUploadDives();
            break;
        }
        // Once the dives XML is ready the download is over, so the line switches from the download
        // status to the upload message.
        progress.show(agent.isDivesXmlReady() ? std::string("Uploading dives to Sorvane...")
                                              : downloadProgressText(agent.uploadDivesStatus()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    noteReconnects(progress, agent.uploadDivesStatus(), reconnects);
    progress.finish();

    // Errors are checked first: any error text fails the command, even after a cancel, and
    // whatever pairingHint derives from it follows the message.
    const std::string errors = agent.getErrors();
    if (!errors.empty()) {
        Logger::append("There was errors while uploading dives: " + errors);
        std::cerr << "There was errors while uploading dives:" << errors << "\n" << pairingHint(errors);
        return kFailed;
    }
    // A driver that does not stop runs the job to its end: what was sent or
    // kept as pending must still be reported (the agent has recorded it).
    if (cancelled) std::cerr << "The job could not be cancelled and has finished\n";
    // A notice returns kOk without a record; the help gives 'No new dives since DATE' as the case
    // where nothing is sent or recorded.
    const std::string notice = agent.jobNotice();
    if (!notice.empty()) {
        std::cout << notice << "\n";
        return kOk;
    }
    // A negative record number means the job ended without recording its upload, which counts as a
    // failure.
    const long record = agent.jobRecord();
    if (record < 0) {
        std::cerr << "The job ended without recording its upload\n";
        return kFailed;
    }
    const std::string link = agent.completionURL();
    // When the service was not reached, the dives are reported as pending record N.
    // isPossiblyReceived picks the advice: 'pending send N --again' when Sorvane may hold them,
    // plain 'pending send N' otherwise. Both branches return kPending.
    if (agent.ischeckDisconnect()) {
        const std::string problem = agent.uploadAnswerProblem();
        if (agent.isPossiblyReceived()) {
            std::cout << (problem.empty() ? std::string("Sorvane did not answer") : problem)
                      << ": it may have received the dives. They were kept as pending upload " << record
                      << ".\nCheck your uploads on Sorvane; to send them again: sorvane-cli pending send "
                      << record << " --again\n";
        } else {
            std::cout << (problem.empty() ? std::string("You are currently offline") : problem)
                      << ". The dives were stored as pending upload " << record
                      << "; send them with: sorvane-cli pending send " << record << "\n";
        }
        return kPending;
    }
    // On success the completion address is the last line printed.
    std::cout << "Your dive computer data have been successfully sent to Sorvane.\n"
              << "To complete the process open:\n"
              << link << "\n";
    return kOk;
}

}  // namespace cli
