// Bluetooth through BlueZ's D-Bus API on the system bus (GDBus).
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/Bluetooth.h"

namespace platform {

namespace {

// Well-known names of BlueZ's bus name and of the interfaces its objects carry; the interface
// names are also the keys of Object::interfaces.
constexpr char kBluez[] = "org.bluez";
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kService[] = "org.bluez.GattService1";
constexpr char kCharacteristic[] = "org.bluez.GattCharacteristic1";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// Timeouts in milliseconds for GDBus calls: kCallMs is the default of Bluez::call, and kConnectMs
// is passed only to Connect and ConnectDevice.
constexpr int kCallMs = 10000;
constexpr int kConnectMs = 30000;
// Polling limits: open waits up to kFindLimit for discovery to report the device and up to
// kServicesLimit for ServicesResolved, reading every object again each kPollEvery, so 10 s at 100
// ms is up to about 100 GetManagedObjects calls.
constexpr auto kFindLimit = std::chrono::seconds(10);
constexpr auto kServicesLimit = std::chrono::seconds(20);
constexpr auto kPollEvery = std::chrono::milliseconds(100);

// The dive computers' serial-like services, best first: when one of them is
// there, every other service is ignored.
const char* const kKnownServices[] = {
    "0000fefb-0000-1000-8000-00805f9b34fb",  // Heinrichs Weikamp (Terminal I/O)
    "2456e1b9-26e2-8f83-e744-f34f01e9d701",  // Heinrichs Weikamp (u-blox)
    "544e326b-5b72-c6b0-1c46-41c1bc448118",  // Mares BlueLink Pro
    "98ae7120-e62e-11e3-badd-0002a5d5c51b",  // Suunto EON Steel, EON Core
    "cb3c4555-d670-4670-bc20-b61dbc851e9a",  // Pelagic (i770R, i200C, Pro Plus X, Geo 4.0)
    "ca7b0001-f785-4c38-b599-c7c5fbadb034",  // Pelagic (i330R, DSX)
    "fdcdeaaa-295d-470e-bf15-04217b7aa0a0",  // Scubapro G2, G3
    "fe25c237-0ece-443c-b0aa-e02033e7029d",  // Shearwater
    "1aa44039-1667-4b29-87cc-dfecaaf31d97",  // Shearwater Perdix 3
    "0000fcef-0000-1000-8000-00805f9b34fb",  // Divesoft
    "6e400001-b5a3-f393-e0a9-e50e24dc10b8",  // Cressi, before the generic Nordic UART
    "6e400001-b5a3-f393-e0a9-e50e24dcca9e",  // Nordic UART
    "00000001-8c3b-4f2c-a59e-8c08224f3253",  // Halcyon Symbios
    "84968ffe-d26d-478a-b953-5010bcf58bca",  // Seac
};

// Firmware-update services: never the dive computer's link.
const char* const kUpdateServices[] = {
    "00001530-1212-efde-1523-785feabcd123",
    "9e5d1e47-5c13-43a0-8635-82ad38a1386f",
    "a86abc2d-d44c-442e-99f7-80059a873e36",
};

// Characteristics that look like a link but are not (McLean, Halcyon).
const char* const kSkippedCharacteristics[] = {
    "49535343-6daa-4d02-abf6-19569aca69fe", "49535343-aca3-481c-91ec-d85e28a60318",
    "49535343-026e-3a9b-954c-97daef17e26e", "49535343-4c8a-39b3-2f49-511cff073b7e",
    "00000101-8c3b-4f2c-a59e-8c08224f3253", "00000201-8c3b-4f2c-a59e-8c08224f3253",
};

// Tail of the UUIDs that pickService's fallback skips: a 36-character UUID whose text from offset
// 8 (its first dash) equals this counts as standard, e.g. "0000xxxx" followed by this tail.
constexpr char kStandardBase[] = "-0000-1000-8000-00805f9b34fb";

// Terminal I/O (Heinrichs Weikamp): the computer sends only as many data
// notifications as it was granted credits.
constexpr char kTerminalIoTelit[] = "0000fefb-0000-1000-8000-00805f9b34fb";
// In this service the data characteristic both takes writes and sends notifications, and the
// credits characteristic both takes and sends credits, so terminalIo picks the two by UUID, not by
// position.
constexpr char kTerminalIoUblox[] = "2456e1b9-26e2-8f83-e744-f34f01e9d701";
constexpr char kUbloxData[] = "2456e1b9-26e2-8f83-e744-f34f01e9d703";
constexpr char kUbloxCredits[] = "2456e1b9-26e2-8f83-e744-f34f01e9d704";
// Worked through: the first grant is 254, and each data notification counts credits_ down. When it
// reaches kCreditsLow, 222 more are granted. Since 254 - 222 = 32, the first top-up comes after
// 222 notifications and brings credits_ back to 254, and so again every further 222.
constexpr unsigned char kFirstCredits = 254;
constexpr unsigned char kMoreCredits = 222;
constexpr long kCreditsLow = 32;

// True when uuid equals one of the list's strings; std::find compares each const char* with the
// std::string by content, so callers pass lower(...) text to match the lower-case lists.
template <std::size_t N>
bool listed(const char* const (&list)[N], const std::string& uuid) {
    return std::find(std::begin(list), std::end(list), uuid) != std::end(list);
}

// Maps each character through unsigned char, as std::tolower is undefined for negative char
// values; used so UUIDs compare without regard to case.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Addresses are kept upper case, so those typed by a user and those BlueZ reports compare equal.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Owning handle for one GVariant reference: a move hands it over, destruction unrefs it, and
// copying is deleted so the reference is released once. A null v means no value, which call uses
// to report failure.
struct Variant {
    GVariant* v = nullptr;
    Variant() = default;
    explicit Variant(GVariant* value) : v(value) {}
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    Variant(Variant&& other) noexcept : v(other.v) { other.v = nullptr; }
    Variant& operator=(Variant&& other) noexcept {
        std::swap(v, other.v);
        return *this;
    }
    ~Variant() {
        if (v) g_variant_unref(v);
    }
};

// Turns a GError into text and frees it, so callers must not touch error afterwards; a null error
// yields "unknown error". For a remote D-Bus error the prefix is stripped and the error name
// appended, as "MESSAGE (org.bluez.Error.InProgress)", the form in which setDiscovery looks for
// "InProgress".
std::string takeError(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) {
        // BlueZ's own words without GDBus's "GDBus.Error:org.bluez.Error.X: " prefix.
        gchar* remote = g_dbus_error_get_remote_error(error);
        if (remote) {
            g_dbus_error_strip_remote_error(error);
            text = std::string(error->message) + " (" + remote + ")";
            g_free(remote);
        }
        g_error_free(error);
    }
    return text;
}

// The properties of one interface of one object, as BlueZ reported them.
struct Object {
    // Interface name to property name to value, for one object path; filled by Bluez::objects,
    // with each value owned through a Variant.
    std::map<std::string, std::map<std::string, Variant>> interfaces;

    // Null when the interface or property is absent; the pointer borrows from this Object and is
    // valid only while the Object lives.
    const GVariant* property(const char* interface, const char* name) const {
        const auto i = interfaces.find(interface);
        if (i == interfaces.end()) return nullptr;
        const auto p = i->second.find(name);
        return p == i->second.end() ? nullptr : p->second.v;
    }
    bool has(const char* interface) const { return interfaces.count(interface) > 0; }
    // Empty when absent or not a string or object path, so callers can compare with a path without
    // checking presence: a missing Adapter property never matches a real adapter path.
    std::string text(const char* interface, const char* name) const {
        const GVariant* v = property(interface, name);
        if (!v || (!g_variant_is_of_type(const_cast<GVariant*>(v), G_VARIANT_TYPE_STRING) &&
                   !g_variant_is_of_type(const_cast<GVariant*>(v), G_VARIANT_TYPE_OBJECT_PATH)))
            return std::string();
        return g_variant_get_string(const_cast<GVariant*>(v), nullptr);
    }
    // False when absent or not a boolean, so an unknown Powered or Connected reads as off.
    bool flag(const char* interface, const char* name) const {
        const GVariant* v = property(interface, name);
        return v && g_variant_is_of_type(const_cast<GVariant*>(v), G_VARIANT_TYPE_BOOLEAN) &&
               g_variant_get_boolean(const_cast<GVariant*>(v));
    }
    // g_variant_get_strv returns borrowed strings in a newly allocated array: the strings are
    // copied first, and only the array is freed.
    std::vector<std::string> texts(const char* interface, const char* name) const {
        std::vector<std::string> out;
        const GVariant* v = property(interface, name);
        if (!v || !g_variant_is_of_type(const_cast<GVariant*>(v), G_VARIANT_TYPE_STRING_ARRAY)) return out;
        gsize n = 0;
        const gchar** items = g_variant_get_strv(const_cast<GVariant*>(v), &n);
        for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
        g_free(items);
        return out;
    }
};

using Objects = std::map<std::string, Object>;

// One connection of our own to the system bus, and the calls on BlueZ.
class Bluez {
public:
    // Opens a connection of its own to the system bus address, then asks the bus which unique name
    // owns org.bluez; each failing step throws with its own message.
    Bluez() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!address) throw std::runtime_error("Bluetooth is not available: no system bus (" + takeError(error) + ")");
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!bus_)
            throw std::runtime_error("Bluetooth is not available: the system bus cannot be reached (" +
                                     takeError(error) + ")");
        // With exit-on-close off, a closing bus leaves the process running, and later calls fail
        // and are reported as errors.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        // A null reply means no process holds the name. The unique name is kept so calls go to it
        // and BluezLink's subscriptions accept only its senders.
        Variant owner(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBluez),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
                                                  nullptr));
        if (!owner.v) {
            // A throwing constructor runs no destructor, so the connection is released here.
            g_object_unref(bus_);
            throw std::runtime_error(
                "Bluetooth is not available: the Bluetooth service (bluetoothd) is not running on this computer");
        }
        const gchar* unique = nullptr;
        // "&s" borrows the string from owner.v; it is copied into owner_ before owner is
        // destroyed.
        g_variant_get(owner.v, "(&s)", &unique);
        owner_ = unique;
    }
    ~Bluez() { g_object_unref(bus_); }
    Bluez(const Bluez&) = delete;
    Bluez& operator=(const Bluez&) = delete;

    GDBusConnection* bus() const { return bus_; }
    // BlueZ's unique name: signals from anyone else are not BlueZ's.
    const std::string& owner() const { return owner_; }

    // The reply, or null with the reason in `why`.
    Variant call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                 const char* replyType, std::string* why, int timeoutMs = kCallMs) const {
        // A synchronous call to BlueZ's unique name, which consumes floating parameters. When
        // replyType is given, a reply of another type fails. With a null why the error is freed
        // unread.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, owner_.c_str(), path.c_str(), interface, method, parameters,
                                                      replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
        if (!reply && why) *why = takeError(error);
        else if (!reply) g_error_free(error);
        return Variant(reply);
    }

    // Every object BlueZ manages, in one snapshot keyed by path; a failed call throws. The "&o"
    // and "&s" strings borrow from the reply and are copied into map keys, while each "v" value is
    // a new reference handed to a Variant.
    Objects objects() const {
        std::string why;
        Variant reply = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                             "(a{oa{sa{sv}}})", &why);
        if (!reply.v) throw std::runtime_error("The Bluetooth service does not answer: " + why);
        Objects out;
        GVariantIter* paths = nullptr;
        g_variant_get(reply.v, "(a{oa{sa{sv}}})", &paths);
        const gchar* path = nullptr;
        GVariantIter* interfaces = nullptr;
        while (g_variant_iter_next(paths, "{&oa{sa{sv}}}", &path, &interfaces)) {
            Object& object = out[path];
            const gchar* interface = nullptr;
            GVariantIter* properties = nullptr;
            while (g_variant_iter_next(interfaces, "{&sa{sv}}", &interface, &properties)) {
                auto& props = object.interfaces[interface];
                const gchar* name = nullptr;
                GVariant* value = nullptr;
                while (g_variant_iter_next(properties, "{&sv}", &name, &value)) props[name] = Variant(value);
                g_variant_iter_free(properties);
            }
            g_variant_iter_free(interfaces);
        }
        g_variant_iter_free(paths);
        return out;
    }

    // The first adapter that is switched on; throws when there is none.
    std::string adapter(const Objects& objects) const {
        // Adapters are checked in path order and the first powered one wins; off records that an
        // unpowered adapter exists, so the error can tell "switched off" apart from "none".
        std::string off;
        for (const auto& [path, object] : objects) {
            if (!object.has(kAdapter)) continue;
            if (object.flag(kAdapter, "Powered")) return path;
            off = path;
        }
        if (!off.empty()) throw std::runtime_error("The Bluetooth adapter is switched off: switch Bluetooth on");
        throw std::runtime_error("No Bluetooth adapter was found on this computer");
    }

    // Turning discovery on sets a transport filter ("le" in open, "auto" in scanBluetooth) and
    // starts discovery; the filter call's result is not checked. Turning it off ignores errors, so
    // it can follow a failed start.
    void setDiscovery(const std::string& adapter, bool on, const char* transport) const {
        if (on) {
            GVariantBuilder filter;
            g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string(transport));
            call(adapter, kAdapter, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), nullptr, nullptr);
            std::string why;
            // Already discovering (another program's scan) is as good.
            if (!call(adapter, kAdapter, "StartDiscovery", nullptr, nullptr, &why).v &&
                why.find("InProgress") == std::string::npos)
                throw std::runtime_error("The Bluetooth adapter cannot look for devices: " + why);
        } else {
            call(adapter, kAdapter, "StopDiscovery", nullptr, nullptr, nullptr);
        }
    }

private:
    GDBusConnection* bus_ = nullptr;
    std::string owner_;
};

// The path of the device object with this address under the given adapter, or empty. Only BlueZ's
// side is upper-cased here, so address must already be upper case, as openBleLink makes it.
std::string deviceOf(const Objects& objects, const std::string& adapter, const std::string& address) {
    for (const auto& [path, object] : objects)
        if (object.has(kDevice) && object.text(kDevice, "Adapter") == adapter &&
            upper(object.text(kDevice, "Address")) == address)
            return path;
    return std::string();
}

// True when the characteristic's Flags list contains flag exactly; a missing Flags property gives
// false.
bool characteristicFlag(const Object& c, const char* flag) {
    const auto flags = c.texts(kCharacteristic, "Flags");
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Either write mode qualifies; write() later uses "command" or "request" according to the picked
// characteristic's writeWithoutResponse.
bool canWrite(const Object& c) {
    return characteristicFlag(c, "write-without-response") || characteristicFlag(c, "write");
}

// Indications count as well; both kinds are started with StartNotify.
bool canNotify(const Object& c) {
    return characteristicFlag(c, "notify") || characteristicFlag(c, "indicate");
}

// What pickService chose: object paths of the service and its characteristics, plus the service's
// UUID. write and notify may be the same path. creditsIn and creditsOut stay empty outside the
// credit services. mtu stays 23 when BlueZ gives none.
struct Pick {
    std::string service, uuid, write, notify;
    std::string creditsIn, creditsOut;  // Terminal I/O only
    bool writeWithoutResponse = false;
    unsigned mtu = 23;
};

// The computer's link among the device's services: a known one, best first;
// else the first service of a vendor's own with a write and a notify
// characteristic.
Pick pickService(const Objects& objects, const std::string& device) {
    // Only the device's own services, with lower-case UUIDs; objects is a std::map, so this list
    // and every characteristics() list come in path order.
    std::vector<std::pair<std::string, std::string>> services;  // uuid, path, in path order
    for (const auto& [path, object] : objects)
        if (object.has(kService) && object.text(kService, "Device") == device)
            services.emplace_back(lower(object.text(kService, "UUID")), path);
    // Holds pointers into objects, which outlives every use here. Characteristics on the skipped
    // list are removed before any choice, so they are never written or watched.
    auto characteristics = [&](const std::string& service) {
        std::vector<const std::pair<const std::string, Object>*> out;
        for (const auto& entry : objects)
            if (entry.second.has(kCharacteristic) && entry.second.text(kCharacteristic, "Service") == service &&
                !listed(kSkippedCharacteristics, lower(entry.second.text(kCharacteristic, "UUID"))))
                out.push_back(&entry);
        return out;
    };
    // BlueZ's MTU property when it is a 16-bit value, else 23; maxWrite later subtracts 3 from it.
    auto mtuOf = [](const Object& c) -> unsigned {
        const GVariant* mtu = c.property(kCharacteristic, "MTU");
        return mtu && g_variant_is_of_type(const_cast<GVariant*>(mtu), G_VARIANT_TYPE_UINT16)
                   ? g_variant_get_uint16(const_cast<GVariant*>(mtu))
                   : 23;
    };
    // Terminal I/O: Telit's four characteristics by position (data in, data
    // out, credits in, credits out); u-blox's data and credits by name.
    auto terminalIo = [&](const std::string& uuid, const std::string& path, Pick& pick) {
        const auto chars = characteristics(path);
        // The first credit service is taken by position only when exactly four characteristics
        // remain, in path order. With any other count, false makes the caller fall back to
        // tryService.
        if (uuid == kTerminalIoTelit && chars.size() == 4) {
            pick.write = chars[0]->first;
            pick.notify = chars[1]->first;
            pick.creditsIn = chars[2]->first;
            pick.creditsOut = chars[3]->first;
        } else if (uuid == kTerminalIoUblox) {
            // One characteristic can fill both write and notify, another both credit roles; if
            // either is missing, false lets the caller try the generic search.
            for (const auto* c : chars) {
                const std::string id = lower(c->second.text(kCharacteristic, "UUID"));
                if (id == kUbloxData) pick.write = pick.notify = c->first;
                if (id == kUbloxCredits) pick.creditsIn = pick.creditsOut = c->first;
            }
            if (pick.write.empty() || pick.creditsIn.empty()) return false;
        } else {
            return false;
        }
        // pick.uuid is set here, while tryService leaves it as it was. writeWithoutResponse and
        // mtu come from the write characteristic. objects.at cannot miss, since the paths came
        // from objects.
        pick.service = path;
        pick.uuid = uuid;
        pick.writeWithoutResponse = characteristicFlag(objects.at(pick.write), "write-without-response");
        pick.mtu = mtuOf(objects.at(pick.write));
        return true;
    };
    // Takes the first characteristic that can write and the first that can notify, which may be
    // the same one; the credit fields are not touched.
    auto tryService = [&](const std::string& path, Pick& pick) {
        const auto chars = characteristics(path);
        const auto w = std::find_if(chars.begin(), chars.end(), [](const auto* c) { return canWrite(c->second); });
        const auto n = std::find_if(chars.begin(), chars.end(), [](const auto* c) { return canNotify(c->second); });
        if (w == chars.end() || n == chars.end()) return false;
        pick.service = path;
        pick.write = (*w)->first;
        pick.notify = (*n)->first;
        pick.writeWithoutResponse = characteristicFlag((*w)->second, "write-without-response");
        pick.mtu = mtuOf((*w)->second);
        return true;
    };
    Pick pick;
    // The outer loop over kKnownServices sets the priority, so a device with two known services
    // uses the one listed earlier, whatever their path order. Once a known service matches, its
    // failure throws instead of falling back to the other services.
    for (const char* known : kKnownServices)
        for (const auto& [uuid, path] : services)
            if (uuid == known) {
                if (terminalIo(uuid, path, pick) || tryService(path, pick)) return pick;
                throw std::runtime_error("The dive computer's service " + uuid +
                                         " has no write and notify characteristics");
            }
    for (const auto& [uuid, path] : services) {
        // Fallback: each service that is neither standard nor a firmware update is tried in path
        // order, and the first with write and notify wins. A UUID such as
        // "0000xxxx-0000-1000-8000-00805f9b34fb" passes both the length check and the offset-8
        // check and is skipped.
        const bool standard = uuid.size() == 36 && uuid.compare(8, std::string::npos, kStandardBase) == 0;
        if (standard || listed(kUpdateServices, uuid)) continue;
        if (tryService(path, pick)) {
            pick.uuid = uuid;
            return pick;
        }
    }
    // Reached when nothing fits, including a device whose only services are standard or update
    // ones.
    throw std::runtime_error("The device offers no service a dive computer downloads through");
}

// A link over one connected device. The thread started by the constructor runs a GLib main loop
// for BlueZ's signals, which push notification bytes onto queue_ and record loss in lost_. The
// caller's thread makes the D-Bus calls and takes packets through read. mutex_ guards what both
// threads touch, and ready_ wakes both the constructor's wait for the loop and read.
class BluezLink : public BleLink {
public:
    // bluez_ is declared first, so the bus connection exists before the thread that uses it
    // starts; if it throws, no thread is started.
    BluezLink(const std::string& address, const BleLinkHints& hints) : address_(address) {
        loop_ = std::thread([this] { run(); });
        {
            // Waiting for looping_ puts the signal subscriptions in place before open connects, so
            // no later disconnect or notification is missed.
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return looping_; });
        }
        // A throwing constructor runs no destructor, and destroying a joinable std::thread calls
        // std::terminate, so the destructor's cleanup runs here before the rethrow.
        try {
            open(hints);
        } catch (...) {
            disconnect();
            stop();
            throw;
        }
    }
    // Disconnects first, then stops the loop; disconnect does nothing when open never got as far
    // as a device.
    ~BluezLink() override {
        disconnect();
        stop();
    }

    std::string name() const override { return name_; }
    // The MTU minus 3 header bytes: 247 gives 244, the default 23 gives 20, and 3 or less also
    // gives 20.
    std::size_t maxWrite() const override { return mtu_ > 3 ? mtu_ - 3 : 20; }

    // One WriteValue per call with the whole buffer. g_variant_new_fixed_array copies data, so the
    // buffer need not outlive the call. "command" writes without response, while "request" waits
    // for the computer's acknowledgement.
    void write(const unsigned char* data, std::size_t size) override {
        throwIfLost();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "type",
                              g_variant_new_string(writeWithoutResponse_ ? "command" : "request"));
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
        std::string why;
        if (!bluez_.call(write_, kCharacteristic, "WriteValue", g_variant_new("(@aya{sv})", bytes, &options), nullptr,
                         &why)
                 .v) {
            // When the link was lost, the loss's reason is thrown instead of the call's error.
            throwIfLost();
            throw Lost("writing to it failed: " + why);
        }
    }

    // Waits on ready_ for a packet or a loss. A negative timeoutMs waits without limit, and a
    // timeout returns false. Packets come out in arrival order.
    bool read(std::vector<unsigned char>& packet, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [this] { return !queue_.empty() || !lost_.empty(); };
        if (timeoutMs < 0) ready_.wait(lock, ready);
        else if (!ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) return false;
        // What came before the link went is still the computer's.
        if (queue_.empty()) throw Lost(lost_);
        packet = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    // Drops received packets only; a recorded loss and the credit count stay as they are.
    void purge() override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
    }

    // Looks the UUID up among all of the device's characteristics, in any service, in a fresh
    // snapshot. Returns false when it is absent or when the read fails on a link that is still up.
    bool readCharacteristic(const std::string& uuid, std::vector<unsigned char>& value) override {
        throwIfLost();
        const std::string path = characteristic(uuid);
        if (path.empty()) return false;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        std::string why;
        Variant reply = bluez_.call(path, kCharacteristic, "ReadValue", g_variant_new("(a{sv})", &options), "(ay)", &why);
        if (!reply.v) {
            throwIfLost();
            return false;
        }
        // The reply is "(ay)"; its child's bytes are copied into value before both Variants
        // release them.
        Variant bytes(g_variant_get_child_value(reply.v, 0));
        gsize n = 0;
        const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes.v, &n, 1));
        value.assign(data, data + n);
        return true;
    }

    // Always a write with response, whatever mode the picked characteristic uses. Returns false
    // when the characteristic is absent or the write is refused, and throws when the link is lost.
    bool writeCharacteristic(const std::string& uuid, const std::vector<unsigned char>& value) override {
        throwIfLost();
        const std::string path = characteristic(uuid);
        if (path.empty()) return false;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
        const bool done =
            bluez_.call(path, kCharacteristic, "WriteValue", g_variant_new("(@aya{sv})", bytes, &options), nullptr, nullptr)
                .v != nullptr;
        if (!done) throwIfLost();
        return done;
    }

    // device_ is cleared at the end, so a second call does nothing. Errors of both calls are
    // ignored.
    void disconnect() override {
        if (device_.empty()) return;
        // notify_ is set only after StartNotify succeeded, so StopNotify goes out only for
        // notifications that were started.
        if (!notify_.empty()) bluez_.call(notify_, kCharacteristic, "StopNotify", nullptr, nullptr, nullptr);
        bluez_.call(device_, kDevice, "Disconnect", nullptr, nullptr, nullptr);
        device_.clear();
        notify_.clear();
    }

private:
    // Steps in order: pick the adapter, find or discover the device, connect, wait for services,
    // pick the characteristics, start notifications, grant the first credits. device_ is set
    // before Connect, so every later throw leaves something disconnect can undo.
    void open(const BleLinkHints& hints) {
        Objects objects = bluez_.objects();
        const std::string adapter = bluez_.adapter(objects);
        std::string device = deviceOf(objects, adapter, address_);
        if (device.empty()) {
            // Not seen yet: look for it, over LE only.
            bluez_.setDiscovery(adapter, true, "le");
            // Discovery is switched off again whether or not the device turned up.
            const auto until = std::chrono::steady_clock::now() + kFindLimit;
            while (device.empty() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(kPollEvery);
                objects = bluez_.objects();
                device = deviceOf(objects, adapter, address_);
            }
            bluez_.setDiscovery(adapter, false, nullptr);
        }
        std::string why;
        // Runs only when discovery did not find the device and the caller hinted a random address.
        // A failing ConnectDevice leaves device empty, which ends in the "not found" error.
        if (device.empty() && hints.randomAddress) {
            // It may not advertise while the adapter looks; BlueZ can still reach it by address.
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&props, "{sv}", "Address", g_variant_new_string(address_.c_str()));
            g_variant_builder_add(&props, "{sv}", "AddressType", g_variant_new_string("random"));
            Variant reply =
                bluez_.call(adapter, kAdapter, "ConnectDevice", g_variant_new("(a{sv})", &props), "(o)", &why, kConnectMs);
            if (reply.v) {
                const gchar* path = nullptr;
                g_variant_get(reply.v, "(&o)", &path);
                device = path;
            }
        }
        if (device.empty())
            throw std::runtime_error("The dive computer at " + address_ +
                                     " was not found: is it switched on, close by and ready to send its dives over "
                                     "Bluetooth?");
        device_ = device;
        objects = bluez_.objects();
        // operator[] adds an empty Object if the path vanished; flag then reads false, and Connect
        // is tried and fails with BlueZ's reason.
        if (!objects[device_].flag(kDevice, "Connected") &&
            !bluez_.call(device_, kDevice, "Connect", nullptr, nullptr, &why, kConnectMs).v)
            throw std::runtime_error("The dive computer at " + address_ + " did not accept the connection: " + why);
        {
            // From here on, signals about device_ count: a Connected=false change or the device's
            // removal sets lost_.
            std::lock_guard<std::mutex> lock(mutex_);
            watching_ = device_;
        }
        // BlueZ reports the services some time after the connection.
        const auto until = std::chrono::steady_clock::now() + kServicesLimit;
        for (;;) {
            objects = bluez_.objects();
            // If the device object vanished, operator[] gives an empty Object, and has(kDevice)
            // being false reports the end of the connection.
            const Object& d = objects[device_];
            if (!d.has(kDevice) || !d.flag(kDevice, "Connected"))
                throw std::runtime_error("The dive computer at " + address_ + " ended the connection");
            if (d.flag(kDevice, "ServicesResolved")) break;
            if (std::chrono::steady_clock::now() >= until)
                throw std::runtime_error("The dive computer at " + address_ + " did not tell its services in time");
            std::this_thread::sleep_for(kPollEvery);
        }
        // objects is the snapshot in which ServicesResolved was true, so the pick sees the
        // services BlueZ listed at that moment.
        const Object& d = objects[device_];
        name_ = d.text(kDevice, "Name");
        if (name_.empty()) name_ = d.text(kDevice, "Alias");
        // The device is already connected when pickService throws; the constructor's catch
        // disconnects it.
        const Pick pick = pickService(objects, device_);
        write_ = pick.write;
        writeWithoutResponse_ = pick.writeWithoutResponse;
        mtu_ = pick.mtu;
        {
            // notifyWatched_ and creditsIn_ are published before StartNotify, so notifications
            // that arrive right after it are queued and counted.
            std::lock_guard<std::mutex> lock(mutex_);
            notifyWatched_ = pick.notify;
            creditsIn_ = pick.creditsIn;
        }
        // The credits' own indications first, as Terminal I/O wants them on before the data's.
        if (!pick.creditsOut.empty() && pick.creditsOut != pick.notify &&
            !bluez_.call(pick.creditsOut, kCharacteristic, "StartNotify", nullptr, nullptr, &why).v)
            throw std::runtime_error("The dive computer at " + address_ + " does not send its credits: " + why);
        // For the named credit service, creditsOut is a separate path from notify, so both get
        // started.
        if (!bluez_.call(pick.notify, kCharacteristic, "StartNotify", nullptr, nullptr, &why).v)
            throw std::runtime_error("The dive computer at " + address_ + " does not send notifications: " + why);
        notify_ = pick.notify;
        service_ = pick.service;
        // credits_ is set before the write, so notifications the computer sends as soon as it has
        // its credits count down from 254, not from 0.
        if (!pick.creditsIn.empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                credits_ = kFirstCredits;
            }
            if (!bluez_.call(pick.creditsIn, kCharacteristic, "WriteValue", creditsWrite(kFirstCredits), nullptr, &why).v)
                throw std::runtime_error("The dive computer at " + address_ + " did not take its credits: " + why);
        }
    }

    // Parameters for a one-byte WriteValue with response; the result is floating, ready for a call
    // that consumes it.
    static GVariant* creditsWrite(unsigned char credits) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
        return g_variant_new("(@aya{sv})", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &credits, 1, 1), &options);
    }

    // Matches the UUID without regard to case among objects whose path starts with the device path
    // plus "/"; the first in path order wins.
    std::string characteristic(const std::string& uuid) const {
        const Objects objects = bluez_.objects();
        const std::string device = device_ + "/";
        for (const auto& [path, object] : objects)
            if (path.compare(0, device.size(), device) == 0 && object.has(kCharacteristic) &&
                lower(object.text(kCharacteristic, "UUID")) == lower(uuid))
                return path;
        return std::string();
    }

    // Once a loss is recorded, every later operation throws with the first reason.
    void throwIfLost() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lost_.empty()) throw Lost(lost_);
    }

    // The signals arrive on this thread, in a context of the link's own.
    void run() {
        // A context of its own, pushed as thread-default before subscribing, makes GDBus deliver
        // both signals' callbacks on this thread.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loopHandle_ = g_main_loop_new(context, FALSE);
        // Property changes from BlueZ's unique name on any path; changed filters them by path and
        // interface.
        subscription_ = g_dbus_connection_signal_subscribe(bluez_.bus(), bluez_.owner().c_str(), kProperties,
                                                           "PropertiesChanged", nullptr, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, &BluezLink::changed, this, nullptr);
        // InterfacesRemoved from the object manager at "/"; removed compares the object path with
        // watching_.
        removed_ = g_dbus_connection_signal_subscribe(bluez_.bus(), bluez_.owner().c_str(),
                                                      "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", "/",
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &BluezLink::removed, this,
                                                      nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            looping_ = true;
        }
        // This releases the constructor's wait, which lets open begin.
        ready_.notify_all();
        // Runs until stop queues a quit.
        g_main_loop_run(loopHandle_);
        g_dbus_connection_signal_unsubscribe(bluez_.bus(), subscription_);
        g_dbus_connection_signal_unsubscribe(bluez_.bus(), removed_);
        // Callbacks already queued must not run once the link is gone.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_loop_unref(loopHandle_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void stop() {
        if (!loop_.joinable()) return;
        GMainContext* context = g_main_loop_get_context(loopHandle_);
        // Queues g_main_loop_quit to run on the loop's own thread, then joins it. After the first
        // join, joinable is false, so calling stop again does nothing.
        g_main_context_invoke(
            context, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loopHandle_);
        loop_.join();
    }

    // The first reason wins; waking ready_ lets a blocked read throw.
    void lose(const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (lost_.empty()) lost_ = why;
        }
        ready_.notify_all();
    }

    // Runs on the loop thread for each PropertiesChanged from BlueZ; parameters of any other
    // signature are ignored.
    static void changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
        auto* self = static_cast<BluezLink*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* interface = nullptr;
        GVariant* changes = nullptr;
        // The invalidated list is skipped with nullptr; changes is a new reference, released
        // through hold.
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changes, nullptr);
        Variant hold(changes);
        std::unique_lock<std::mutex> lock(self->mutex_);
        // The paths are compared under mutex_, since open writes notifyWatched_ and watching_ from
        // the other thread.
        if (path == self->notifyWatched_ && std::string(interface) == kCharacteristic) {
            // A notification arrives as a change of the characteristic's Value; a change without
            // Value is ignored.
            Variant value(g_variant_lookup_value(changes, "Value", G_VARIANT_TYPE_BYTESTRING));
            if (!value.v) return;
            gsize n = 0;
            const auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(value.v, &n, 1));
            self->queue_.emplace_back(bytes, bytes + n);
            // Terminal I/O: more credits before the computer runs out.
            const bool grant = !self->creditsIn_.empty() && --self->credits_ <= kCreditsLow;
            // credits_ counts down only for the credit services. Worked: at 33, one notification
            // makes it 32, and since 32 ≤ 32 a grant is due and it becomes 254.
            if (grant) self->credits_ += kMoreCredits;
            // Copied while locked, for the call made after unlocking.
            const std::string creditsIn = self->creditsIn_;
            // The lock is released before waking read and before the D-Bus call, so read can take
            // the packet at once.
            lock.unlock();
            self->ready_.notify_all();
            // An asynchronous call with no callback, so the loop thread does not wait for the
            // reply.
            if (grant)
                g_dbus_connection_call(self->bluez_.bus(), self->bluez_.owner().c_str(), creditsIn.c_str(), kCharacteristic,
                                       "WriteValue", creditsWrite(kMoreCredits), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs,
                                       nullptr, nullptr, nullptr);
        } else if (path == self->watching_ && std::string(interface) == kDevice) {
            // Starts TRUE, so a change without Connected is not taken as a disconnect.
            gboolean connected = TRUE;
            if (g_variant_lookup(changes, "Connected", "b", &connected) && !connected) {
                lock.unlock();
                self->lose("the computer ended the connection (switched off or out of range)");
            }
        }
    }

    // Runs on the loop thread for each InterfacesRemoved; the list of removed interfaces is not
    // checked, so any removal on the device path counts.
    static void removed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
        auto* self = static_cast<BluezLink*>(data);
        const gchar* path = nullptr;
        g_variant_get(parameters, "(&oas)", &path, nullptr);
        std::unique_lock<std::mutex> lock(self->mutex_);
        // No removal counts before open sets watching_.
        if (!self->watching_.empty() && path == self->watching_) {
            lock.unlock();
            self->lose("the Bluetooth adapter forgot the computer");
        }
    }

    // Declared first, so it is built before loop_'s thread starts and destroyed after that thread
    // has been joined.
    Bluez bluez_;
    const std::string address_;
    std::string device_, service_, write_, notify_, name_;
    // Defaults until open copies them from the pick.
    bool writeWithoutResponse_ = true;
    unsigned mtu_ = 23;

    // loopHandle_ and both subscription ids are written by run on the loop thread before looping_
    // is set, and are read by stop afterwards.
    std::thread loop_;
    GMainLoop* loopHandle_ = nullptr;
    guint subscription_ = 0, removed_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool looping_ = false;
    std::string watching_, notifyWatched_;  // under mutex_: what the signals are for
    std::string creditsIn_;                 // under mutex_: Terminal I/O's credits characteristic
    long credits_ = 0;                      // under mutex_: data notifications the computer may still send
    // Under mutex_: packets in arrival order, and lost_ is empty while the link is up.
    std::deque<std::vector<unsigned char>> queue_;
    std::string lost_;
};

}  // namespace

std::unique_ptr<BleLink> openBleLink(const std::string& address, const BleLinkHints& hints) {
    // Upper-casing here lets deviceOf match BlueZ's Address property.
    return std::make_unique<BluezLink>(upper(address), hints);
}

// Each scan opens its own bus connection. Devices the adapter already knows are reported first,
// then those that discovery adds, polled each kPollEvery.
std::vector<BluetoothDevice> scanBluetooth(std::chrono::milliseconds duration,
                                           const std::function<void(const BluetoothDevice&)>& found,
                                           const std::atomic<bool>* cancel) {
    Bluez bluez;
    Objects objects = bluez.objects();
    const std::string adapter = bluez.adapter(objects);
    std::vector<BluetoothDevice> devices;
    // Addresses already reported. A device without a name is passed over until a later poll sees
    // its name, and is then reported once.
    std::set<std::string> told;
    auto collect = [&] {
        for (const auto& [path, object] : objects) {
            if (!object.has(kDevice) || object.text(kDevice, "Adapter") != adapter) continue;
            BluetoothDevice device;
            device.address = upper(object.text(kDevice, "Address"));
            device.name = object.text(kDevice, "Name");
            // Having any Class property at all marks the device as classic.
            device.classic = object.property(kDevice, "Class") != nullptr;
            if (device.name.empty() || told.count(device.address)) continue;
            told.insert(device.address);
            devices.push_back(device);
            if (found) found(device);
        }
    };
    collect();
    // Transport "auto", unlike the "le" that open uses.
    bluez.setDiscovery(adapter, true, "auto");
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until && !(cancel && *cancel)) {
        // Sleeps no longer than the time left: with 30 ms to go it sleeps 30 ms, not 100. cancel
        // is checked once per pass, so it takes effect within about kPollEvery.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kPollEvery, until - std::chrono::steady_clock::now()));
        objects = bluez.objects();
        collect();
    }
    // Stopped on the normal exit; devices holds each named device in the order it was first
    // reported.
    bluez.setDiscovery(adapter, false, nullptr);
    return devices;
}

}  // namespace platform
