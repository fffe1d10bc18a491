/*
 * Drives the dive computer library, loaded at run time through the `dcFunctions` table, to read
 * dives or a raw memory dump from one model on one connection. The constructor finds the model's
 * descriptor and makes a library context; `_get_all_dives` and `_dump` run `dowork`, which retries
 * `downloadOnce` after Bluetooth link drops. Each try opens the device, registers callbacks and
 * collects output through `event_cb` and `G_dive_cb` before closing. Status fields, the cancel
 * flag and the Bluetooth LE opener are shared by every instance. Static helpers load the library
 * briefly to list supported models, match Bluetooth names and report the library version.
 */
#include "computers/ComputerLibdc.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "computers/BleStream.h"
#include "computers/BluetoothNames.h"
#include "computers/Connection.h"
#include "foundation/SVException.h"

using libdc::errmsg;
using libdc::Generation;

namespace {

// A failed open or download (`step`), in the library's words; a stop the
// diver asked for (Ctrl-C, Cancel) is said as such. The log keeps the
// library's line.
[[noreturn]] void throwFailure(const char* step, int rc) {
    // A cancel is logged but rethrown under the short word "Cancelled", so callers can tell it
    // apart from a real failure; every other code goes out through LDC_THROW with the library's
    // text.
    if (rc == DC_STATUS_CANCELLED) {
        LDC_LOG("ERROR", "%s - Error code : %s", step, errmsg(rc));
        throw SVException("Cancelled");
    }
    LDC_THROW("ERROR", "%s - Error code : %s", step, errmsg(rc));
}

// Guards the status record of every ComputerLibdc.
std::mutex _m;

// Uppercase digits: the fingerprints written here are uppercase hex, and the nibble decoder in
// applyMark reads only digits and 'A'-'F'.
const char kHex[] = "0123456789ABCDEF";

// Two characters per byte, high nibble first: the byte 0xA7 becomes "A7". A null pointer adds
// nothing whatever `count` says.
void appendHex(std::string& out, const unsigned char* bytes, std::size_t count) {
    if (!bytes) return;
    for (std::size_t i = 0; i < count; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
}

// Compares the first `n` bytes of `a` with all of `b`, folding only ASCII 'A'-'Z', so the result
// does not depend on the locale; a length mismatch fails at once.
bool equalsNoCase(const char* a, std::size_t n, const std::string& b) {
    if (n != b.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// "Vendor Product" (vendor and product each ignoring ASCII case) or "Product".
bool matches(const std::string& name, const std::string& vendor, const std::string& product) {
    // The name must be longer than the vendor before its first `v` bytes are read. With vendor
    // "Ab" and product "Cd 2", "ab CD 2" passes the first test (vendor, one space, product) and
    // "cd 2" passes the second.
    const std::size_t v = vendor.size();
    if (name.size() > v && equalsNoCase(name.data(), v, vendor) && name[v] == ' ' &&
        equalsNoCase(name.data() + v + 1, name.size() - v - 1, product))
        return true;
    return equalsNoCase(name.data(), name.size(), product);
}

// Library getters may return null; this turns that into an empty string so string building below
// does not fault.
std::string text(const char* s) {
    return s ? std::string(s) : std::string();
}

// Maps the agent's log level to the library's; any level not listed, including an empty one, gives
// warnings.
dc_loglevel_t libraryLevel(const std::string& level) {
    if (level == "DEBUG") return DC_LOGLEVEL_DEBUG;
    if (level == "INFO") return DC_LOGLEVEL_INFO;
    if (level == "WARNING") return DC_LOGLEVEL_WARNING;
    if (level == "ERROR" || level == "CRITICAL") return DC_LOGLEVEL_ERROR;
    return DC_LOGLEVEL_WARNING;
}

// Port descriptions used for cable detection, chosen by the descriptor's family value; families
// not listed get none, so no cable is looked for them.
std::vector<std::string> portsOf(dc_family_t family) {
    switch (family) {
        case 0x10002:
        case 0x10003:
        case 0x10004:
            return {"Suunto USB Serial Port", "Prolific USB-to-Serial Comm Port"};
        case 0x30002:
            return {NO_PORT_NEEDED};
        case 0x40000:
        case 0x40001:
        case 0x40002:
            return {"2002 Design, Inc. USB Download Interface"};
        case 0x50000:
        case 0x50002:
            return {"Silicon Labs CP210x USB to UART Bridge", "CP210x USB to UART Bridge Controller",
                    "CP210x USB to UART Bridge"};
        case 0x50003:
            return {"ICON HD COM"};
        default:
            return {};
    }
}

// Unloads a library on every way out of a scope.
class LoadedLibrary {
public:
    // Takes the handle as given; the destructor closes it, also when a later step throws.
    explicit LoadedLibrary(platform::LibraryHandle handle) : handle_(handle) {}
    ~LoadedLibrary() { libdc::closeDLLLibrary(handle_); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    platform::LibraryHandle get() const { return handle_; }

private:
    platform::LibraryHandle handle_;
};

}  // namespace

// The cached model list; null until the first call to support(), then kept for the life of the
// process.
std::vector<ComputerSupport>* ComputerLibdc::support_list = nullptr;

namespace {

// Set by setBluetoothLE and read by every instance; while the opener is empty, openableTransports
// offers no Bluetooth LE.
BleLinkOpener g_bleOpener;
BleCredentials g_bleCredentials;

// The transports the bridge can open a device on with this library: the
// serial port, the library's own USB HID, USB and Bluetooth streams, and
// Bluetooth LE through a stream of ours when there is a way to the links.
unsigned int openableTransports(const libdc::libdivecomputer_t& f) {
    // The 0.6 generation opens devices by port name only, so serial is the whole answer there.
    if (f.generation == Generation::V06) return DC_TRANSPORT_SERIAL;
    unsigned int transports = DC_TRANSPORT_SERIAL;
    // Bluetooth LE needs both the library's custom stream entry and an opener from the agent,
    // since the library never opens BLE itself here.
    if (f.dc_custom_open && g_bleOpener) transports |= DC_TRANSPORT_BLE;
    // USB and USB HID count only when the library table holds every function of that set
    // (`complete()`).
    if (f.usbhid.complete()) transports |= DC_TRANSPORT_USBHID;
    if (f.usb.complete()) transports |= DC_TRANSPORT_USB;
    if (f.dc_bluetooth_str2addr && f.dc_bluetooth_open) transports |= DC_TRANSPORT_BLUETOOTH;
    return transports;
}

// What the library was built to reach, besides the serial port it always has.
unsigned int builtTransports(const libdc::libdivecomputer_t& f) {
    // Passing null asks for what the library was compiled for; without the function only serial is
    // assumed.
    return (f.dc_context_get_transports ? f.dc_context_get_transports(nullptr) : 0) | DC_TRANSPORT_SERIAL;
}

// What the library needs to have been built with for a transport.
const char* builtWith(unsigned int transport) {
    // Used only to word the error when an open returns DC_STATUS_UNSUPPORTED for a transport other
    // than serial.
    switch (transport) {
        case DC_TRANSPORT_USBHID: return "USB HID support (hidapi or libusb)";
        case DC_TRANSPORT_USB: return "USB support (libusb)";
        case DC_TRANSPORT_BLUETOOTH: return "Bluetooth support (BlueZ)";
        default: return "support for it";
    }
}

}  // namespace

// Device events, from inside the library: nothing may leave this function.
void event_cb(dc_device_t*, dc_event_type_t event, const void* data, void* userdata) {
    // The library calls this in the middle of its own C code, so an exception must not cross back
    // into it; the first one is kept in callbackFailure and later ones are dropped.
    auto* self = static_cast<ComputerLibdc*>(userdata);
    if (!self) return;
    try {
        self->handleEvent(event, data);
        // The serial number selects the computer's own mark; the library is told
        // before it reads the dives.
        if (event == DC_EVENT_DEVINFO && data)
            self->applyMark(
                self->useSerial(std::to_string(static_cast<const dc_event_devinfo_t*>(data)->serial)));
    } catch (...) {
        // Only the first failure is kept: it is the cause, and later ones usually follow from it.
        if (!self->callbackFailure) self->callbackFailure = std::current_exception();
    }
}

// One dive, from inside the library: a failure is kept and 0 stops the library.
int G_dive_cb(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
              unsigned int fsize, void* userdata) {
    // Once a failure is stored, every later dive is refused with 0, which makes the library end
    // its loop.
    auto* self = static_cast<ComputerLibdc*>(userdata);
    if (!self || self->callbackFailure) return 0;
    try {
        // dive_cb returns 1 to go on and 0 to stop at an already known dive.
        return self->dive_cb(data, size, fingerprint, fsize);
    } catch (...) {
        self->callbackFailure = std::current_exception();
        return 0;
    }
}

// The driver code must be "LDC " followed by a name that `matches` a descriptor's vendor and
// product, e.g. "LDC Ab Cd 2".
ComputerLibdc::ComputerLibdc(std::string driver, std::string port) {
    LDC_LOG("INFO", "Creating ComputerLibdc");
    LDC_LOG("DEBUG", "Opening LibDiveComputer");
    // Loaded before the try block, so release() below also closes the library when a later step
    // throws.
    dllHandle = libdc::openDLLLibrary();
    // The destructor does not run for a constructor that throws: give back what
    // was taken, the library included.
    try {
        libdc::fillDLLPointers(dllHandle, &dcFunctions);
        LDC_LOG("DEBUG", "Trying to load backend for the asked computer");
        if (driver.size() < 4 || driver.compare(0, 4, "LDC ") != 0)
            LDC_THROW("ERROR", "You are not asking for a LDC device");
        // search reports success also when nothing matched; the null descriptor check right after
        // tells that case apart.
        int rc = search(driver.substr(4));
        if (rc != DC_STATUS_SUCCESS) LDC_THROW("ERROR", "Error searching for device : %s", errmsg(rc));
        if (!dcDescriptor) LDC_THROW("ERROR", "No matching device found.");
        dc_context_t* context = nullptr;
        rc = dcFunctions.dc_context_new(&context);
        if (rc != DC_STATUS_SUCCESS) LDC_THROW("ERROR", "Error allocating context : %s", errmsg(rc));
        // Stored only after dc_context_new succeeded, so release() never frees a context that was
        // not made.
        dcContext = context;
        LDC_LOG("DEBUG", "Setting up logger for libdivecomputer");
        dcFunctions.dc_context_set_loglevel(dcContext, libraryLevel(Logger::getLogLevel()));
        // The library's log lines go through logger_proxy into the agent's log at the level chosen
        // above.
        dcFunctions.dc_context_set_logfunc(dcContext, libdc::logger_proxy, nullptr);
        LDC_LOG("INFO", "Using type %s on %s", driver.c_str(), port.c_str());
        portName = port;
    } catch (...) {
        release();
        throw;
    }
}

ComputerLibdc::~ComputerLibdc() {
    release();
}

void ComputerLibdc::release() {
    // Each pointer is freed only when both it and its free function exist: after a failed
    // fillDLLPointers the table may be partly empty.
    if (dcDescriptor && dcFunctions.dc_descriptor_free) dcFunctions.dc_descriptor_free(dcDescriptor);
    dcDescriptor = nullptr;
    if (dcContext && dcFunctions.dc_context_free) dcFunctions.dc_context_free(dcContext);
    dcContext = nullptr;
    if (dllHandle) libdc::closeDLLLibrary(dllHandle);
}

// Returns a copy taken under the lock, so a caller on another thread sees one consistent record.
ComputerStatus ComputerLibdc::get_status() {
    std::lock_guard<std::mutex> lock(_m);
    return status;
}

void ComputerLibdc::cancel() {
    // The flag is global: it stops whatever download is running in any instance, and the next
    // _get_all_dives or _dump sets it back to 0.
    libdc::g_cancel = 1;
}

void ComputerLibdc::setState(int state) {
    std::lock_guard<std::mutex> lock(_m);
    status.state = state;
}

// Walks every descriptor, keeps the first one whose vendor and product fit `name` and frees each
// other one as it goes.
int ComputerLibdc::search(std::string name) {
    const libdc::libdivecomputer_t& f = dcFunctions;
    dc_iterator_t* iterator = nullptr;
    int rc = f.dc_descriptor_iterator(&iterator);
    if (rc != DC_STATUS_SUCCESS) {
        LDC_LOG("WARNING", "Error creating the device descriptor iterator.");
        return rc;
    }
    dc_descriptor_t* found = nullptr;
    dc_descriptor_t* descriptor = nullptr;
    while ((rc = f.dc_iterator_next(iterator, &descriptor)) == DC_STATUS_SUCCESS) {
        if (descriptor && matches(name, text(f.dc_descriptor_get_vendor(descriptor)),
                                  text(f.dc_descriptor_get_product(descriptor)))) {
            found = descriptor;
            // Leaving the loop here keeps rc at DC_STATUS_SUCCESS; running out of descriptors ends
            // it with DC_STATUS_DONE, and both mean the search finished.
            break;
        }
        f.dc_descriptor_free(descriptor);
        descriptor = nullptr;
    }
    f.dc_iterator_free(iterator);
    if (rc == DC_STATUS_SUCCESS || rc == DC_STATUS_DONE) {
        // Any descriptor from an earlier search is freed and replaced, by null when nothing fit.
        if (dcDescriptor) f.dc_descriptor_free(dcDescriptor);
        dcDescriptor = found;
        return DC_STATUS_SUCCESS;
    }
    LDC_LOG("WARNING", "Error iterating the device descriptors.");
    return rc;
}

int ComputerLibdc::_get_all_dives(std::string& document) {
    // A cancel left over from an earlier download must not stop this one before it starts.
    libdc::g_cancel = 0;
    LDC_LOG("INFO", "Using backend on %s", portName.c_str());
    // State 1 while working and 2 when done, whether the work ended well or with an exception.
    setState(1);
    try {
        dowork(&document, nullptr);
    } catch (...) {
        LDC_LOG("INFO", "Caught Exception in _get_all_dives");
        setState(2);
        throw;
    }
    setState(2);
    return 0;
}

// Same frame as _get_all_dives, but dowork is given only the memory string.
int ComputerLibdc::_dump(std::string& memory) {
    libdc::g_cancel = 0;
    LDC_LOG("INFO", "Using backend on %s", portName.c_str());
    setState(1);
    try {
        dowork(nullptr, &memory);
    } catch (...) {
        LDC_LOG("INFO", "Caught Exception in _dump");
        setState(2);
        throw;
    }
    setState(2);
    return 0;
}

dc_iostream_t* ComputerLibdc::openStream(const Connection& connection) {
    const libdc::libdivecomputer_t& f = dcFunctions;
    const std::string kind = transportNames(connection.transport);
    // The model's own transports are checked first, so a model reached only over USB gives a clear
    // message on a Bluetooth address instead of a library error.
    const unsigned int model = f.dc_descriptor_get_transports(dcDescriptor);
    if (!(model & connection.transport))
        LDC_THROW("ERROR", "The %s is not reached over %s but over %s", text(f.dc_descriptor_get_product(dcDescriptor)).c_str(),
                  kind.c_str(), transportNames(model).c_str());
    // A BLE request with no opener gets its own message before the general "cannot open" one.
    if (connection.transport == DC_TRANSPORT_BLE && !(openableTransports(f) & DC_TRANSPORT_BLE))
        LDC_THROW("ERROR", "%s", "Bluetooth LE connections are not supported by this version of the agent");
    if (!(openableTransports(f) & connection.transport))
        LDC_THROW("ERROR", "This libdivecomputer cannot open %s connections", kind.c_str());
    dc_iostream_t* stream = nullptr;
    int rc;
    if (connection.transport == DC_TRANSPORT_SERIAL) {
        rc = f.dc_serial_open(&stream, dcContext, connection.port.c_str());
    } else if (connection.transport == DC_TRANSPORT_BLE) {
        // Shearwater computers connect with a random address.
        BleLinkHints hints;
        // The hint is derived from the descriptor's family value.
        hints.randomAddress = (static_cast<unsigned int>(f.dc_descriptor_get_type(dcDescriptor)) >> 16) == 0xA;
        std::unique_ptr<BleLink> link;
        try {
            // The agent's own exceptions pass unchanged; any other standard exception from the
            // opener is turned into an agent error with the same text.
            link = g_bleOpener(connection.address, hints);
        } catch (const SVException&) {
            throw;
        } catch (const std::exception& e) {
            LDC_THROW("ERROR", "%s", e.what());
        }
        // The stream object must live as long as the library stream, since the library calls back
        // into it through `bleStream.get()`; closeDevice releases it.
        bleStream = std::make_unique<BleStream>(std::move(link), connection.address, g_bleCredentials);
        // The silence limit comes from the link retry settings, in the unit that `silence.count()`
        // holds.
        bleStream->setSilence(static_cast<int>(linkRetry.silence.count()));
        const dc_custom_cbs_t callbacks = BleStream::callbacks();
        rc = f.dc_custom_open(&stream, dcContext, DC_TRANSPORT_BLE, &callbacks, bleStream.get());
        // On a failed open the library holds no stream, so the link object is dropped at once.
        if (rc != DC_STATUS_SUCCESS) bleStream.reset();
    } else if (connection.transport == DC_TRANSPORT_BLUETOOTH) {
        // Channel 0: the library looks the serial port service up.
        rc = f.dc_bluetooth_open(&stream, dcContext, f.dc_bluetooth_str2addr(connection.address.c_str()), 0);
    } else {
        // Both USB kinds share one shape of functions, picked by the transport.
        const libdc::libdivecomputer_t::UsbFunctions& usb =
            connection.transport == DC_TRANSPORT_USBHID ? f.usbhid : f.usb;
        dc_iterator_t* iterator = nullptr;
        rc = usb.iterator_new(&iterator, dcContext, dcDescriptor);
        dc_usb_device_t* chosen = nullptr;
        if (rc == DC_STATUS_SUCCESS) {
            dc_usb_device_t* device = nullptr;
            while (f.dc_iterator_next(iterator, &device) == DC_STATUS_SUCCESS) {
                // With no vendor or product id given, the first device listed is taken; with ids,
                // the first device with both ids equal. Every device not chosen is freed at once.
                const bool named = connection.vid || connection.pid;
                if (!chosen && (!named || (usb.get_vid(device) == connection.vid && usb.get_pid(device) == connection.pid)))
                    chosen = device;
                else
                    usb.free(device);
                device = nullptr;
            }
            f.dc_iterator_free(iterator);
            if (!chosen)
                LDC_THROW("ERROR", "No %s device of the %s is connected%s", kind.c_str(),
                          text(f.dc_descriptor_get_product(dcDescriptor)).c_str(),
                          connection.vid || connection.pid ? (" as " + connection.name()).c_str() : "");
            // The device record is freed right after open, whatever the open returned.
            rc = usb.open(&stream, dcContext, chosen);
            usb.free(chosen);
        }
    }
    // UNSUPPORTED on a non-serial transport means the library lacks that support, which gets a
    // message of its own.
    if (rc == DC_STATUS_UNSUPPORTED && connection.transport != DC_TRANSPORT_SERIAL)
        LDC_THROW("ERROR", "This libdivecomputer was built without %s, so it cannot open %s",
                  builtWith(connection.transport), connection.name().c_str());
    if (rc != DC_STATUS_SUCCESS) {
        LDC_LOG("WARNING", "Error opening device.");
        LDC_THROW("ERROR", "Error opening device - Error code : %s", errmsg(rc));
    }
    return stream;
}

void ComputerLibdc::openDevice() {
    const libdc::libdivecomputer_t& f = dcFunctions;
    // Parses the connection again here, as dowork does; the port name decides the transport.
    const Connection connection = parseConnection(portName);
    dc_device_t* device = nullptr;
    int rc;
    // The 0.6 generation has no streams: it takes the port name and can reach serial ports only.
    if (f.generation == Generation::V06) {
        if (connection.transport != DC_TRANSPORT_SERIAL)
            LDC_THROW("ERROR", "libdivecomputer %s reaches computers through a serial port only, not %s",
                      f.version.c_str(), connection.name().c_str());
        rc = f.dc_device_open(&device, dcContext, dcDescriptor, portName.c_str());
    } else {
        // From 0.7 on the library no longer opens the port itself: the device is
        // opened on a stream that is closed after the device.
        dcStream = openStream(connection);
        // dcStream is set before this open, so closeDevice can close it whether or not the device
        // opened.
        rc = f.dc_device_open_stream(&device, dcContext, dcDescriptor, dcStream);
        if (rc != DC_STATUS_SUCCESS) {
            LinkDrop drop;
            // The drop and the stream's failure text are read before closeDevice, since
            // closeDevice destroys the BLE stream that holds them.
            const bool dropped = linkDropped(rc, drop);
            const std::string why = bleStream ? bleStream->failure() : std::string();
            closeDevice();
            // The link went while the computer was being opened: a drop like any other.
            if (dropped && connection.transport == DC_TRANSPORT_BLE) throw drop;
            if (!why.empty()) LDC_THROW("ERROR", "Error opening device - %s", why.c_str());
        }
    }
    // In the stream path this block is reached only when the open failed with no drop and no
    // stream failure text, and then with the library's code.
    if (rc != DC_STATUS_SUCCESS) {
        LDC_LOG("WARNING", "Error opening device.");
        throwFailure("Error opening device", rc);
    }
    // Set only on success, so dcDevice is never a half opened device.
    dcDevice = device;
}

void ComputerLibdc::closeDevice() {
    const libdc::libdivecomputer_t& f = dcFunctions;
    // The device is closed before its stream, and each pointer is cleared before the result is
    // checked, so a second call does nothing.
    if (dcDevice) {
        LDC_LOG("INFO", "Closing the device.");
        const int rc = f.dc_device_close(dcDevice);
        dcDevice = nullptr;
        if (rc != DC_STATUS_SUCCESS) LDC_LOG("WARNING", "Error closing the device. %s", errmsg(rc));
    }
    if (dcStream) {
        const int rc = f.dc_iostream_close(dcStream);
        dcStream = nullptr;
        if (rc != DC_STATUS_SUCCESS) LDC_LOG("WARNING", "Error closing the serial port. %s", errmsg(rc));
    }
    // The link ends with its stream, also after a failure.
    bleStream.reset();
}

// Exactly one of `dives` and `dump` is expected; the dive state below is reset only for a dive
// download, once per call and not per try.
void ComputerLibdc::dowork(std::string* dives, std::string* dump) {
    const libdc::libdivecomputer_t& f = dcFunctions;
    LDC_LOG("INFO", "Starting dowork");
    LDC_LOG("INFO", "Opening the device (%s %s, %s).\n",
            text(f.dc_descriptor_get_vendor(dcDescriptor)).c_str(),
            text(f.dc_descriptor_get_product(dcDescriptor)).c_str(),
            portName.empty() ? "null" : portName.c_str());
    const Connection connection = parseConnection(portName);
    // Stored for linkDropped, linkFailureText and downloadOnce, which read them during every try.
    linkTransport = connection.transport;
    linkAddress = connection.address;
    if (dives) {
        diveNumber = 0;
        newest = DiveMark();
        received.clear();
        documentBegun = false;
    }
    // A negative retry count means no retries. The loop makes at most tries + 1 attempts: with 2
    // retries it tries 0, 1 and 2, then gives up.
    const int tries = std::max(0, linkRetry.retries);
    {
        std::lock_guard<std::mutex> lock(_m);
        status.reconnect = 0;
        status.reconnect_tries = tries;
        status.reconnecting = false;
    }
    // A try that never made the link does not replace this, so the final message names the phase
    // where the link was last really lost.
    LinkDrop last;  // the last drop of a try that had the link
    for (int reconnect = 0;; ++reconnect) {
        try {
            downloadOnce(dives, dump, reconnect);
            break;
        } catch (const LinkDrop& drop) {
            if (!drop.notMade) last = drop;
            LDC_LOG("WARNING", "The link %s while %s",
                    drop.notMade  ? "could not be made"
                    : drop.silent ? "went silent"
                                  : "was lost",
                    drop.phase.c_str());
            // Out of tries or cancelled: the reconnect status is cleared before the error leaves.
            if (reconnect >= tries || libdc::g_cancel) {
                setReconnect(reconnect, false);
                if (libdc::g_cancel) throwFailure("Error downloading the dives", DC_STATUS_CANCELLED);
                LDC_THROW("ERROR", "%s", linkFailureText(last, reconnect).c_str());
            }
        }
        setReconnect(reconnect + 1, true);
        LDC_LOG("INFO", "%s", reconnectText(reconnect + 1, tries).c_str());
        // The pause is cut short by a cancel, which ends the download as cancelled.
        if (!pauseBeforeReconnect(reconnect + 1)) {
            setReconnect(reconnect + 1, false);
            throwFailure("Error downloading the dives", DC_STATUS_CANCELLED);
        }
    }
    // Closes the document opened once by downloadOnce, after the last try that succeeded.
    if (dives) *dives += "</REPGROUP></profile>";
}

void ComputerLibdc::downloadOnce(std::string* dives, std::string* dump, int reconnect) {
    const libdc::libdivecomputer_t& f = dcFunctions;
    // Per-try state is reset: a failure or dive count from an earlier try must not affect this
    // one.
    callbackFailure = nullptr;
    phase = Phase::Connecting;
    tryDives = 0;
    tryBytesIn = false;
    try {
        openDevice();
    } catch (const SVException& e) {
        // Not there again yet (out of range, switched off): this reconnect failed.
        if (reconnect == 0 || (linkTransport != DC_TRANSPORT_BLE && linkTransport != DC_TRANSPORT_BLUETOOTH))
            throw;
        LDC_LOG("WARNING", "Reconnecting failed: %s", e.what());
        LinkDrop drop;
        drop.notMade = true;
        drop.phase = phaseText();
        throw drop;
    }
    // The device is back, so the status stops saying that a reconnect is under way.
    setReconnect(reconnect, false);
    phase = dump ? Phase::Memory : Phase::DiveList;
    try {
        LDC_LOG("INFO", "Registering the event handler.");
        // Only these events are asked for; handleEvent logs anything else as unsupported.
        const unsigned int mask =
            DC_EVENT_WAITING | DC_EVENT_PROGRESS | DC_EVENT_DEVINFO | DC_EVENT_CLOCK | DC_EVENT_VENDOR;
        if (f.dc_device_set_events(dcDevice, mask, event_cb, this) != DC_STATUS_SUCCESS) {
            LDC_LOG("DEBUG", "Error registering the event handler.");
            closeDevice();
            LDC_THROW("ERROR", "Error registering the event handler ");
        }
        LDC_LOG("INFO", "Registering the cancellation handler.");
        // The cancel handler lets the library see the global cancel flag during long reads.
        if (f.dc_device_set_cancel(dcDevice, libdc::cancel_cb, nullptr) != DC_STATUS_SUCCESS) {
            LDC_LOG("INFO", "Error registering the cancellation handler.");
            closeDevice();
            LDC_THROW("ERROR", "Error registering the cancellation handler ");
        }

        if (dump) {
            dc_buffer_t* buffer = f.dc_buffer_new(0);
            LDC_LOG("INFO", "Downloading the memory dump.");
            // A failed buffer allocation is handled like the library's own out-of-memory status.
            const int rc = buffer ? f.dc_device_dump(dcDevice, buffer) : DC_STATUS_NOMEMORY;
            // A callback failure is checked before rc, so its own exception reaches the caller
            // instead of the library's status code.
            if (callbackFailure) {
                f.dc_buffer_free(buffer);
                closeDevice();
                std::rethrow_exception(callbackFailure);
            }
            if (rc != DC_STATUS_SUCCESS) {
                LDC_LOG("INFO", "Error downloading the memory dump");
                f.dc_buffer_free(buffer);
                LinkDrop drop;
                const bool dropped = linkDropped(rc, drop);
                closeDevice();
                if (dropped) throw drop;
                LDC_THROW("ERROR", "Error downloading the memory dump");
            }
            const unsigned char* bytes = f.dc_buffer_get_data(buffer);
            const std::size_t size = bytes ? f.dc_buffer_get_size(buffer) : 0;
            // The dump is replaced, not appended, as uppercase hex: two characters per byte.
            dump->clear();
            dump->reserve(size * 2);
            appendHex(*dump, bytes, size);
            f.dc_buffer_free(buffer);
        }

        if (dives) {
            // Once, when the computer was first opened; a try after a reconnect goes on with it.
            if (!documentBegun) {
                *dives += "<profile udcf='1'><device><model>";
                *dives += "</model></device><REPGROUP>";
                documentBegun = true;
            }
            // Points dive_cb at the document only while the library is in its dive loop.
            xmlOutput = dives;
            // A new device knows no mark yet.
            appliedFingerprint.clear();
            // Gives the device the mark useSerial returns for an empty serial; a DEVINFO event
            // later applies the mark for the real serial.
            applyMark(useSerial(""));
            LDC_LOG("INFO", "Downloading the dives.");
            const int rc = f.dc_device_foreach(dcDevice, G_dive_cb, this);
            xmlOutput = nullptr;
            if (callbackFailure) {
                LDC_LOG("DEBUG", "Error downloading the dives.");
                closeDevice();
                std::rethrow_exception(callbackFailure);
            }
            if (rc != DC_STATUS_SUCCESS) {
                LDC_LOG("DEBUG", "Error downloading the dives.");
                LinkDrop drop;
                const bool dropped = linkDropped(rc, drop);
                const std::string why = bleStream ? bleStream->failure() : std::string();
                closeDevice();
                if (dropped) throw drop;
                if (!why.empty()) LDC_THROW("ERROR", "Error downloading the dives - %s", why.c_str());
                throwFailure("Error downloading the dives", rc);
            }
        }
    } catch (...) {
        // Every exit, normal or not, leaves the document pointer cleared and the device closed.
        xmlOutput = nullptr;
        closeDevice();
        throw;
    }
    closeDevice();
}

bool ComputerLibdc::linkDropped(int rc, LinkDrop& drop) const {
    // A cancel is never taken as a drop, so it is never retried.
    if (rc == DC_STATUS_CANCELLED || libdc::g_cancel) return false;
    drop.phase = phaseText();
    if (linkTransport == DC_TRANSPORT_BLE && bleStream) {
        // BlueZ told the loss; or the computer stopped answering while BlueZ
        // still holds the link (a long supervision timeout): a drop as well.
        drop.silent = !bleStream->lostLink();
        return bleStream->lostLink() || bleStream->silent();
    }
    // The library's own Bluetooth stream tells no more than its status.
    if (linkTransport == DC_TRANSPORT_BLUETOOTH && (rc == DC_STATUS_IO || rc == DC_STATUS_TIMEOUT)) {
        drop.silent = rc == DC_STATUS_TIMEOUT;
        return true;
    }
    return false;
}

std::string ComputerLibdc::phaseText() const {
    switch (phase) {
        case Phase::Connecting:
            return "connecting";
        case Phase::DiveList:
            return "reading the dive list";
        case Phase::Memory:
            return "reading its memory";
        case Phase::Dives:
            break;
    }
    // Every byte came and the last dive was handed: the backend was ending.
    if (tryBytesIn && tryDives > 0) return "ending the download";
    // For example, after two dives in this try the text is "reading dive 3".
    return "reading dive " + std::to_string(tryDives + 1);
}

std::string ComputerLibdc::linkFailureText(const LinkDrop& drop, int reconnects) const {
    const libdc::libdivecomputer_t& f = dcFunctions;
    std::string computer = text(f.dc_descriptor_get_vendor(dcDescriptor));
    const std::string product = text(f.dc_descriptor_get_product(dcDescriptor));
    // The vendor is left out, with its space, when it is empty.
    computer += (computer.empty() ? "" : " ") + product;
    std::string message = std::string("The ") +
                          (linkTransport == DC_TRANSPORT_BLE ? "Bluetooth LE" : "Bluetooth") + " link to " +
                          computer + " (" + linkAddress + ") " + (drop.silent ? "went silent" : "was lost") +
                          " while " + drop.phase + ".";
    // For example 1 gives " 1 try to reconnect failed." and 3 gives " 3 tries to reconnect
    // failed."
    if (reconnects > 0)
        message += " " + std::to_string(reconnects) + (reconnects == 1 ? " try" : " tries") +
                   " to reconnect failed.";
    return message + " Bring the computer closer and keep it in upload mode, then try again.";
}

bool ComputerLibdc::pauseBeforeReconnect(int n) {
    auto wait = linkRetry.pause;
    // The pause doubles for each reconnect after the first until it reaches a minute: a pause of 2
    // s gives 2, 4 and 8 s for reconnects 1, 2 and 3.
    for (int i = 1; i < n && wait < std::chrono::minutes(1); ++i) wait *= 2;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!libdc::g_cancel) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        // Sleeps in slices of at most 20 ms so a cancel ends the wait quickly; returns false only
        // when cancelled.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    return false;
}

void ComputerLibdc::setReconnect(int n, bool under_way) {
    std::lock_guard<std::mutex> lock(_m);
    status.reconnect = n;
    status.reconnecting = under_way;
}

int ComputerLibdc::dive_cb(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
                           unsigned int fsize) {
    try {
        // A null fingerprint is treated as an empty one whatever size the library gave.
        if (!fingerprint) fsize = 0;
        std::string print;
        appendHex(print, fingerprint, fsize);
        // Also for a library that could not take the mark: newest first, so
        // this dive and all after it left the agent before.
        if (!sinceMark().fingerprint.empty() && print == sinceMark().fingerprint) {
            LDC_LOG("INFO", "Dive with fingerprint %s was uploaded before: no more dives", print.c_str());
            return 0;
        }
        ++tryDives;
        phase = Phase::Dives;
        // A try after a reconnect hands again the dives that came before the drop.
        const std::string key =
            print.empty() ? "bytes " + std::string(reinterpret_cast<const char*>(data), data ? size : 0)
                          : print;
        // `received` outlives the tries of one download, so a dive handed again after a reconnect
        // is counted in tryDives but written only once.
        if (!received.insert(key).second) {
            LDC_LOG("INFO", "Dive %u of this try came before the link dropped: kept once", tryDives);
            return 1;
        }
        // diveNumber counts distinct dives over all tries and is what the status shows.
        ++diveNumber;
        LDC_LOG("INFO", "Dive: number=%u, size=%u", diveNumber, size);
        for (unsigned int i = 0; i < fsize; ++i)
            LDC_LOG("INFO", "fingerprint byte %d :%02X", static_cast<int>(i), fingerprint[i]);
        {
            std::lock_guard<std::mutex> lock(_m);
            status.current_dive = static_cast<std::int32_t>(diveNumber);
        }
        // xmlOutput is set only inside a dive download; the throw is caught by G_dive_cb and stops
        // the library.
        if (!xmlOutput) throw SVException("No document to write the dive to");
        std::string& out = *xmlOutput;
        out += "<DIVE><PROGRAM><fingerprint>";
        out += print;
        out += "</fingerprint></PROGRAM>";
        LDC_LOG("INFO", "Parsing the data");
        // Cleared before doparse, so the mark below takes the time of this dive, not the one
        // before.
        diveWhen.clear();
        doparse(data, size);
        // The library hands the newest dive first.
        if (newest.empty() && !print.empty()) newest = DiveMark{diveWhen, print};
        LDC_LOG("INFO", "Done with parsing the data");
        out += "</DIVE>";
        return 1;
    } catch (const std::exception& e) {
        LDC_LOG("WARNING", "Caught Exception : %s", e.what());
        throw;
    }
}

void ComputerLibdc::applyMark(const DiveMark& mark) {
    const libdc::libdivecomputer_t& f = dcFunctions;
    // Nothing to do without a device, without the library function, or when this mark is already
    // set on this device.
    if (!dcDevice || !f.dc_device_set_fingerprint || mark.fingerprint == appliedFingerprint) return;
    std::vector<unsigned char> bytes;
    const auto nibble = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10;
    };
    // Each pair of hex characters makes one byte, e.g. "A7" gives 0xA7; a last unpaired character
    // is skipped, and an empty mark clears the library's mark with a null pointer.
    for (std::size_t i = 0; i + 1 < mark.fingerprint.size(); i += 2)
        bytes.push_back(
            static_cast<unsigned char>(nibble(mark.fingerprint[i]) * 16 + nibble(mark.fingerprint[i + 1])));
    LDC_LOG("INFO", "Downloading the dives after fingerprint '%s'", mark.fingerprint.c_str());
    const dc_status_t rc = f.dc_device_set_fingerprint(dcDevice, bytes.empty() ? nullptr : bytes.data(),
                                                       static_cast<unsigned int>(bytes.size()));
    // Recorded even when the library refuses it, so the refusal is logged once; dive_cb still
    // stops at the mark by comparing fingerprints.
    appliedFingerprint = mark.fingerprint;
    if (rc != DC_STATUS_SUCCESS)
        LDC_LOG("INFO", "The library did not take the fingerprint (%s): the dives are compared one by one",
                errmsg(rc));
}

void ComputerLibdc::handleEvent(dc_event_type_t event, const void* data) {
    // One event at a time under the lock, so that a status poll sees either the
    // state before the event or the state after it.
    std::lock_guard<std::mutex> lock(_m);
    LDC_LOG("DEBUG", "Received event of type '%d'", event);
    // These event kinds carry a record; one that comes without data is logged and not read.
    const bool needsData = event == DC_EVENT_PROGRESS || event == DC_EVENT_DEVINFO ||
                           event == DC_EVENT_CLOCK || event == DC_EVENT_VENDOR;
    if (needsData && !data) {
        LDC_LOG("WARNING", "Event of type '%d' without its data", event);
    } else if (event == DC_EVENT_WAITING) {
        LDC_LOG("DEBUG", "Event: waiting for user action");
    } else if (event == DC_EVENT_PROGRESS) {
        const auto* progress = static_cast<const dc_event_progress_t*>(data);
        // Backends tell the progress once they know what to read: the list is in.
        if (phase == Phase::DiveList) phase = Phase::Dives;
        // For example 150 of 100 sets tryBytesIn and stores 100, not 150.
        tryBytesIn = progress->maximum != 0 && progress->current >= progress->maximum;
        if (progress->maximum != 0) {
            const double percent = progress->current * 100.0 / progress->maximum;
            LDC_LOG("DEBUG", "Event: progress %3.2f%% (%u/%u)", percent, progress->current,
                    progress->maximum);
            // A device that counts past its own maximum must not push the gauge
            // past full (nor overflow the conversion).
            status.progress = static_cast<std::int32_t>(std::min(percent, 100.0));
        } else {
            // A maximum of zero leaves the stored progress as it was.
            LDC_LOG("WARNING", "Event: progress negative or zero !");
        }
    } else if (event == DC_EVENT_DEVINFO) {
        const auto* info = static_cast<const dc_event_devinfo_t*>(data);
        LDC_LOG("INFO", "Event: model=%u (0x%08x), firmware=%u (0x%08x), serial=%u (0x%08x)", info->model,
                info->model, info->firmware, info->firmware, info->serial, info->serial);
    } else if (event == DC_EVENT_CLOCK) {
        const auto* clock = static_cast<const dc_event_clock_t*>(data);
        LDC_LOG("DEBUG", "Event: systime=%lld, devtime=%u", clock->systime, clock->devtime);
    } else if (event == DC_EVENT_VENDOR) {
        const auto* vendor = static_cast<const dc_event_vendor_t*>(data);
        LDC_LOG("DEBUG", "Event: vendor=");
        // The vendor bytes are logged one per line, and only when the pointer is set.
        if (vendor->data)
            for (unsigned int i = 0; i < vendor->size; ++i) LDC_LOG("DEBUG", "%02X", vendor->data[i]);
    } else {
        LDC_LOG("WARNING", "unsupported kind of event received '%d'", event);
    }
    LDC_LOG("DEBUG", "End of event handling");
}

// Both values are global and serve every later open and the transport checks of all instances.
void ComputerLibdc::setBluetoothLE(BleLinkOpener opener, BleCredentials credentials) {
    g_bleOpener = std::move(opener);
    g_bleCredentials = std::move(credentials);
}

std::vector<ComputerSupport>* ComputerLibdc::support() {
    // The lock lets only one thread build the list; the others wait and then get the cached one.
    static std::mutex building;
    std::lock_guard<std::mutex> guard(building);
    if (support_list) return support_list;
    LDC_LOG("DEBUG", "Opening LibDiveComputer");
    // The library is loaded only for this pass and closed when the function returns or throws.
    LoadedLibrary library(libdc::openDLLLibrary());
    libdc::libdivecomputer_t f;
    libdc::fillDLLPointers(library.get(), &f);
    support_list = new std::vector<ComputerSupport>();
    // What the library was built to reach, besides the serial port it always
    // has; Bluetooth LE is never the library's own stream but ours.
    const unsigned int built = builtTransports(f);
    dc_iterator_t* iterator = nullptr;
    if (f.dc_descriptor_iterator(&iterator) != DC_STATUS_SUCCESS)
        LDC_THROW("ERROR", "Error creating the device descriptor iterator.");
    dc_descriptor_t* descriptor = nullptr;
    int rc;
    std::map<unsigned int, int> unreachable;  // models left out, by their transports
    while ((rc = f.dc_iterator_next(iterator, &descriptor)) == DC_STATUS_SUCCESS) {
        if (!descriptor) continue;
        ComputerSupport entry;
        entry.make = text(f.dc_descriptor_get_vendor(descriptor));
        entry.model = text(f.dc_descriptor_get_product(descriptor));
        entry.driver = "LDC " + entry.label();
        // The descriptor's family value selects the port descriptions for cable detection.
        entry.ports = portsOf(f.dc_descriptor_get_type(descriptor));
        // 0.6 reaches every model through its port name, as a serial port.
        const unsigned int model =
            f.dc_descriptor_get_transports ? f.dc_descriptor_get_transports(descriptor) : DC_TRANSPORT_SERIAL;
        // A model keeps only transports the library was built for, or BLE, that can also be opened
        // here: a model with USB HID and BLE, in a library built without USB HID and with an
        // opener set, keeps BLE only.
        entry.transports = model & (built | DC_TRANSPORT_BLE) & openableTransports(f);
        f.dc_descriptor_free(descriptor);
        descriptor = nullptr;
        // A model the agent cannot reach would only fail once chosen.
        if (!entry.transports) {
            // Models left out are counted by their full transport set, giving one log line per
            // set.
            ++unreachable[model];
            continue;
        }
        support_list->push_back(std::move(entry));
    }
    for (const auto& [transports, count] : unreachable)
        LDC_LOG("INFO", "%d models left out: they are reached over %s, which this libdivecomputer (%s) or the agent "
                "cannot use", count, transportNames(transports).c_str(), transportNames(built).c_str());
    // The loop ends on any status other than success; DONE is its normal end, anything else an
    // error.
    if (rc != DC_STATUS_SUCCESS && rc != DC_STATUS_DONE) {
        f.dc_iterator_free(iterator);
        LDC_THROW("ERROR", "Error iterating the device descriptors.");
    }
    f.dc_iterator_free(iterator);
    LDC_LOG("DEBUG", "Closing LibDiveComputer");
    return support_list;
}

namespace {

// An empty start never matches, so an empty product cannot make every name rank 1.
bool startsNoCase(const std::string& name, const std::string& start) {
    return !start.empty() && name.size() >= start.size() && equalsNoCase(name.data(), start.size(), start);
}

// 0: the name is the model's product (alone or after the vendor); 1: it starts
// with it; 2: it carries the model's number; 3: it only fits the family.
int closeness(const std::string& name, const std::string& vendor, const std::string& product,
              unsigned int family, unsigned int model) {
    // For example, with product "Cd 2", the name "Cd 2" ranks 0, "Cd 2 Pro" ranks 1, and a name
    // fitting only the family ranks 3.
    const std::string label = vendor + " " + product;
    if (!product.empty() &&
        (equalsNoCase(name.data(), name.size(), product) || equalsNoCase(name.data(), name.size(), label)))
        return 0;
    if (startsNoCase(name, product) || startsNoCase(name, label)) return 1;
    if (bluetoothNameCarriesModel(family, model, name)) return 2;
    return 3;
}

}  // namespace

std::vector<ComputerLibdc::BluetoothMatch> ComputerLibdc::bluetoothModels(const std::string& name) {
    LoadedLibrary library(libdc::openDLLLibrary());
    libdc::libdivecomputer_t f;
    libdc::fillDLLPointers(library.get(), &f);
    // Only the two Bluetooth transports are looked at, and only those the library was built for
    // (BLE always) that can also be opened.
    const unsigned int offered = (builtTransports(f) | DC_TRANSPORT_BLE) & openableTransports(f) &
                                 (DC_TRANSPORT_BLUETOOTH | DC_TRANSPORT_BLE);
    // Without a name there is nothing to tell; the library would let a family
    // without names take any device.
    if (!offered || name.empty()) return {};
    dc_iterator_t* iterator = nullptr;
    if (f.dc_descriptor_iterator(&iterator) != DC_STATUS_SUCCESS)
        LDC_THROW("ERROR", "Error creating the device descriptor iterator.");
    std::vector<std::pair<int, BluetoothMatch>> found;
    dc_descriptor_t* descriptor = nullptr;
    int rc;
    while ((rc = f.dc_iterator_next(iterator, &descriptor)) == DC_STATUS_SUCCESS) {
        if (!descriptor) continue;
        const unsigned int family = f.dc_descriptor_get_type(descriptor);
        const unsigned int model = f.dc_descriptor_get_model(descriptor);
        const unsigned int candidates = f.dc_descriptor_get_transports(descriptor) & offered;
        BluetoothMatch match;
        for (const unsigned int transport : {DC_TRANSPORT_BLUETOOTH, DC_TRANSPORT_BLE}) {
            if (!(candidates & transport)) continue;
            // The library's own name filter is used when it has one; otherwise the agent's rules
            // decide, per transport.
            const bool fits = f.dc_descriptor_filter
                                  ? f.dc_descriptor_filter(descriptor, transport, name.c_str()) != 0
                                  : bluetoothNameMatches(family, model, transport, name);
            if (fits) match.transports |= transport;
        }
        if (match.transports) {
            const std::string vendor = text(f.dc_descriptor_get_vendor(descriptor));
            const std::string product = text(f.dc_descriptor_get_product(descriptor));
            // The label and driver code take the same "Vendor Product" form as support() and the
            // constructor expect.
            match.label = vendor + " " + product;
            match.driver = "LDC " + match.label;
            const int rank = closeness(name, vendor, product, family, model);
            match.named = rank < 3;
            found.emplace_back(rank, std::move(match));
        }
        f.dc_descriptor_free(descriptor);
        descriptor = nullptr;
    }
    f.dc_iterator_free(iterator);
    // The loop has no early exit, so a normal end is DONE; anything else is an error.
    if (rc != DC_STATUS_DONE) LDC_THROW("ERROR", "Error iterating the device descriptors.");
    // Stable sort: models with the same closeness stay in the library's order.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<BluetoothMatch> models;
    for (auto& entry : found) models.push_back(std::move(entry.second));
    LDC_LOG("DEBUG", "The Bluetooth name '%s' fits %zu models (%s)", name.c_str(), models.size(),
            f.dc_descriptor_filter ? "by the library's rules" : "by the agent's copy of the library's rules");
    return models;
}

ComputerLibdc::LibraryInfo ComputerLibdc::libraryInfo() {
    LibraryInfo info;
    libdc::libdivecomputer_t f;
    try {
        // The library is closed when this inner scope ends, before the result is returned.
        LoadedLibrary library(libdc::openDLLLibrary());
        try {
            libdc::fillDLLPointers(library.get(), &f);
        } catch (...) {
            // The version is kept even when filling the table fails, so the message can go with
            // the version as far as it was read.
            info.version = f.version;
            throw;
        }
        // Loaded counts only once the whole function table was filled.
        info.loaded = true;
        info.version = f.version;
        info.generation = libdc::generationName(f.generation);
    } catch (const std::exception& e) {
        info.message = e.what();
    }
    return info;
}
