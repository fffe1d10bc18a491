#include <iostream>
#include <memory>

#include "cli/Cli.h"
#include "computers/ComputerFactory.h"

namespace cli {

const char* const kDownloadHelp =
    "Usage: sorvane-cli download --computer CODE [--port NAME] [--output FILE]\n"
    "Downloads every dive of the computer and writes the dive profile document to FILE or standard output.\n"
    "  --computer CODE  driver code as 'sorvane-cli computers' lists it, e.g. \"MARES EMU\"\n"
    "  --port NAME      serial port, e.g. /dev/ttyUSB0; without it the port of the computer's cable is "
    "detected\n"
    "  --output FILE    where the document goes (default: standard output)\n"
    "Exit status: 0 done, 1 the download failed (the reason on standard error), 2 usage error.\n";

int downloadCommand(const std::vector<std::string>& args) {
    Options options(args, {"computer", "port", "output"});
    options.noArguments();
    const std::string code = options.require("computer");
    const auto factory = makeFactory();
    const std::string port = choosePort(*factory, code, options.get("port"));
    std::unique_ptr<Computer> computer(factory->createComputer(code, port));
    std::string document;
    const std::string error = runDownload(*computer, document);
    if (!error.empty()) {
        std::cerr << error << "\n";
        return kFailed;
    }
    writeOutput(options.get("output"), document);
    return kOk;
}

}  // namespace cli
