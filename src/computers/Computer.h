#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// What a driver reports about its download. The fields are atomic so the
// user-interface thread may read them while the worker's driver writes them;
// copies are plain snapshots.
struct ComputerStatus {
    std::atomic<std::int32_t> current_dive{0};  // dives downloaded so far; -1 while none counted
    std::atomic<std::int32_t> total_dives{0};   // dives of the finished download; -1 until then
    std::atomic<std::int32_t> state{0};         // 0 created, 1 running, 2 finished with the document complete
    std::atomic<std::int32_t> progress{0};      // percent, 0 to 100
    // A link that dropped: the reconnect begun last (1, 2, ...; 0 none yet in
    // this download), of how many at most, and whether it is under way now.
    std::atomic<std::int32_t> reconnect{0};
    std::atomic<std::int32_t> reconnect_tries{0};
    std::atomic<bool> reconnecting{false};

    ComputerStatus() = default;
    ComputerStatus(std::int32_t current, std::int32_t total, std::int32_t st, std::int32_t prog)
        : current_dive(current), total_dives(total), state(st), progress(prog) {}
    ComputerStatus(const ComputerStatus& other) { *this = other; }
    ComputerStatus& operator=(const ComputerStatus& other) {
        current_dive = other.current_dive.load();
        total_dives = other.total_dives.load();
        state = other.state.load();
        progress = other.progress.load();
        reconnect = other.reconnect.load();
        reconnect_tries = other.reconnect_tries.load();
        reconnecting = other.reconnecting.load();
        return *this;
    }
    bool operator==(const ComputerStatus& o) const {
        return current_dive == o.current_dive && total_dives == o.total_dives && state == o.state &&
               progress == o.progress && reconnect == o.reconnect && reconnect_tries == o.reconnect_tries &&
               reconnecting == o.reconnecting;
    }
    bool operator!=(const ComputerStatus& o) const { return !(*this == o); }
};

// "Link lost, reconnecting (2 of 3)…": what the front ends show for reconnect
// `n` of at most `tries`.
std::string reconnectText(int n, int tries);

// The links a computer is downloaded over, as bits (libdivecomputer's values).
enum Transport : unsigned int {
    TRANSPORT_SERIAL = 1u << 0,
    TRANSPORT_USB = 1u << 1,
    TRANSPORT_USBHID = 1u << 2,
    TRANSPORT_IRDA = 1u << 3,
    TRANSPORT_BLUETOOTH = 1u << 4,
    TRANSPORT_BLE = 1u << 5,
};

// "serial", "usb", "usbhid", "irda", "bluetooth", "ble" for the bits set, in
// that order, joined by commas.
std::string transportNames(unsigned int transports);

// What an own driver says when nothing at all answered its first request on
// `port`: the download failed, it did not find a computer without dives.
std::string noAnswerText(const std::string& port);
class Device;
// The port a device talks on, for messages: a serial port's name, else "the given device".
std::string deviceName(const Device& device);

// One entry of the make and model choices and the cable that goes with it.
struct ComputerSupport {
    std::string make;
    std::string model;
    std::string driver;              // "SUUNTO", "SUUNTO EMU", "MARES", "MARES EMU" or "LDC " + label()
    std::vector<std::string> ports;  // adapter descriptions, or the single "NO PORT NEEDED"
    // The transports the agent offers the model over (Transport bits).
    unsigned int transports = TRANSPORT_SERIAL;

    std::string label() const { return make + " " + model; }
};

inline const char* const NO_PORT_NEEDED = "NO PORT NEEDED";

// Suunto model codes; 0 is a model that is not recognised, only the numbers matter.
enum ComputerModel {
    MODEL_UNKNOWN = 0,
    MODEL_1 = 1,
    MODEL_2 = 2,
    MODEL_3 = 3,
    MODEL_4 = 4,
    MODEL_5 = 5,
    MODEL_6 = 6,
    MODEL_7 = 7,
};

// One dive as the Suunto and Mares parsers fill it.
struct DiveData {
    double o2_percent = 0;
    double pressure_start = 0;
    double pressure_end = 0;
    double altitude = 0;
    double temperature_end = 0;
    double temperature = 0;
    double temperature_air = 0;
    double max_depth = 0;
    int repetitive_dive = 0;
    int surface_hours = 0;
    int surface_minutes = 0;
    int duration = 0;  // seconds for Suunto, minutes for Mares
    std::string date;  // "%04d-%02d-%02d"
    std::string time;  // "%02d:%02d:00"
    std::string samples;
};

// How a download over a link that can drop (Bluetooth) goes on when it drops
// or goes silent: it reconnects and downloads again, keeping the dives that
// came in full, up to `retries` times (0: the first drop fails it). The first
// reconnect waits `pause`, each later one twice as long as the one before; a
// read on the link waits at most `silence`, whatever the backend asked for, so
// a try never hangs.
struct LinkRetry {
    static constexpr int kMostRetries = 10;
    int retries = 0;
    std::chrono::milliseconds pause{1000};
    std::chrono::milliseconds silence{30000};
};

// Where an incremental download goes on from: the newest dive that already left
// the agent, by its start ("YYYY-MM-DD HH:MM:SS") and, for libdivecomputer, the
// library's fingerprint of it (upper-case hexadecimal).
struct DiveMark {
    std::string when;
    std::string fingerprint;

    bool empty() const { return when.empty() && fingerprint.empty(); }
    bool operator==(const DiveMark& o) const { return when == o.when && fingerprint == o.fingerprint; }
    bool operator!=(const DiveMark& o) const { return !(*this == o); }
};

// The marks of one driver code, by the serial number the computer reports ("" for none).
using DiveMarks = std::map<std::string, DiveMark>;

// The driver contract. Callers use get_all_dives; drivers override _get_all_dives.
class Computer {
public:
    Computer() = default;
    Computer(const Computer&) = delete;
    Computer& operator=(const Computer&) = delete;

    // Appends the whole dive profile document; 0 when finished normally, -1 when
    // the driver has no download. Failures leave as exceptions.
    int get_all_dives(std::string& document) { return _get_all_dives(document); }

    virtual int _get_all_dives(std::string& document);
    virtual int _dump(std::string& memory);
    virtual ~Computer();
    virtual ComputerStatus get_status();
    virtual void cancel();

    // Download only the dives newer than the mark kept for the computer's serial
    // number; a computer without a mark is downloaded whole. Call before the download.
    void setNewDivesOnly(DiveMarks marks) {
        startMarks = std::move(marks);
        newDivesOnly = true;
    }
    // After the download, on the thread that ran it: the mark it went on from
    // (empty for a whole download), the newest downloaded dive's mark (empty when
    // no dive came), and the serial number both belong to ("" when none).
    const DiveMark& sinceMark() const { return since; }
    // How a dropped link is handled (drivers over a link that cannot drop
    // ignore it). Call before the download.
    void setLinkRetry(const LinkRetry& retry) { linkRetry = retry; }
    const DiveMark& newestMark() const { return newest; }
    const std::string& markSerial() const { return serial; }

protected:
    // The mark to go on from for the serial number the computer reported.
    const DiveMark& useSerial(const std::string& number) {
        serial = number;
        const auto it = startMarks.find(number);
        since = newDivesOnly && it != startMarks.end() ? it->second : DiveMark();
        return since;
    }
    // Whether a dive that started at `when` comes after the mark.
    bool isNewDive(const std::string& when) const { return since.when.empty() || when > since.when; }

    DiveMark newest;
    LinkRetry linkRetry;

private:
    DiveMarks startMarks;
    bool newDivesOnly = false;
    DiveMark since;
    std::string serial;
};
