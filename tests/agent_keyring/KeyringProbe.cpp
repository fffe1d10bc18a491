// One process of a race for the profile key: it waits for the gate file,
// then seals a text (or opens a sealed one), as any agent process would.
//   keyring_probe seal NAME TEXT OUT GATE
//   keyring_probe open NAME IN
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/DataProtection.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seal" && argc == 6) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (access(argv[5], F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto blob = platform::protectData(argv[3], argv[2]);
        if (!blob) {
            std::cerr << "not sealed: " << platform::protectionKeyProblem() << "\n";
            return 1;
        }
        std::ofstream(argv[4], std::ios::binary) << *blob;
        return 0;
    }
    if (mode == "open" && argc == 4) {
        std::ifstream in(argv[3], std::ios::binary);
        std::ostringstream blob;
        blob << in.rdbuf();
        const auto text = platform::unprotectData(blob.str(), argv[2]);
        if (!text) {
            std::cerr << "not opened: " << platform::protectionKeyProblem() << "\n";
            return 1;
        }
        std::cout << *text;
        return 0;
    }
    std::cerr << "usage: keyring_probe seal NAME TEXT OUT GATE | open NAME IN\n";
    return 2;
}
