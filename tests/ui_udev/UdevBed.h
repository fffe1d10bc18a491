#pragma once
// A umockdev test bed: USB serial adapters that come and go as udev tells
// them, for a process that runs under umockdev-wrapper.

#include <umockdev.h>

#include <cstdlib>
#include <cstring>
#include <string>

class UdevBed {
public:
    UdevBed() : bed_(umockdev_testbed_new()) {}
    ~UdevBed() { g_object_unref(bed_); }
    UdevBed(const UdevBed&) = delete;
    UdevBed& operator=(const UdevBed&) = delete;

    // umockdev-wrapper preloads the library that redirects udev to the bed.
    static bool mocked() {
        const char* preload = std::getenv("LD_PRELOAD");
        return preload && std::strstr(preload, "libumockdev-preload");
    }

    // A USB serial adapter on USB port `usbPort` with its tty; udev hears "add".
    // Returns the tty's device path, which unplug() takes.
    std::string plug(const std::string& tty, int usbPort, const std::string& vid, const std::string& pid,
                     const std::string& serial = "A1B2C3", const std::string& driver = "pl2303") {
        const std::string usbName = "1-" + std::to_string(usbPort);
        gchar* usb = umockdev_testbed_add_device(
            bed_, "usb", usbName.c_str(), nullptr, "idVendor", vid.c_str(), "idProduct", pid.c_str(), "serial",
            serial.c_str(), "product", "USB Serial", nullptr, "DEVTYPE", "usb_device", "ID_VENDOR_ID", vid.c_str(),
            "ID_MODEL_ID", pid.c_str(), "ID_SERIAL_SHORT", serial.c_str(), nullptr);
        gchar* interface = umockdev_testbed_add_device(bed_, "usb", (usbName + ":1.0").c_str(), usb,
                                                       "bInterfaceNumber", "00", nullptr, "DEVTYPE",
                                                       "usb_interface", "DRIVER", driver.c_str(), nullptr);
        gchar* port = umockdev_testbed_add_device(
            bed_, "tty", tty.c_str(), interface, "dev", "188:0", nullptr, "DEVNAME", ("/dev/" + tty).c_str(),
            "ID_VENDOR_ID", vid.c_str(), "ID_MODEL_ID", pid.c_str(), "ID_SERIAL_SHORT", serial.c_str(),
            "ID_USB_DRIVER", driver.c_str(), nullptr);
        std::string path = port ? port : "";
        g_free(usb);
        g_free(interface);
        g_free(port);
        return path;
    }

    // Pulls the adapter of a tty that plug() made; udev hears "remove".
    void unplug(const std::string& ttyPath) {
        umockdev_testbed_uevent(bed_, ttyPath.c_str(), "remove");
        const std::string interface = ttyPath.substr(0, ttyPath.find_last_of('/'));
        const std::string usb = interface.substr(0, interface.find_last_of('/'));
        umockdev_testbed_remove_device(bed_, ttyPath.c_str());
        umockdev_testbed_remove_device(bed_, interface.c_str());
        umockdev_testbed_remove_device(bed_, usb.c_str());
    }

    // What the kernel does first when a cable is pulled: udev hears "remove"
    // while the port's entry stays a moment longer.
    void tellRemoval(const std::string& ttyPath) { umockdev_testbed_uevent(bed_, ttyPath.c_str(), "remove"); }
    // The same cable plugged in again at once: udev hears "add".
    void tellPlugging(const std::string& ttyPath) { umockdev_testbed_uevent(bed_, ttyPath.c_str(), "add"); }

private:
    UMockdevTestbed* bed_;
};
