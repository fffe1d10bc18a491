/*
 * Implements the download command: it validates options, picks the port, builds the driver, runs
 * the download and writes the dive document. The order matters. Every usage check (--new-only with
 * --all, --retries) runs before any device work. The port is chosen before bluetoothOptions, which
 * needs it to require a BLE connection and to keep the access code and PIN before the computer is
 * created. With --new-only the driver gets this computer code's stored mark, and only dives after
 * it come back; nothing here moves a mark.
 */
#include <iostream>
#include <memory>

#include "agent/DiveMarkStore.h"
#include "agent/SorvaneAgent.h"
#include "cli/Cli.h"
#include "computers/ComputerFactory.h"

namespace cli {

const char* const kDownloadHelp =
    "Usage: sorvane-cli download --computer CODE [--port NAME] [--output FILE] [--new-only | --all]\n"
    "                            [--access-code] [--pin DIGITS] [--retries N]\n"
    "Downloads the dives of the computer and writes the dive profile document to FILE or standard output.\n"
    "  --computer CODE  driver code as 'sorvane-cli computers' lists it, e.g. \"MARES EMU\"\n"
    "  --port NAME      serial port, e.g. /dev/ttyUSB0, or connection: usbhid[:VID:PID], usb[:VID:PID],\n"
    "                   bt:ADDRESS, ble:ADDRESS (sorvane-cli ports [--bluetooth] lists them); "
    "without it the\n"
    "                   port of the computer's cable is detected\n"
    "  --output FILE    where the document goes (default: standard output)\n"
    "  --new-only       only the dives newer than the newest one that reached Sorvane (or a pending\n"
    "                   upload) from this computer; with none newer, the document has no dive and\n"
    "                   'No new dives since DATE' goes to standard error. A download alone moves no mark.\n"
    "  --all            every dive; both override the setting only_new_dives for this run\n"
    "  --access-code    for ble:ADDRESS: reads the access code the computer gave this agent (32\n"
    "                   hexadecimal digits) from standard input, without echo on a terminal, and keeps it\n"
    "                   in the profile for that device\n"
    "  --pin DIGITS     for ble:ADDRESS: the PIN the computer shows while it pairs; the access code it\n"
    "                   then gives is kept, so the PIN is asked once\n"
    "  --retries N      for bt:ADDRESS and ble:ADDRESS: how often a dropped link is reconnected (0 to 10;\n"
    "                   the setting bluetooth_retries, 3 by default); the dives that came in full "
    "before the\n"
    "                   drop are kept, each dive is in the document once\n"
    "Exit status: 0 done, 1 the download failed (the reason on standard error), 2 usage error.\n";

int downloadCommand(const std::vector<std::string>& args) {
    Options options(args, {"computer", "port", "output", "pin", "retries"},
                    {"new-only", "all", "access-code"});
    options.noArguments();
    const std::string code = options.require("computer");
    const bool newOnly = onlyNewDives(options);
    const int retries = retriesOption(options);
    const auto factory = makeFactory();
    const std::string port = choosePort(*factory, code, options.get("port"));
    bluetoothOptions(options, port);
    std::unique_ptr<Computer> computer(factory->createComputer(code, port));
    if (newOnly) computer->setNewDivesOnly(dive_marks::read(code));
    // retries is -1 without --retries, which the header gives as the signal to use the setting.
    computer->setLinkRetry(linkRetryOf(SorvaneAgent::instance().settings(), retries));
    std::string document;
    const std::string error = runDownload(*computer, document);
    // On failure nothing is written. pairingHint adds a line only when the driver's error asked
    // for a PIN.
    if (!error.empty()) {
        std::cerr << error << "\n" << pairingHint(error);
        return kFailed;
    }
    // A mark was used but no dive newer than it arrived. A note goes to standard error, and the
    // document, holding no dive, is still written with exit status 0.
    if (!computer->sinceMark().empty() && computer->newestMark().empty())
        std::cerr << dive_marks::noNewDivesText(computer->sinceMark()) << "\n";
    writeOutput(options.get("output"), document);
    return kOk;
}

}  // namespace cli
