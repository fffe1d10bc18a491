#pragma once

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "computers/libdc_loader.h"
#include "platform/BleLink.h"

class BleStream;

// The driver that downloads dives through libdivecomputer, loaded at run time.
// Each object loads and binds its own copy of the library and keeps it until it
// is destroyed.
class ComputerLibdc : public Computer {
public:
    // driver: "LDC " + vendor + " " + product (or "LDC " + product); port: the
    // serial port's path, handed to the library as it is.
    ComputerLibdc(std::string driver, std::string port);

    int _get_all_dives(std::string& document) override;
    int _dump(std::string& memory) override;
    ~ComputerLibdc() override;
    ComputerStatus get_status() override;
    void cancel() override;

    // The computers the library knows, in its own order; built once per process.
    static std::vector<ComputerSupport>* support();

    // How Bluetooth LE computers are reached: the link to one, and what its
    // pairing needs. Without an opener no model is offered over Bluetooth LE.
    // Set before the first support() or download.
    static void setBluetoothLE(BleLinkOpener opener, BleCredentials credentials);

    // Whether the library can be loaded and driven, for callers that must decide
    // before building a list or a driver. Loads and unloads the library.
    struct LibraryInfo {
        bool loaded = false;
        std::string version;     // what the library reports, when it was reached
        std::string generation;  // "0.6", "0.7/0.8" or "0.9" when loaded
        std::string message;     // the loader's error text when not loaded
    };
    static LibraryInfo libraryInfo();

    // A model a Bluetooth device may be, from the name it advertises.
    struct BluetoothMatch {
        std::string driver;           // "LDC " + label, as in support()
        std::string label;            // vendor and product
        unsigned int transports = 0;  // TRANSPORT_BLUETOOTH and/or TRANSPORT_BLE: what the name fits over
        bool named = false;           // the name is the model's own: its product, or the number it carries
    };
    // The models a device of that name may be, over the transports the model has
    // and the agent can open: the library's dc_descriptor_filter decides where it
    // exports one (0.9), libdivecomputer's name rules as the agent has them
    // otherwise. A name fits a whole family ("Perdix 2" every Shearwater), so the
    // models it names come first (its product exactly, then a product it starts
    // with, then the model number it carries), each group in the library's order.
    // Loads and unloads the library; throws SVException when it cannot.
    static std::vector<BluetoothMatch> bluetoothModels(const std::string& name);

    // Finds the descriptor for "vendor product" or "product"; library status.
    int search(std::string name);
    // Opens the device and downloads the dump and/or the dives; throws on failure.
    void dowork(std::string* dives, std::string* dump);
    // One dive from the library; appends its DIVE element.
    int dive_cb(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
                unsigned int fsize);
    // Appends the content of one DIVE element; 0, or the status when no parser could be made.
    int doparse(const unsigned char* data, unsigned int size);

private:
    friend void event_cb(dc_device_t* device, dc_event_type_t event, const void* data, void* userdata);
    friend int G_dive_cb(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
                         unsigned int fsize, void* userdata);

    // A link that dropped or went silent in one try of a download: the try is
    // over, and a reconnect may go on with it. Caught inside dowork only.
    struct LinkDrop {
        bool silent = false;   // it went silent (else it was lost)
        bool notMade = false;  // a reconnect could not make the link again
        std::string phase;     // "connecting", "reading the dive list", "reading dive 2"...
    };
    enum class Phase { Connecting, DiveList, Dives, Memory };

    // One try: opens the device, downloads, closes it. Throws LinkDrop for a
    // link that dropped over Bluetooth, SVException for any other failure.
    void downloadOnce(std::string* dives, std::string* dump, int reconnect);
    // The link failure of the try (lost, silent), or none.
    bool linkDropped(int status, LinkDrop& drop) const;
    std::string phaseText() const;
    // What the diver is told when the link dropped and every reconnect failed.
    std::string linkFailureText(const LinkDrop& drop, int reconnects) const;
    // Waits before reconnect `n`; false when the download was cancelled meanwhile.
    bool pauseBeforeReconnect(int n);
    void setReconnect(int n, bool under_way);

    void handleEvent(dc_event_type_t event, const void* data);
    // Hands the mark to go on from to the library (none clears it).
    void applyMark(const DiveMark& mark);
    void setState(int state);
    void openDevice();
    // The stream the device is opened on (0.7 on): the serial port, or the
    // library's USB HID, USB or Bluetooth stream. Throws with what is missing.
    dc_iostream_t* openStream(const struct Connection& connection);
    void closeDevice();
    void release();

    std::string portName;
    dc_context_t* dcContext = nullptr;
    dc_descriptor_t* dcDescriptor = nullptr;
    ComputerStatus status{-1, -1, 0, 0};  // guarded by the module lock
    platform::LibraryHandle dllHandle = nullptr;
    libdc::libdivecomputer_t dcFunctions;
    unsigned int diveNumber = 0;
    std::string appliedFingerprint;  // what the library was last told, "" for none
    std::string diveWhen;            // the start of the dive being parsed, when the library told it
    std::string* xmlOutput = nullptr;
    dc_device_t* dcDevice = nullptr;
    dc_iostream_t* dcStream = nullptr;  // 0.7 and later: the port the device was opened on
    std::unique_ptr<BleStream> bleStream;  // behind dcStream for a Bluetooth LE computer
    unsigned int linkTransport = 0;        // the connection's transport, once a download began
    std::string linkAddress;               // bt:, ble: the computer's address

    // Where the current try is, on the worker's thread: its phase, the dives the
    // library handed in it, whether the progress reached its end; and the
    // dives of the document so far, by fingerprint (their bytes without one),
    // which a try after a reconnect hands again and the document takes once.
    Phase phase = Phase::Connecting;
    unsigned int tryDives = 0;
    bool tryBytesIn = false;
    std::set<std::string> received;
    bool documentBegun = false;  // the document's opening tags are written

    // A failure raised inside one of our callbacks while the library's C code is
    // on the stack. It is kept here, the library is asked to stop, and it is
    // thrown again once the library has returned.
    std::exception_ptr callbackFailure;

    static std::vector<ComputerSupport>* support_list;
};
