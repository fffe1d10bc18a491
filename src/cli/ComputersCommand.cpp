/*
 * Implements the computers command. It takes no options, builds the device factory, and prints
 * each supported computer as one tab-separated line of make, model, driver code and transport
 * names. When the factory reports that libdivecomputer models are unavailable, the reason and
 * kLibdcMissingHint go to standard error first, so standard output stays a plain list.
 */
#include <iostream>

#include "cli/Cli.h"
#include "computers/ComputerFactory.h"

namespace cli {

const char* const kComputersHelp =
    "Usage: sorvane-cli computers\n"
    "Lists every supported computer, one per line: make, model, driver code and the transports it is reached\n"
    "over (serial, usb, usbhid, bluetooth, ble; several joined by commas), separated by tabs.\n"
    "Without libdivecomputer only the agent's own drivers are listed, and the reason goes to standard "
    "error with where to get the library.\n";

int computersCommand(const std::vector<std::string>& args) {
    Options options(args, {});
    options.noArguments();
    const auto factory = makeFactory();
    if (!factory->libdcUnavailable().empty())
        std::cerr << "libdivecomputer models unavailable: " << factory->libdcUnavailable() << "\n"
                  << kLibdcMissingHint << "\n";
    for (const auto& [make, records] : factory->computers)
        for (const ComputerSupport& r : records)
            std::cout << r.make << '\t' << r.model << '\t' << r.driver << '\t' << transportNames(r.transports) << '\n';
    return kOk;
}

}  // namespace cli
