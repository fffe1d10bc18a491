/*
 * Adapts a BleLink to libdivecomputer's custom I/O. callbacks() fills a dc_custom_cbs_t whose
 * functions recover the BleStream from userdata and call its members. Each library read returns
 * exactly one notification. poll may fetch one ahead and park it in pending_, which the next read
 * hands over first. Writes are split to the link's maximum write size, and ioctl serves the device
 * name, access codes, PIN and characteristic reads and writes from the credentials given at
 * construction. A BleLink::Lost from any link call becomes DC_STATUS_IO through lost().
 */
#include "computers/BleStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "computers/libdc_loader.h"

namespace {

// Size of a raw UUID in the characteristic ioctls; the value bytes follow it in the same buffer.
constexpr std::size_t kUuidSize = 16;
// Codes passed through the access-code ioctls must be exactly this many bytes.
constexpr std::size_t kAccessCodeSize = 16;

// The text form libdivecomputer writes: lower case, 8-4-4-4-12.
std::string uuidText(const unsigned char* uuid) {
    std::string text;
    char hex[3];
    for (std::size_t i = 0; i < kUuidSize; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes:
        // 8-4-4-4-12 hex digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        // hex holds two digits plus the NUL that snprintf writes.
        std::snprintf(hex, sizeof hex, "%02x", uuid[i]);
        text += hex;
    }
    return text;
}

}  // namespace

// Static functions with the library's callback signatures; the userdata given back must be the
// BleStream itself.
struct BleStream::Calls {
    static BleStream* self(void* userdata) { return static_cast<BleStream*>(userdata); }
    static int setTimeout(void* userdata, int timeoutMs) {
        // The timeout is only stored: read uses it for its next wait, while poll is given its own.
        self(userdata)->timeoutMs_ = timeoutMs;
        return DC_STATUS_SUCCESS;
    }
    static int poll(void* userdata, int timeoutMs) { return self(userdata)->poll(timeoutMs); }
    static int read(void* userdata, void* data, size_t size, size_t* actual) {
        return self(userdata)->read(data, size, actual);
    }
    static int write(void* userdata, const void* data, size_t size, size_t* actual) {
        return self(userdata)->write(data, size, actual);
    }
    static int ioctl(void* userdata, unsigned int request, void* data, size_t size) {
        return self(userdata)->ioctl(request, data, size);
    }
    static int purge(void* userdata, int direction) {
        BleStream* s = self(userdata);
        // Only an input purge does anything: it drops the parked notification and purges the link,
        // while output purges succeed with nothing done.
        if (direction & DC_DIRECTION_INPUT) {
            s->hasPending_ = false;
            s->link_->purge();
        }
        return DC_STATUS_SUCCESS;
    }
    // Backends wait for the computer between commands: a real pause.
    static int sleep(void*, unsigned int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return DC_STATUS_SUCCESS;
    }
    static int close(void* userdata) {
        // close only disconnects; the BleLink object stays owned by link_ until the stream is
        // destroyed.
        self(userdata)->link_->disconnect();
        return DC_STATUS_SUCCESS;
    }
};

BleStream::BleStream(std::unique_ptr<BleLink> link, std::string address, BleCredentials credentials)
    : link_(std::move(link)), address_(std::move(address)), credentials_(std::move(credentials)) {}

BleStream::~BleStream() {
    if (link_) link_->disconnect();
}

dc_custom_cbs_t BleStream::callbacks() {
    dc_custom_cbs_t cbs{};
    cbs.set_timeout = &Calls::setTimeout;
    cbs.poll = &Calls::poll;
    cbs.read = &Calls::read;
    cbs.write = &Calls::write;
    cbs.ioctl = &Calls::ioctl;
    cbs.purge = &Calls::purge;
    cbs.sleep = &Calls::sleep;
    cbs.close = &Calls::close;
    // configure, the control lines, flush: nothing to do on this link (success).
    return cbs;
}

int BleStream::lost(const BleLink::Lost& e) {
    // Only the first loss reason is kept, and later losses log that same reason; an exception with
    // an empty message is recorded as 'the link ended'.
    if (lostReason_.empty()) {
        lostReason_ = e.what();
        if (lostReason_.empty()) lostReason_ = "the link ended";
    }
    LDC_LOG("WARNING", "The Bluetooth LE link to %s was lost: %s", address_.c_str(), lostReason_.c_str());
    // Not a timeout: backends would only retry on it.
    return DC_STATUS_IO;
}

int BleStream::capped(int timeoutMs) const {
    // A negative silenceMs_ means no cap. Otherwise a negative timeout becomes the cap and others
    // take the smaller: with silenceMs_ 3000, -1 gives 3000, 500 gives 500 and 10000 gives 3000.
    if (silenceMs_ < 0) return timeoutMs;
    return timeoutMs < 0 ? silenceMs_ : std::min(timeoutMs, silenceMs_);
}

int BleStream::poll(int timeoutMs) {
    // A parked notification answers the poll at once, without touching the link.
    if (hasPending_) return DC_STATUS_SUCCESS;
    try {
        // A notification read here is parked for the next read; silent_ records whether the last
        // wait ended without data.
        if (!link_->read(pending_, capped(timeoutMs))) {
            silent_ = true;
            return DC_STATUS_TIMEOUT;
        }
    } catch (const BleLink::Lost& e) {
        return lost(e);
    }
    silent_ = false;
    hasPending_ = true;
    return DC_STATUS_SUCCESS;
}

int BleStream::read(void* data, std::size_t size, std::size_t* actual) {
    *actual = 0;
    std::vector<unsigned char> packet;
    if (hasPending_) {
        // The parked notification is taken by swap, leaving pending_ empty.
        packet.swap(pending_);
        hasPending_ = false;
    } else {
        try {
            // An empty notification is no data: the wrappers would spin on it.
            do {
                // The wait uses the timeout last set through set_timeout, capped by silenceMs_.
                if (!link_->read(packet, capped(timeoutMs_))) {
                    silent_ = true;
                    return DC_STATUS_TIMEOUT;
                }
            } while (packet.empty());
        } catch (const BleLink::Lost& e) {
            return lost(e);
        }
    }
    silent_ = false;
    // One notification per read, as the backends parse them.
    const std::size_t n = std::min(size, packet.size());
    std::memcpy(data, packet.data(), n);
    *actual = n;
    // An oversized notification still delivers its first size bytes with actual set, but returns
    // DC_STATUS_IO: a 24-byte packet into a 20-byte buffer copies 20 bytes and drops 4.
    if (packet.size() > size) {
        LDC_LOG("WARNING", "A notification of %zu bytes did not fit the library's %zu", packet.size(), size);
        return DC_STATUS_IO;
    }
    return DC_STATUS_SUCCESS;
}

int BleStream::write(const void* data, std::size_t size, std::size_t* actual) {
    *actual = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A maxWrite of zero is raised to one so the loop advances; with maxWrite 20, a 50-byte write
    // goes out as 20, 20 and 10 bytes.
    const std::size_t most = std::max<std::size_t>(1, link_->maxWrite());
    try {
        // actual stays zero unless every chunk went out; a loss part way returns through lost()
        // with nothing counted.
        for (std::size_t done = 0; done < size; done += most) link_->write(bytes + done, std::min(most, size - done));
    } catch (const BleLink::Lost& e) {
        return lost(e);
    }
    *actual = size;
    return DC_STATUS_SUCCESS;
}

int BleStream::ioctl(unsigned int request, void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    try {
        switch (request) {
            case DC_IOCTL_BLE_GET_NAME: {
                const std::string name = link_->name();
                // An empty name is unsupported. Otherwise the name is cut to size - 1 bytes so the
                // NUL fits: a 12-character name in an 8-byte buffer gives 7 characters and a NUL.
                if (name.empty()) return DC_STATUS_UNSUPPORTED;
                if (size == 0) return DC_STATUS_INVALIDARGS;
                const std::size_t n = std::min(size - 1, name.size());
                std::memcpy(bytes, name.data(), n);
                bytes[n] = 0;
                return DC_STATUS_SUCCESS;
            }
            case DC_IOCTL_BLE_GET_ACCESSCODE: {
                if (size != kAccessCodeSize) return DC_STATUS_INVALIDARGS;
                // storedCode is optional; when it is absent or returns anything but 16 bytes, the
                // request is answered as unsupported.
                const std::vector<unsigned char> code =
                    credentials_.storedCode ? credentials_.storedCode(address_) : std::vector<unsigned char>();
                if (code.size() != kAccessCodeSize) return DC_STATUS_UNSUPPORTED;  // pairs anew
                std::memcpy(bytes, code.data(), kAccessCodeSize);
                return DC_STATUS_SUCCESS;
            }
            case DC_IOCTL_BLE_SET_ACCESSCODE:
                if (size != kAccessCodeSize) return DC_STATUS_INVALIDARGS;
                // The code goes to storeCode when one is set; the call succeeds and is logged
                // either way.
                if (credentials_.storeCode) credentials_.storeCode(address_, std::vector<unsigned char>(bytes, bytes + size));
                LDC_LOG("INFO", "The computer at %s gave the agent its access code", address_.c_str());
                return DC_STATUS_SUCCESS;
            case DC_IOCTL_BLE_GET_PINCODE: {
                const std::string pin = credentials_.pin ? credentials_.pin(address_) : std::string();
                // With no PIN, the first such failure is kept in failure_ and the library gets
                // DC_STATUS_NOACCESS.
                if (pin.empty()) {
                    if (failure_.empty())
                        failure_ = "The computer at " + address_ + " asks for the PIN it shows on its screen";
                    return DC_STATUS_NOACCESS;
                }
                // The PIN must fit with its NUL: a 5-byte buffer takes at most 4 digits, and
                // pin.size() + 1 bytes are copied, terminator included.
                if (size == 0 || pin.size() >= size) return DC_STATUS_INVALIDARGS;
                std::memcpy(bytes, pin.c_str(), pin.size() + 1);
                return DC_STATUS_SUCCESS;
            }
            case DC_IOCTL_BLE_CHARACTERISTIC_READ: {
                // The buffer is a 16-byte UUID followed by the value, so it must be longer than
                // 16, and the value read must fill the rest exactly: size 20 expects 4 bytes.
                if (size <= kUuidSize) return DC_STATUS_INVALIDARGS;
                std::vector<unsigned char> value;
                if (!link_->readCharacteristic(uuidText(bytes), value)) return DC_STATUS_NOACCESS;
                if (value.size() != size - kUuidSize) return DC_STATUS_DATAFORMAT;
                std::memcpy(bytes + kUuidSize, value.data(), value.size());
                return DC_STATUS_SUCCESS;
            }
            case DC_IOCTL_BLE_CHARACTERISTIC_WRITE: {
                if (size <= kUuidSize) return DC_STATUS_INVALIDARGS;
                // The value to write is everything after the UUID in the buffer.
                const std::vector<unsigned char> value(bytes + kUuidSize, bytes + size);
                return link_->writeCharacteristic(uuidText(bytes), value) ? DC_STATUS_SUCCESS : DC_STATUS_NOACCESS;
            }
            default:
                return DC_STATUS_UNSUPPORTED;
        }
    } catch (const BleLink::Lost& e) {
        return lost(e);
    }
}
