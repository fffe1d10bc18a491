/*
 * Implements ports. It lists the serial ports and USB dive computers the factory reports. With
 * --bluetooth it then scans for Bluetooth computers for ten seconds, printing each one as soon as
 * the callback sees it. A watcher thread turns an interrupt into the shared atomic cancel flag,
 * which is also handed to scanBluetoothComputers and ends the watcher's own loop.
 */
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "cli/Cli.h"
#include "computers/BluetoothScan.h"
#include "computers/ComputerFactory.h"

namespace cli {

const char* const kPortsHelp =
    "Usage: sorvane-cli ports [--bluetooth]\n"
    "Lists the serial ports present now, one per line: name and adapter description, separated by a tab;\n"
    "then the dive computers plugged in as USB devices themselves: their connection (usbhid:VID:PID or\n"
    "usb:VID:PID, for --port) and name.\n"
    "  --bluetooth  also looks for Bluetooth dive computers for up to 10 seconds and lists each one found\n"
    "               as it is found: its connection (ble:ADDRESS for Bluetooth LE, bt:ADDRESS for Bluetooth),\n"
    "               the name it advertises and the model it is taken for, separated by tabs. Only devices\n"
    "               whose names libdivecomputer knows as a dive computer's are listed. The computer must be\n"
    "               in its Bluetooth (upload) mode.\n";

int portsCommand(const std::vector<std::string>& args) {
    Options options(args, {}, {"bluetooth"});
    options.noArguments();
    const auto factory = makeFactory();
    for (const auto& [name, description] : factory->allPorts())
        std::cout << name << '\t' << description << '\n';
    for (const platform::UsbComputerEntry& computer : factory->usbComputers())
        std::cout << computer.connection << '\t' << computer.name << '\n';
    if (!options.has("bluetooth")) return kOk;
    // The wired listing is flushed before the status message on standard error and the slow scan
    // begin.
    std::cout << std::flush;
    InterruptGuard interrupt;
    std::atomic<bool> cancel{false};
    // The progress note is written only when descriptor 2 is a terminal, so redirected error
    // output does not get it.
    if (isTerminal(2)) std::cerr << "Looking for Bluetooth dive computers for up to 10 seconds...\n";
    // Ctrl-C ends the scan early; what was found stays listed.
    std::thread watch([&] {
        // The watcher checks every 50 ms, so an interrupt becomes a cancel within about that long.
        // It stops once cancel is set by either thread.
        while (!cancel) {
            if (InterruptGuard::interrupted()) cancel = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::size_t found = 0;
    try {
        scanBluetoothComputers(std::chrono::seconds(10), std::string(), [&](const BluetoothComputer& computer) {
            ++found;
            // std::endl flushes each line, so a device shows up while the scan goes on, even when
            // output is piped.
            std::cout << computer.connection << '\t' << computer.name << '\t' << computer.label << std::endl;
        }, &cancel);
    } catch (...) {
        // On any exception the watcher is stopped and joined before rethrowing; destroying a
        // joinable std::thread would call std::terminate.
        cancel = true;
        watch.join();
        throw;
    }
    // The same stop and join is needed after a normal scan, or the watcher would loop forever.
    cancel = true;
    watch.join();
    // Finding nothing is not an error: a hint goes to standard error and the status stays kOk.
    if (found == 0)
        std::cerr << "No Bluetooth dive computer was found. Is it switched on, close by and in its Bluetooth mode?\n";
    return kOk;
}

}  // namespace cli
