#pragma once

#include <memory>
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "computers/Device.h"

// The own driver for the Suunto Vyper family: asks for the dives one after the
// other (08 A5 AD, then 09 A5 AC), checks every answer packet and writes the
// dive profile document.
class ComputerSuunto : public Computer {
public:
    // An empty port name selects the emulator.
    explicit ComputerSuunto(std::string port);
    // Talks through the given device instead; `port` names it in messages
    // (empty: the device's own port name).
    explicit ComputerSuunto(std::unique_ptr<Device> device, std::string port = "");
    ~ComputerSuunto() override;

    int _get_all_dives(std::string& document) override;
    ComputerStatus get_status() override;

    static std::vector<ComputerSupport>* support();

    // A dive ends at its first answer packet shorter than 32 data bytes.
    static constexpr bool break_prof_read_early = true;
    static constexpr int DIVE_CAPACITY = 4048;

    int generate_crc(unsigned char* data, int length);
    void send_command(unsigned char* data, int length);
    // Reads one dive's profile into buffer: the number of bytes stored.
    int get_dive(char command, unsigned char* buffer, int capacity);
    // Throws SVException when the profile is too short for its header or has
    // no end marker.
    void parse_dive(unsigned char* profile, int length, ComputerModel model, DiveData& record);
    void read(int address, char* buffer, int count);
    int _get_model();

private:
    static std::vector<ComputerSupport>* support_list;

    std::unique_ptr<Device> device;
    std::string portName;
    // Whether any byte came from the computer in this download: a first
    // request that got none at all is a failure, not a computer without dives.
    bool heard = false;
    ComputerStatus status{-1, -1, 0, 0};
};
