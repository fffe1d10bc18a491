#pragma once

#include <memory>
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "computers/Device.h"

// The own driver for the Mares M2: reads the 50 dive-header slots and the
// sample memory behind them over the M2's text protocol and writes the dive
// profile document.
class ComputerMares : public Computer {
public:
    // An empty port name selects the emulator.
    explicit ComputerMares(std::string port);
    // Talks through the given device instead; `port` names it in messages
    // (empty: the device's own port name).
    explicit ComputerMares(std::unique_ptr<Device> device, std::string port = "");
    ~ComputerMares() override;

    int _get_all_dives(std::string& document) override;
    ComputerStatus get_status() override;

    static std::vector<ComputerSupport>* support();

    static constexpr int HEADER_ADDRESS = 0x100;
    static constexpr int HEADER_LAST = 0xAFF;
    static constexpr int SLOT_BYTES = 52;
    static constexpr int SAMPLE_ADDRESS = 0xB30;
    static constexpr int SAMPLE_REQUEST_BYTES = 64;
    static constexpr int SAMPLE_TEXT_SIZE = 54080;  // characters: 27,040 bytes from 0xB30

    int generate_crc(unsigned char* data, int length);
    int send_command(unsigned char* data, int length);
    // buffer holds 2 * count characters: 0 when the checksum matched, -4 when
    // not, a negative read result when the device reported one. Throws after
    // five failed attempts.
    int read(int address, unsigned char* buffer, int count);
    int list_dives(std::vector<DiveData>& dives);
    void format_dives(std::vector<DiveData> dives, std::string& document);

protected:
    int sample_text_size = SAMPLE_TEXT_SIZE;

private:
    static std::vector<ComputerSupport>* support_list;

    int hex_byte(const unsigned char* text) const;

    std::unique_ptr<Device> device;
    std::string portName;
    // Whether any byte came from the computer in this download: a first
    // request that got none at all is a failure, not a computer without dives.
    bool heard = false;
    unsigned char hex_value[256];
    ComputerStatus status{-1, -1, 0, 0};
};
