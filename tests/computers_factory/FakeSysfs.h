/*
 * Builds a throw-away sysfs-like tree under gtest's temporary directory for the port listing and
 * the factory to read. Each add method makes a device directory with attribute files and a
 * subsystem symlink into bus/. For a tty, it also makes class/tty/<name>, whose device symlink
 * points back at that directory. USB devices are also linked under bus/usb/devices. Tests may add
 * or delete entries between reads, and the destructor removes the whole tree.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// A throw-away /sys tree with just what the port listing reads.
class FakeSysfs {
public:
    FakeSysfs() {
        // The pid plus a per-instance counter keeps instances and test processes from sharing a
        // root.
        root_ = std::filesystem::path(::testing::TempDir()) /
                ("sysfs-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        // Clears anything left at this path by an earlier run with the same pid.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "class/tty");
        for (const char* bus : {"usb", "usb-serial", "platform", "pnp", "serial-base"})
            std::filesystem::create_directories(root_ / "bus" / bus);
    }
    ~FakeSysfs() { std::filesystem::remove_all(root_); }

    std::string root() const { return root_.string(); }

    // A USB-serial adapter (ftdi_sio, pl2303, cp210x style): tty below the interface.
    void addUsbSerial(const std::string& tty, int usbPort, const std::string& vid, const std::string& pid,
                      const std::string& product = "", const std::string& interface = "") {
        const auto usb = usbDevice(usbPort, vid, pid, product);
        const auto intf = usb / (std::to_string(usbPort) + "-1:1.0");
        write(intf / "bInterfaceNumber", "00");
        if (!interface.empty()) write(intf / "interface", interface);
        const auto port = intf / tty;
        std::filesystem::create_directories(port);
        // The tty's device is a child of the interface, tagged usb-serial; for a CDC-ACM modem
        // below, the interface itself is the device, tagged usb.
        link(root_ / "bus/usb-serial", port / "subsystem");
        addTty(tty, port);
    }

    // A CDC-ACM modem: the tty's device is the USB interface itself.
    void addAcm(const std::string& tty, int usbPort, const std::string& vid, const std::string& pid,
                const std::string& product, const std::string& interface) {
        const auto usb = usbDevice(usbPort, vid, pid, product);
        const auto intf = usb / (std::to_string(usbPort) + "-1:1.0");
        write(intf / "bInterfaceNumber", "00");
        write(intf / "interface", interface);
        link(root_ / "bus/usb", intf / "subsystem");
        addTty(tty, intf);
    }

    // A dive computer that is a USB device itself (no tty).
    void addUsbDevice(int usbPort, const std::string& vid, const std::string& pid, const std::string& product = "") {
        usbDevice(usbPort, vid, pid, product);
    }

    // A built-in 8250 UART behind a serial-base port device.
    void addPlatformUart(const std::string& tty, int index) {
        const auto ctrl = root_ / "devices/platform/serial8250";
        const auto port = ctrl / ("serial8250:0." + std::to_string(index));
        std::filesystem::create_directories(port);
        link(root_ / "bus/platform", ctrl / "subsystem");
        link(root_ / "bus/serial-base", port / "subsystem");
        addTty(tty, port);
    }

    // A motherboard port found through PnP.
    void addPnpUart(const std::string& tty) {
        const auto dev = root_ / "devices/pnp0/00:05";
        std::filesystem::create_directories(dev);
        link(root_ / "bus/pnp", dev / "subsystem");
        addTty(tty, dev);
    }

    // A tty without device (virtual console).
    void addVirtual(const std::string& tty) {
        std::filesystem::create_directories(root_ / "class/tty" / tty);
    }

private:
    std::filesystem::path usbDevice(int usbPort, const std::string& vid, const std::string& pid,
                                    const std::string& product) {
        // Every USB device sits at usb1/<usbPort>-1, so two calls with the same usbPort share a
        // directory and the later ids overwrite the earlier ones.
        const auto usb = root_ / "devices/pci0000:00/0000:00:14.0/usb1" / (std::to_string(usbPort) + "-1");
        std::filesystem::create_directories(usb);
        write(usb / "idVendor", vid);
        write(usb / "idProduct", pid);
        // Without a product the file is absent, not empty.
        if (!product.empty()) write(usb / "product", product);
        link(root_ / "bus/usb", usb / "subsystem");
        std::filesystem::create_directories(root_ / "bus/usb/devices");
        link(usb, root_ / "bus/usb/devices" / usb.filename());
        return usb;
    }

    void addTty(const std::string& tty, const std::filesystem::path& device) {
        const auto dir = root_ / "class/tty" / tty;
        std::filesystem::create_directories(dir);
        link(device, dir / "device");
    }

    static void write(const std::filesystem::path& p, const std::string& value) {
        std::filesystem::create_directories(p.parent_path());
        // Values end in a newline, as sysfs attributes do.
        std::ofstream(p) << value << "\n";
    }

    static void link(const std::filesystem::path& target, const std::filesystem::path& at) {
        std::error_code ec;
        // create_symlink fails on an existing path, so any old entry is removed first, with its
        // error ignored.
        std::filesystem::remove(at, ec);
        std::filesystem::create_symlink(target, at);
    }

    std::filesystem::path root_;
    static inline int counter_ = 0;
};
