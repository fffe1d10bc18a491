/*
 * Implements the dump sub-command. It reads the computer code, port and output file, and refuses
 * any code that does not start with "LDC ". It then builds the computer through the factory, asks
 * it for its whole memory as a string and hands that string to writeOutput. A non-zero return from
 * _dump prints a message and returns kFailed before anything is written.
 */
#include <iostream>
#include <memory>

#include "cli/Cli.h"
#include "computers/ComputerFactory.h"

namespace cli {

const char* const kDumpHelp =
    "Usage: sorvane-cli dump --computer \"LDC VENDOR PRODUCT\" --port NAME --output FILE\n"
    "Reads the whole memory of a computer driven through libdivecomputer and writes it, as hexadecimal "
    "text,\n"
    "to FILE.\n"
    "Exit status: 0 done, 1 the dump failed (the reason on standard error), 2 usage error.\n";

int dumpCommand(const std::vector<std::string>& args) {
    Options options(args, {"computer", "port", "output"});
    options.noArguments();
    const std::string code = options.require("computer");
    const std::string port = options.require("port");
    const std::string output = options.require("output");
    // Only the first four characters are compared, and a shorter code compares unequal. A refused
    // code is thrown as a UsageError, so main prints the message with the help and returns kUsage.
    if (code.compare(0, 4, "LDC ") != 0)
        throw UsageError{"only libdivecomputer computers (\"LDC ...\") can be dumped"};
    const auto factory = makeFactory();
    std::unique_ptr<Computer> computer(factory->createComputer(code, port));
    std::string memory;
    if (computer->_dump(memory) != 0) {
        std::cerr << "The dump failed\n";
        return kFailed;
    }
    writeOutput(output, memory);
    return kOk;
}

}  // namespace cli
