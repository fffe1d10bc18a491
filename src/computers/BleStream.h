#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/BleLink.h"
#include "computers/libdc_abi.h"

// libdivecomputer's stream over a Bluetooth LE link (dc_custom_open with
// DC_TRANSPORT_BLE), as its backends expect it: one notification per read,
// writes split to the link's size, the library's timeouts, the name, PIN and
// access-code requests and the characteristic requests. The stream owns the
// link and ends it when the library closes the stream.
class BleStream {
public:
    BleStream(std::unique_ptr<BleLink> link, std::string address, BleCredentials credentials);
    ~BleStream();
    BleStream(const BleStream&) = delete;
    BleStream& operator=(const BleStream&) = delete;

    // The callbacks to hand dc_custom_open, with this object as their userdata.
    static dc_custom_cbs_t callbacks();

    // Why the computer refused the link, when it did (empty otherwise): what a
    // failed download tells the diver instead of a bare status.
    const std::string& failure() const { return failure_; }

    // The longest a read waits, whatever the backend asked for (< 0: no limit).
    void setSilence(int silenceMs) { silenceMs_ = silenceMs; }
    // Whether the link was lost (BlueZ said so; why), and whether it went
    // silent: the last read or poll came to its timeout without data.
    bool lostLink() const { return !lostReason_.empty(); }
    const std::string& lostReason() const { return lostReason_; }
    bool silent() const { return silent_; }

private:
    struct Calls;

    int read(void* data, std::size_t size, std::size_t* actual);
    int write(const void* data, std::size_t size, std::size_t* actual);
    int ioctl(unsigned int request, void* data, std::size_t size);
    int poll(int timeoutMs);
    int lost(const BleLink::Lost& e);
    // The timeout of one read or poll (the backend's, < 0: none), capped by the silence.
    int capped(int timeoutMs) const;

    std::unique_ptr<BleLink> link_;
    std::string address_;
    BleCredentials credentials_;
    int timeoutMs_ = -1;
    std::vector<unsigned char> pending_;  // a notification poll() saw and read() has not taken
    bool hasPending_ = false;
    std::string failure_;
    int silenceMs_ = -1;
    std::string lostReason_;
    bool silent_ = false;
};
