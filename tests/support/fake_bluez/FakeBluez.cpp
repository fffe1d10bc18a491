// sorvane-fake-bluez: plays BlueZ (org.bluez) on a private D-Bus bus for the
// tests, with one Bluetooth LE dive computer behind it and, when asked, other
// devices that only show up in a scan. The computer answers through the
// stand-in libdivecomputer's standin_ble_reply.
//
//   sorvane-fake-bluez --bus ADDRESS [options]
//     --bus ADDRESS          the bus to own org.bluez on (required); prints "ready" once owned
//     --device ADDR,NAME[,random][,classic][,known]
//                            a device (repeatable, at least one); the first is the dive
//                            computer. random: AddressType "random" (else "public");
//                            classic: it has a Class (Bluetooth classic); known: in the
//                            object tree from the start (else it appears once discovery runs)
//     --standin PATH         the stand-in library whose standin_ble_reply answers the
//                            computer's requests (scenario from $LIBDC_STANDIN_SCENARIO);
//                            without it, writes are only logged
//     --service UUID         the computer's service (fe25c237-0ece-443c-b0aa-e02033e7029d)
//     --write-uuid UUID      its write characteristic (27b7570b-359e-45a3-91bb-cf7e70049bd2)
//     --notify-uuid UUID     its notify characteristic (27b7570b-359e-45a3-91bb-cf7e70049bd3)
//     --extra-services / --no-extra-services
//                            also a Device Information service (manufacturer name
//                            "Sorvane Test Works") and a Nordic DFU service (default on)
//     --mtu N                the characteristics' MTU (23); a write of more than N-3 bytes
//                            fails with org.bluez.Error.InvalidValueLength
//     --piece N              the most bytes one notification carries (MTU-3)
//     --appear-ms N          discovery finds the devices that are not known after N ms (300)
//     --services-ms N        after Connect, the services are resolved N ms later (500)
//     --disconnect-after N   the computer drops the link once N notifications were sent (once)
//     --back-after-ms N      a computer that dropped the link is in range again N ms later (else
//                            it stays out of range for good)
//     --stall-after N        once N notifications were sent, the computer goes silent without
//                            dropping the link: it sends and answers nothing more until the
//                            client disconnects (once)
//     --terminal-io          the computer speaks through a Terminal I/O service (Heinrichs
//                            Weikamp): 0000fefb-..., data in (char0011), data out (char0013,
//                            notify), credits in (char0016, write), credits out (char0018,
//                            indicate); each data notification takes one credit the client
//                            granted by writing a byte of credits to credits in
//     --log FILE             one line appended per event, flushed at once
//
// Object tree (handles as a real computer might have them):
//   /org/bluez/hci0                                     Adapter1
//   /org/bluez/hci0/dev_XX_XX_XX_XX_XX_XX               Device1
//   <computer>/service0006 (180a), char0007 (2a29, read)       with extra services
//   <computer>/service0009 (DFU 00001530-1212-efde-1523-785feabcd123),
//              char000a (00001531-..., write+notify) + desc000c (2902),
//              char000d (00001532-..., write-without-response)      with extra services
//   <computer>/service0010 (--service), char0011 (--write-uuid), char0013 (--notify-uuid)
//              + desc0015 (2902)
//
// As BlueZ does: Connect sets Connected at once, the GATT objects and
// ServicesResolved come later; Disconnect (or the computer's drop) takes the
// GATT objects away again. Only the computer can be connected (others:
// org.bluez.Error.Failed), ConnectDevice reaches it only by its own address
// type. The computer answers a request once it holds 3 written bytes, in
// notifications sent after the write's reply, and only while notifications
// are on. A client that leaves the bus stops its discovery and notifications.
// Ends on SIGTERM, SIGINT or when the bus goes away.
//
// Log lines:
//   discovery-start | discovery-stop | filter transport=<auto|bredr|le>
//   connect <addr> | connect-device <addr> <AddressType given, or "none">
//   resolved <addr>                 the services were resolved
//   start-notify <uuid> | stop-notify <uuid> | read <uuid>
//   write <n> <type>[ refused]      on the computer's write characteristic; type is the
//                                   "type" option, "request" when absent; " refused" when
//                                   the write failed (too long, wrong type)
//   write-other <uuid> <n> <type>[ refused]   on any other characteristic
//   notify <n>                      a notification of n bytes from the computer
//   disconnect <addr>               Device1.Disconnect while connected
//   dropped <addr>                  the computer dropped the link (--disconnect-after)
//   back <addr>                     it is in range again (--back-after-ms)
//   stalled <addr>                  it went silent (--stall-after)
//   credits <n>                     the client granted n credits (--terminal-io)
//   remove <addr>                   Adapter1.RemoveDevice
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The well-known name that ownName requests. main asks for it only after start has exported the
// root, the adapter and the known devices, so a client that finds the name already sees a complete
// object tree.
constexpr char kBluez[] = "org.bluez";
constexpr char kAdapterPath[] = "/org/bluez/hci0";
constexpr char kAdapterAddress[] = "00:1A:7D:DA:71:13";
// onCall picks a handler by comparing the called interface with these names. The two standard ones
// are also listed, with no properties, beside every object by addInterfaces, and both are named in
// each InterfacesRemoved.
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kService[] = "org.bluez.GattService1";
constexpr char kCharacteristic[] = "org.bluez.GattCharacteristic1";
constexpr char kDescriptor[] = "org.bluez.GattDescriptor1";

// The Device Information service and its manufacturer-name characteristic. They are exported only
// with --extra-services, and ReadValue answers kManufacturer for the characteristic with
// Role::Manufacturer.
constexpr char kDeviceInformation[] = "0000180a-0000-1000-8000-00805f9b34fb";
constexpr char kManufacturerName[] = "00002a29-0000-1000-8000-00805f9b34fb";
// The UUID of each descriptor object that resolve creates under a characteristic flagged "notify".
// It is also the UUID that descriptorCall logs for a read.
constexpr char kClientConfiguration[] = "00002902-0000-1000-8000-00805f9b34fb";
// The DFU service's characteristics get Role::Other. Writes to them are checked and logged as
// write-other, but the computer never sees their bytes.
constexpr char kDfuService[] = "00001530-1212-efde-1523-785feabcd123";
constexpr char kDfuControl[] = "00001531-1212-efde-1523-785feabcd123";
constexpr char kDfuPacket[] = "00001532-1212-efde-1523-785feabcd123";
// With --terminal-io these UUIDs replace --service, --write-uuid and --notify-uuid at the same
// object paths, and two more characteristics are added for credits.
constexpr char kTioService[] = "0000fefb-0000-1000-8000-00805f9b34fb";
constexpr char kTioDataIn[] = "00000001-0000-1000-8000-008025000000";
constexpr char kTioDataOut[] = "00000002-0000-1000-8000-008025000000";
constexpr char kTioCreditsIn[] = "00000003-0000-1000-8000-008025000000";
constexpr char kTioCreditsOut[] = "00000004-0000-1000-8000-008025000000";
// ReadValue returns this text, 18 bytes long, from the offset the client gives.
constexpr char kManufacturer[] = "Sorvane Test Works";

// Only what the clients use of BlueZ's interfaces; GDBus answers Properties
// and Introspectable from this.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg name="objects" type="a{oa{sa{sv}}}" direction="out"/></method>
    <signal name="InterfacesAdded"><arg name="object" type="o"/><arg name="interfaces" type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg name="object" type="o"/><arg name="interfaces" type="as"/></signal>
  </interface>
  <interface name="org.bluez.Adapter1">
    <method name="StartDiscovery"/>
    <method name="StopDiscovery"/>
    <method name="SetDiscoveryFilter"><arg name="filter" type="a{sv}" direction="in"/></method>
    <method name="GetDiscoveryFilters"><arg name="filters" type="as" direction="out"/></method>
    <method name="RemoveDevice"><arg name="device" type="o" direction="in"/></method>
    <method name="ConnectDevice">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="device" type="o" direction="out"/>
    </method>
    <property name="Address" type="s" access="read"/>
    <property name="AddressType" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="readwrite"/>
    <property name="Class" type="u" access="read"/>
    <property name="Powered" type="b" access="readwrite"/>
    <property name="Discoverable" type="b" access="readwrite"/>
    <property name="Pairable" type="b" access="readwrite"/>
    <property name="Discovering" type="b" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
  </interface>
  <interface name="org.bluez.Device1">
    <method name="Connect"/>
    <method name="Disconnect"/>
    <property name="Address" type="s" access="read"/>
    <property name="AddressType" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Alias" type="s" access="readwrite"/>
    <property name="Class" type="u" access="read"/>
    <property name="Paired" type="b" access="read"/>
    <property name="Bonded" type="b" access="read"/>
    <property name="Trusted" type="b" access="readwrite"/>
    <property name="Blocked" type="b" access="readwrite"/>
    <property name="LegacyPairing" type="b" access="read"/>
    <property name="RSSI" type="n" access="read"/>
    <property name="Connected" type="b" access="read"/>
    <property name="UUIDs" type="as" access="read"/>
    <property name="Adapter" type="o" access="read"/>
    <property name="ServicesResolved" type="b" access="read"/>
  </interface>
  <interface name="org.bluez.GattService1">
    <property name="UUID" type="s" access="read"/>
    <property name="Device" type="o" access="read"/>
    <property name="Primary" type="b" access="read"/>
    <property name="Includes" type="ao" access="read"/>
  </interface>
  <interface name="org.bluez.GattCharacteristic1">
    <method name="ReadValue">
      <arg name="options" type="a{sv}" direction="in"/><arg name="value" type="ay" direction="out"/>
    </method>
    <method name="WriteValue"><arg name="value" type="ay" direction="in"/><arg name="options" type="a{sv}" direction="in"/></method>
    <method name="StartNotify"/>
    <method name="StopNotify"/>
    <property name="UUID" type="s" access="read"/>
    <property name="Service" type="o" access="read"/>
    <property name="Value" type="ay" access="read"/>
    <property name="Notifying" type="b" access="read"/>
    <property name="Flags" type="as" access="read"/>
    <property name="MTU" type="q" access="read"/>
  </interface>
  <interface name="org.bluez.GattDescriptor1">
    <method name="ReadValue">
      <arg name="options" type="a{sv}" direction="in"/><arg name="value" type="ay" direction="out"/>
    </method>
    <method name="WriteValue"><arg name="value" type="ay" direction="in"/><arg name="options" type="a{sv}" direction="in"/></method>
    <property name="UUID" type="s" access="read"/>
    <property name="Characteristic" type="o" access="read"/>
    <property name="Value" type="ay" access="read"/>
    <property name="Flags" type="as" access="read"/>
  </interface>
</node>)";

using ReplyFunction = std::size_t (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t);
using Bytes = std::vector<unsigned char>;

// Holds the reference it is given (a floating one is sunk).
class Value {
public:
    // A null Value stands for a missing property. Tree::property returns its pointer, which is
    // then null.
    Value() = default;
    // Takes over the reference it is given. A floating variant is sunk; a non-floating pointer
    // becomes owned by this Value without an extra ref. Callers that must keep their own pointer
    // pass g_variant_ref(...), as onSet does.
    explicit Value(GVariant* v) : v_(v ? g_variant_take_ref(v) : nullptr) {}
    // Copying adds a reference to the same immutable GVariant instead of duplicating it.
    Value(const Value& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
    Value(Value&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    // The parameter is taken by value, so both copy and move assignment land here. The old variant
    // leaves in `o` and is released when `o` is destroyed.
    Value& operator=(Value o) {
        std::swap(v_, o.v_);
        return *this;
    }
    ~Value() {
        if (v_) g_variant_unref(v_);
    }
    // The pointer is borrowed. It stays valid only while this Value, or another holder of the
    // reference, keeps it.
    GVariant* get() const { return v_; }

private:
    GVariant* v_ = nullptr;
};

using Properties = std::map<std::string, Value>;

// An error domain whose only code GDBus sends as org.bluez.Error.Failed (for
// the property calls, which GDBus answers from a GError).
GQuark bluezFailed() {
    // Error code 0 of this domain maps to the D-Bus error name org.bluez.Error.Failed. onSet can
    // then refuse a property write with a GError that clients see under that name.
    static const GDBusErrorEntry entries[] = {{0, "org.bluez.Error.Failed"}};
    static gsize quark = 0;
    // Registration is guarded by `quark`, so calling bluezFailed again only returns the quark that
    // was already registered.
    g_dbus_error_register_error_domain("sorvane-fake-bluez-error", &quark, entries, G_N_ELEMENTS(entries));
    return static_cast<GQuark>(quark);
}

GVariant* bytesVariant(const unsigned char* data, std::size_t size) {
    // An element size of 1 makes this an "ay". A null `data` with size 0 gives the empty byte
    // array that new characteristics and descriptors start with. The result is floating, for a
    // Value or g_variant_new to consume.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

GVariant* stringsVariant(const std::vector<std::string>& texts) {
    // Builds a floating "as". An empty vector gives an empty array, which is used for a device's
    // first UUIDs and for the invalidated list of PropertiesChanged.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const std::string& t : texts) g_variant_builder_add(&b, "s", t.c_str());
    return g_variant_builder_end(&b);
}

// ------------------------------------------------------------------ options

struct DeviceOption {
    // The address is stored in upper case after parseDevice, and the name is never empty. The
    // three flags come from the optional words after the name.
    std::string address, name;
    bool random = false, classic = false, known = false;
};

struct Options {
    // Options is filled by parseOptions, whose defaults match the usage text. FakeBluez keeps a
    // reference to it, so it must outlive the fake.
    std::string bus, standin, log;
    std::vector<DeviceOption> devices;
    std::string service = "fe25c237-0ece-443c-b0aa-e02033e7029d";
    std::string writeUuid = "27b7570b-359e-45a3-91bb-cf7e70049bd2";
    std::string notifyUuid = "27b7570b-359e-45a3-91bb-cf7e70049bd3";
    bool extraServices = true;
    unsigned mtu = 23;
    // parseOptions replaces a 0 with mtu-3 once every argument is read. For example, --mtu 185
    // gives pieces of 182 bytes.
    unsigned piece = 0;  // 0: MTU-3
    unsigned appearMs = 300;
    unsigned servicesMs = 500;
    // Here, in backAfterMs and in stallAfter, -1 means the option was not given. dropDue and
    // stallDue never fire then, and a computer that dropped the link stays dropped.
    long disconnectAfter = -1;
    long backAfterMs = -1;
    long stallAfter = -1;
    bool terminalIo = false;
};

bool parseNumber(const char* text, unsigned long most, unsigned long& out) {
    // A sign is refused up front because strtoul would accept "-1" and wrap it to a huge value.
    if (!text || !*text || *text == '-' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // The number must be decimal, fill the whole text and be at most `most`. "12ms" fails on *end
    // and "99999999999999999999" fails on errno.
    if (errno || *end || v > most) return false;
    out = v;
    return true;
}

std::string upper(std::string text) {
    // Addresses are compared in upper case. A --device option and a ConnectDevice call therefore
    // match whatever case each one used.
    for (char& c : text) c = static_cast<char>(g_ascii_toupper(c));
    return text;
}

bool validAddress(const std::string& a) {
    // For example "00:11:22:33:44:55" passes: positions 2, 5, 8, 11 and 14 are colons (i % 3 == 2)
    // and every other position is a hex digit.
    if (a.size() != 17) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i % 3 == 2 ? a[i] != ':' : !g_ascii_isxdigit(a[i])) return false;
    return true;
}

bool parseDevice(const std::string& text, DeviceOption& d) {
    std::vector<std::string> parts;
    // Splits on every comma and keeps empty parts. A trailing comma therefore yields an empty
    // flag, which the loop below rejects.
    for (std::size_t at = 0;;) {
        const std::size_t comma = text.find(',', at);
        parts.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // At least an address and a non-empty name are needed. Repeating a flag such as "known,known"
    // is accepted.
    if (parts.size() < 2 || !validAddress(parts[0]) || parts[1].empty()) return false;
    d.address = upper(parts[0]);
    d.name = parts[1];
    for (std::size_t i = 2; i < parts.size(); ++i) {
        if (parts[i] == "random")
            d.random = true;
        else if (parts[i] == "classic")
            d.classic = true;
        else if (parts[i] == "known")
            d.known = true;
        else
            return false;
    }
    return true;
}

bool validUuid(const std::string& u) {
    // The UUID needs 36 characters, dashes at 8, 13, 18 and 23 and hex digits everywhere else.
    // Letter case is kept as given.
    if (u.size() != 36) return false;
    for (std::size_t i = 0; i < u.size(); ++i)
        if (i == 8 || i == 13 || i == 18 || i == 23 ? u[i] != '-' : !g_ascii_isxdigit(u[i])) return false;
    return true;
}

// Empty when the command line is fine, else what is wrong with it.
std::string parseOptions(int argc, char** argv, Options& o) {
    // The default piece is worked out after the loop, so --mtu and --piece may appear in any
    // order.
    bool pieceGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The three value-less switches are handled before the value check. Every other word
        // consumes the next argument, even an unknown one.
        if (arg == "--extra-services") {
            o.extraServices = true;
            continue;
        }
        if (arg == "--terminal-io") {
            o.terminalIo = true;
            continue;
        }
        if (arg == "--no-extra-services") {
            o.extraServices = false;
            continue;
        }
        // A word in last place that is not a switch gets this message, because there is no value
        // left to pair it with.
        if (i + 1 >= argc) return arg + " needs a value (or is unknown)";
        const char* value = argv[++i];
        unsigned long n = 0;
        if (arg == "--bus") {
            o.bus = value;
        } else if (arg == "--standin") {
            o.standin = value;
        } else if (arg == "--log") {
            o.log = value;
        } else if (arg == "--device") {
            DeviceOption d;
            if (!parseDevice(value, d)) return std::string("bad --device ") + value;
            // Device object paths are built from the address, so two devices with one address
            // would collide on one path.
            for (const DeviceOption& other : o.devices)
                if (other.address == d.address) return "two devices at " + d.address;
            o.devices.push_back(d);
        } else if (arg == "--service" || arg == "--write-uuid" || arg == "--notify-uuid") {
            // The option name picks which field receives the UUID. All three use the same check.
            if (!validUuid(value)) return arg + ": not a 128-bit UUID: " + value;
            (arg == "--service"      ? o.service
             : arg == "--write-uuid" ? o.writeUuid
                                     : o.notifyUuid) = std::string(value);
        } else if (arg == "--mtu") {
            // The MTU must lie between 23 and 517. The limit on write length follows from it as
            // mtu-3.
            if (!parseNumber(value, 517, n) || n < 23) return "--mtu: 23 to 517";
            o.mtu = static_cast<unsigned>(n);
        } else if (arg == "--piece") {
            // --piece is not checked against the MTU. Notifications are cut into pieces of this
            // size whatever the MTU is.
            if (!parseNumber(value, 65535, n) || n == 0) return "--piece: a positive number";
            o.piece = static_cast<unsigned>(n);
            pieceGiven = true;
        } else if (arg == "--appear-ms" || arg == "--services-ms") {
            if (!parseNumber(value, 3600000, n)) return arg + ": a number of milliseconds";
            (arg == "--appear-ms" ? o.appearMs : o.servicesMs) = static_cast<unsigned>(n);
        } else if (arg == "--disconnect-after" || arg == "--stall-after") {
            // Both options count notifications sent over the whole run, not per connection,
            // because sent_ is never reset.
            if (!parseNumber(value, 1000000000, n)) return arg + ": a number of notifications";
            (arg == "--stall-after" ? o.stallAfter : o.disconnectAfter) = static_cast<long>(n);
        } else if (arg == "--back-after-ms") {
            if (!parseNumber(value, 3600000, n)) return arg + ": a number of milliseconds";
            o.backAfterMs = static_cast<long>(n);
        } else {
            return "unknown option " + arg;
        }
    }
    // These checks come after the loop, so the options may appear in any order. devices is never
    // empty afterwards, which computer() relies on.
    if (o.bus.empty()) return "--bus is required";
    if (o.devices.empty()) return "at least one --device (the dive computer) is required";
    if (!pieceGiven) o.piece = o.mtu - 3;
    return std::string();
}

// ------------------------------------------------------------------ the object tree

// Every exported object with its interfaces' properties. Each object has one
// interface of BlueZ's; ObjectManager's signals tell when objects come and go,
// PropertiesChanged when a property changes.
class Tree {
public:
    // The tree does not take references to the bus or the node info. FakeBluez owns both and
    // destroys the tree before releasing node_. Every object is registered with the same vtable
    // and user data, so calls from all of them reach one handler.
    Tree(GDBusConnection* bus, GDBusNodeInfo* node, const GDBusInterfaceVTable* vtable, gpointer user)
        : bus_(bus), node_(node), vtable_(vtable), user_(user) {}
    ~Tree() {
        // Unregisters whatever is still exported. No InterfacesRemoved is sent here.
        for (auto& [path, object] : objects_) g_dbus_connection_unregister_object(bus_, object.registration);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    bool has(const std::string& path) const { return objects_.count(path) != 0; }

    // Registers one interface from node_ at `path`. On success it records the properties and, for
    // any path but "/", announces the object with all three of its interfaces.
    bool add(const std::string& path, const std::string& interface, Properties properties) {
        GError* error = nullptr;
        const guint id = g_dbus_connection_register_object(
            bus_, path.c_str(), g_dbus_node_info_lookup_interface(node_, interface.c_str()), vtable_, user_,
            nullptr, &error);
        if (!id) {
            g_printerr("sorvane-fake-bluez: cannot export %s: %s\n", path.c_str(), error->message);
            g_error_free(error);
            return false;
        }
        // The entry is created only after the registration succeeded, so a failed export leaves
        // objects_ unchanged.
        Object& o = objects_[path];
        o.registration = id;
        o.interface = interface;
        o.properties = std::move(properties);
        // The root carries ObjectManager itself. It is never announced, and managedObjects leaves
        // it out as well.
        if (path != "/") {
            GVariantBuilder interfaces;
            g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
            addInterfaces(&interfaces, o);
            emit("/", kObjectManager, "InterfacesAdded",
                 g_variant_new("(oa{sa{sv}})", path.c_str(), &interfaces));
        }
        return true;
    }

    void remove(const std::string& path) {
        // An unknown path is ignored. disconnect relies on this when it removes the services of a
        // computer whose services were never resolved.
        auto it = objects_.find(path);
        if (it == objects_.end()) return;
        g_dbus_connection_unregister_object(bus_, it->second.registration);
        // The names are copied before erase, because erase destroys the stored interface string.
        const std::vector<std::string> names{kIntrospectable, kProperties, it->second.interface};
        objects_.erase(it);
        emit("/", kObjectManager, "InterfacesRemoved",
             g_variant_new("(o@as)", path.c_str(), stringsVariant(names)));
    }

    // The property, or null when the object has none of that name.
    GVariant* property(const std::string& path, const std::string& name) const {
        // Returns a borrowed pointer that stays valid until the property is set again, unset, or
        // its object is removed.
        auto it = objects_.find(path);
        if (it == objects_.end()) return nullptr;
        auto p = it->second.properties.find(name);
        return p == it->second.properties.end() ? nullptr : p->second.get();
    }

    // Changes a property; `always`: told even when the value is the same (a
    // notification repeating the last one).
    void set(const std::string& path, const std::string& name, GVariant* value, bool always = false) {
        // The value is taken first, so a floating argument is sunk and then released even when the
        // path is unknown.
        Value hold(value);
        auto it = objects_.find(path);
        if (it == objects_.end()) return;
        // operator[] creates a missing property. set therefore also adds properties, as onAppear
        // does with RSSI.
        Value& slot = it->second.properties[name];
        // An empty slot never counts as the same value, so adding a property always emits a
        // signal.
        const bool same = slot.get() && g_variant_equal(slot.get(), hold.get());
        slot = hold;
        // Notifications pass `always` so that two identical pieces in a row each raise
        // PropertiesChanged. Otherwise the client would miss the second one.
        if (same && !always) return;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", name.c_str(), hold.get());
        emit(path, kProperties, "PropertiesChanged",
             g_variant_new("(sa{sv}@as)", it->second.interface.c_str(), &changed, stringsVariant({})));
    }

    // Takes a property away (BlueZ drops RSSI when discovery ends).
    void unset(const std::string& path, const std::string& name) {
        // Nothing is emitted when the property was not there. Otherwise the signal carries an
        // empty change set and names the property as invalidated.
        auto it = objects_.find(path);
        if (it == objects_.end() || !it->second.properties.erase(name)) return;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        emit(path, kProperties, "PropertiesChanged",
             g_variant_new("(sa{sv}@as)", it->second.interface.c_str(), &changed, stringsVariant({name})));
    }

    GVariant* managedObjects() const {
        // Builds a snapshot of every object except the root, each with its three interfaces, in
        // the reply tuple GetManagedObjects expects.
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
        for (const auto& [path, object] : objects_) {
            if (path == "/") continue;
            GVariantBuilder interfaces;
            g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
            addInterfaces(&interfaces, object);
            g_variant_builder_add(&all, "{oa{sa{sv}}}", path.c_str(), &interfaces);
        }
        return g_variant_new("(a{oa{sa{sv}}})", &all);
    }

    void emit(const std::string& path, const char* interface, const char* member, GVariant* parameters) {
        // A null destination makes this a broadcast signal. Failures are printed and not returned,
        // and the floating parameters are consumed either way.
        GError* error = nullptr;
        if (!g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), interface, member, parameters,
                                           &error)) {
            g_printerr("sorvane-fake-bluez: cannot send %s: %s\n", member, error->message);
            g_error_free(error);
        }
    }

private:
    struct Object {
        // registration is the id to unregister with, and interface is the one BlueZ interface that
        // the object's properties belong to.
        guint registration = 0;
        std::string interface;
        Properties properties;
    };

    // BlueZ lists the two standard interfaces with every object, empty.
    static void addInterfaces(GVariantBuilder* b, const Object& o) {
        // Introspectable and Properties are listed first, then the object's own interface with all
        // of its current properties.
        for (const char* standard : {kIntrospectable, kProperties}) {
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(b, "{sa{sv}}", standard, &none);
        }
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        for (const auto& [name, value] : o.properties)
            g_variant_builder_add(&props, "{sv}", name.c_str(), value.get());
        g_variant_builder_add(b, "{sa{sv}}", o.interface.c_str(), &props);
    }

    GDBusConnection* bus_;
    GDBusNodeInfo* node_;
    const GDBusInterfaceVTable* vtable_;
    gpointer user_;
    std::map<std::string, Object> objects_;
};

// ------------------------------------------------------------------ the adapter and its devices

struct Device {
    // One Device per --device option, kept in command-line order, so the first one is the dive
    // computer. A Device exists whether or not it is exported.
    DeviceOption option;
    std::string path;
    // Set only for the first device. deviceCall uses it to refuse Connect on every other device.
    bool computer = false;
    bool present = false;  // exported
    bool connected = false;
    bool resolved = false;
    // drop sets this and onBack clears it, if --back-after-ms was given. While it is set, Connect
    // and ConnectDevice fail.
    bool dropped = false;  // out of range for good
    // Given a different value per device in the constructor. It is exported as RSSI only while
    // discovery has found the device.
    gint16 rssi = -60;
    // Non-zero while a resolve is scheduled after Connect. disconnect and the destructor cancel
    // it.
    guint servicesTimer = 0;
};

// ComputerWrite bytes go to computerWrite and ComputerNotify carries the replies. A one-byte write
// to CreditsIn grants credits, and Manufacturer answers reads with kManufacturer. Other
// characteristics are only checked and logged.
enum class Role { ComputerWrite, ComputerNotify, CreditsIn, CreditsOut, Manufacturer, Other };

struct Characteristic {
    // The flags decide which methods are allowed. ReadValue needs "read" and WriteValue needs
    // "write" or "write-without-response". Notify sessions need "notify" or "indicate", and only
    // "notify" gets a descriptor object.
    std::string uuid;
    std::vector<std::string> flags;
    Role role = Role::Other;
    // Unique bus names are kept as a set, so a client that calls StartNotify twice still needs
    // only one StopNotify. Notifying stays true while the set is not empty.
    std::set<std::string> notifying;  // the clients that asked for notifications
    bool has(const char* flag) const {
        for (const std::string& f : flags)
            if (f == flag) return true;
        return false;
    }
};

// Everything runs on the GLib main loop. onCall, onGet and onSet receive every D-Bus access to the
// exported objects. Timers continue what a call started: appearance after discovery, resolution
// after Connect, sending after a write, and return after a drop.
class FakeBluez {
public:
    FakeBluez(GDBusConnection* bus, const Options& options, ReplyFunction reply, FILE* log)
        : bus_(bus), options_(options), reply_(reply), log_(log) {
        GError* error = nullptr;
        node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        // kIntrospection is a constant, so a parse failure can only mean the XML itself is broken.
        // g_error aborts the program.
        if (!node_) g_error("introspection: %s", error->message);
        // tree_ is assigned in the body, after vtable_ has been initialized, and gets `this` so
        // that every exported object calls back into this instance.
        tree_ = std::make_unique<Tree>(bus_, node_, &vtable_, this);
        for (std::size_t i = 0; i < options.devices.size(); ++i) {
            Device d;
            d.option = options.devices[i];
            std::string tail = d.option.address;
            // For example, 00:11:22:33:44:55 becomes /org/bluez/hci0/dev_00_11_22_33_44_55.
            for (char& c : tail)
                if (c == ':') c = '_';
            d.path = std::string(kAdapterPath) + "/dev_" + tail;
            // computer() returns devices_.front(). It is valid because parseOptions requires at
            // least one device.
            d.computer = i == 0;
            // Devices get RSSI values of -52, -59, -66, -73, -80 and -87 by position. The seventh
            // device wraps back to -52.
            d.rssi = static_cast<gint16>(-52 - 7 * static_cast<int>(i % 6));
            devices_.push_back(d);
        }
        // Clients that leave the bus stop their discovery and notifications, as with BlueZ.
        ownerChanged_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &FakeBluez::onOwnerChanged, this, nullptr);
    }
    ~FakeBluez() {
        // Each source that can still fire is removed before the object goes, so no callback runs
        // on a destroyed FakeBluez. The tree is destroyed before node_ is released.
        g_dbus_connection_signal_unsubscribe(bus_, ownerChanged_);
        for (Device& d : devices_)
            if (d.servicesTimer) g_source_remove(d.servicesTimer);
        if (appearTimer_) g_source_remove(appearTimer_);
        if (sendSource_) g_source_remove(sendSource_);
        tree_.reset();
        g_dbus_node_info_unref(node_);
    }
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    bool start() {
        // The root goes first so that ObjectManager is exported before any InterfacesAdded is sent
        // from it.
        if (!tree_->add("/", kObjectManager, {})) return false;
        Properties adapter;
        adapter["Address"] = Value(g_variant_new_string(kAdapterAddress));
        adapter["AddressType"] = Value(g_variant_new_string("public"));
        adapter["Name"] = Value(g_variant_new_string("sorvane-test"));
        adapter["Alias"] = Value(g_variant_new_string("sorvane-test"));
        adapter["Class"] = Value(g_variant_new_uint32(0x6c010c));
        adapter["Powered"] = Value(g_variant_new_boolean(TRUE));
        adapter["Discoverable"] = Value(g_variant_new_boolean(FALSE));
        adapter["Pairable"] = Value(g_variant_new_boolean(TRUE));
        // Stays false until the first StartDiscovery. Only startDiscovery and stopDiscovery change
        // it.
        adapter["Discovering"] = Value(g_variant_new_boolean(FALSE));
        adapter["UUIDs"] = Value(
            stringsVariant({"00001801-0000-1000-8000-00805f9b34fb", "00001800-0000-1000-8000-00805f9b34fb"}));
        if (!tree_->add(kAdapterPath, kAdapter, adapter)) return false;
        // Known devices are exported without RSSI. They get it once a discovery has run for
        // appearMs.
        for (Device& d : devices_)
            if (d.option.known && !exportDevice(d, false)) return false;
        return true;
    }

private:
    // ---- helpers

    void log(const std::string& line) {
        // Each line is flushed at once, so a test can read the log while this program is still
        // running.
        if (!log_) return;
        std::fprintf(log_, "%s\n", line.c_str());
        std::fflush(log_);
    }

    Device* deviceAt(const std::string& path) {
        // Returns null for paths that are not devices, such as the adapter's or those of GATT
        // objects.
        for (Device& d : devices_)
            if (d.path == path) return &d;
        return nullptr;
    }
    Device& computer() { return devices_.front(); }

    // Returns true so a handler can end with `return fail(...)`. The call has then been answered,
    // and onCall sends no UnknownMethod.
    static bool fail(GDBusMethodInvocation* call, const char* name, const char* message) {
        g_dbus_method_invocation_return_dbus_error(call, name, message);
        return true;
    }

    bool exportDevice(Device& d, bool rssi) {
        // `rssi` is true only when discovery finds the device. Export through --device known or
        // ConnectDevice leaves RSSI out.
        Properties p;
        p["Address"] = Value(g_variant_new_string(d.option.address.c_str()));
        p["AddressType"] = Value(g_variant_new_string(d.option.random ? "random" : "public"));
        p["Name"] = Value(g_variant_new_string(d.option.name.c_str()));
        p["Alias"] = Value(g_variant_new_string(d.option.name.c_str()));
        if (d.option.classic) p["Class"] = Value(g_variant_new_uint32(0x240404));  // a headset
        p["Paired"] = Value(g_variant_new_boolean(FALSE));
        p["Bonded"] = Value(g_variant_new_boolean(FALSE));
        p["Trusted"] = Value(g_variant_new_boolean(FALSE));
        p["Blocked"] = Value(g_variant_new_boolean(FALSE));
        p["LegacyPairing"] = Value(g_variant_new_boolean(FALSE));
        if (rssi) p["RSSI"] = Value(g_variant_new_int16(d.rssi));
        p["Connected"] = Value(g_variant_new_boolean(FALSE));
        // Empty until resolve fills in the sorted service UUIDs.
        p["UUIDs"] = Value(stringsVariant({}));
        p["Adapter"] = Value(g_variant_new_object_path(kAdapterPath));
        p["ServicesResolved"] = Value(g_variant_new_boolean(FALSE));
        if (!tree_->add(d.path, kDevice, p)) return false;
        d.present = true;
        return true;
    }

    // ---- discovery

    bool discovering() const { return !discoveryClients_.empty(); }

    void startDiscovery() {
        // Called only for the first client of a discovery. The appearance timer is one-shot and
        // fires after appearMs.
        tree_->set(kAdapterPath, "Discovering", g_variant_new_boolean(TRUE));
        log("discovery-start");
        appearTimer_ = g_timeout_add(options_.appearMs, &FakeBluez::onAppear, this);
    }

    void stopDiscovery() {
        // Cancels a pending appearance, so devices not found yet stay unexported. RSSI is then
        // removed from every exported device.
        if (appearTimer_) g_source_remove(appearTimer_);
        appearTimer_ = 0;
        for (Device& d : devices_)
            if (d.present) tree_->unset(d.path, "RSSI");
        tree_->set(kAdapterPath, "Discovering", g_variant_new_boolean(FALSE));
        log("discovery-stop");
    }

    static gboolean onAppear(gpointer self) {
        // Exports every device that is not exported, with RSSI. This includes devices taken away
        // by RemoveDevice. Devices already exported get their RSSI back, because set adds the
        // missing property.
        auto* fake = static_cast<FakeBluez*>(self);
        fake->appearTimer_ = 0;
        for (Device& d : fake->devices_) {
            if (d.present)
                fake->tree_->set(d.path, "RSSI", g_variant_new_int16(d.rssi));
            else
                fake->exportDevice(d, true);
        }
        return G_SOURCE_REMOVE;
    }

    // ---- connections

    std::vector<std::pair<std::string, Characteristic>> gattLayout() const {
        // Built fresh on every call, in handle order under the computer's path. The Terminal I/O
        // branch returns early, so the --write-uuid and --notify-uuid characteristics are left out
        // there.
        const std::string root = devices_.front().path;
        std::vector<std::pair<std::string, Characteristic>> chars;
        if (options_.extraServices) {
            chars.push_back(
                {root + "/service0006/char0007", {kManufacturerName, {"read"}, Role::Manufacturer, {}}});
            chars.push_back(
                {root + "/service0009/char000a", {kDfuControl, {"write", "notify"}, Role::Other, {}}});
            chars.push_back(
                {root + "/service0009/char000d", {kDfuPacket, {"write-without-response"}, Role::Other, {}}});
        }
        if (options_.terminalIo) {
            // Telit's Terminal I/O: picked by position, as its clients do.
            chars.push_back({root + "/service0010/char0011",
                             {kTioDataIn, {"write-without-response", "write"}, Role::ComputerWrite, {}}});
            chars.push_back({root + "/service0010/char0013", {kTioDataOut, {"notify"}, Role::ComputerNotify, {}}});
            chars.push_back({root + "/service0010/char0016", {kTioCreditsIn, {"write"}, Role::CreditsIn, {}}});
            chars.push_back({root + "/service0010/char0018", {kTioCreditsOut, {"indicate"}, Role::CreditsOut, {}}});
            return chars;
        }
        chars.push_back({root + "/service0010/char0011",
                         {options_.writeUuid, {"write-without-response", "write"}, Role::ComputerWrite, {}}});
        chars.push_back(
            {root + "/service0010/char0013", {options_.notifyUuid, {"notify"}, Role::ComputerNotify, {}}});
        return chars;
    }

    std::vector<std::pair<std::string, std::string>> serviceLayout() const {
        // The order matters: resolve adds the services in this order and disconnect removes them
        // in reverse.
        const std::string root = devices_.front().path;
        std::vector<std::pair<std::string, std::string>> services;
        if (options_.extraServices) {
            services.push_back({root + "/service0006", kDeviceInformation});
            services.push_back({root + "/service0009", kDfuService});
        }
        services.push_back({root + "/service0010", options_.terminalIo ? kTioService : options_.service});
        return services;
    }

    static std::string descriptorOf(const std::string& charPath) {
        // The client configuration descriptor sits two handles after the declaration.
        const unsigned long handle = std::strtoul(charPath.substr(charPath.size() - 4).c_str(), nullptr, 16);
        char tail[16];
        std::snprintf(tail, sizeof tail, "/desc%04lx", handle + 2);
        return charPath + tail;
    }

    void connect(Device& d) {
        // Connected becomes true at once, as with BlueZ. The GATT objects come only when the
        // services timer fires.
        d.connected = true;
        tree_->set(d.path, "Connected", g_variant_new_boolean(TRUE));
        d.servicesTimer = g_timeout_add(options_.servicesMs, &FakeBluez::onServicesResolved, this);
    }

    static gboolean onServicesResolved(gpointer self) {
        // Always resolves the computer, because connect is called only for the computer.
        auto* fake = static_cast<FakeBluez*>(self);
        Device& d = fake->computer();
        d.servicesTimer = 0;
        fake->resolve(d);
        return G_SOURCE_REMOVE;
    }

    void resolve(Device& d) {
        // For each service it adds the service object, then every characteristic under that path,
        // then a descriptor for each "notify" characteristic. characteristics_ is refilled with
        // empty notify sessions.
        std::vector<std::string> uuids;
        for (const auto& [path, uuid] : serviceLayout()) {
            Properties p;
            p["UUID"] = Value(g_variant_new_string(uuid.c_str()));
            p["Device"] = Value(g_variant_new_object_path(d.path.c_str()));
            p["Primary"] = Value(g_variant_new_boolean(TRUE));
            p["Includes"] = Value(g_variant_new_objv(nullptr, 0));
            tree_->add(path, kService, p);
            uuids.push_back(uuid);
            for (auto& [charPath, c] : gattLayout()) {
                // The prefix includes the slash, so service0010 does not also match
                // characteristics under a service whose path merely starts with it.
                if (charPath.compare(0, path.size() + 1, path + "/") != 0) continue;
                Properties cp;
                cp["UUID"] = Value(g_variant_new_string(c.uuid.c_str()));
                cp["Service"] = Value(g_variant_new_object_path(path.c_str()));
                cp["Value"] = Value(bytesVariant(nullptr, 0));
                cp["Flags"] = Value(stringsVariant(c.flags));
                cp["MTU"] = Value(g_variant_new_uint16(static_cast<guint16>(options_.mtu)));
                // Only "notify" characteristics get a Notifying property. The "indicate"
                // characteristic for credits out has neither that property nor a descriptor.
                if (c.has("notify")) cp["Notifying"] = Value(g_variant_new_boolean(FALSE));
                tree_->add(charPath, kCharacteristic, cp);
                if (c.has("notify")) {
                    Properties dp;
                    dp["UUID"] = Value(g_variant_new_string(kClientConfiguration));
                    dp["Characteristic"] = Value(g_variant_new_object_path(charPath.c_str()));
                    dp["Value"] = Value(bytesVariant(nullptr, 0));
                    dp["Flags"] = Value(stringsVariant({"read", "write"}));
                    tree_->add(descriptorOf(charPath), kDescriptor, dp);
                }
                characteristics_[charPath] = c;
            }
        }
        // The service UUIDs are sorted before they are set as the device's UUIDs.
        std::sort(uuids.begin(), uuids.end());
        d.resolved = true;
        tree_->set(d.path, "UUIDs", stringsVariant(uuids));
        // Set last, so a client reacting to ServicesResolved can already find every service,
        // characteristic and descriptor.
        tree_->set(d.path, "ServicesResolved", g_variant_new_boolean(TRUE));
        log("resolved " + d.option.address);
    }

    // The link ends, by the client or the computer: the GATT objects go, as
    // BlueZ takes them away for a device that is not bonded.
    void disconnect(Device& d) {
        // A pending resolution is cancelled, so a Disconnect before the timer fires leaves no GATT
        // objects behind.
        if (d.servicesTimer) g_source_remove(d.servicesTimer);
        d.servicesTimer = 0;
        // Bytes not yet answered, unsent notifications, credits and the stall all end with the
        // link. sent_, droppedOnce_ and stalledOnce_ carry over. For example, --stall-after 5 with
        // three notifications per connection stalls during the second connection.
        pending_.clear();
        held_.clear();
        credits_ = 0;
        stalling_ = false;
        if (d.resolved) tree_->set(d.path, "ServicesResolved", g_variant_new_boolean(FALSE));
        d.resolved = false;
        // Paths are walked in reverse sorted order, and each descriptor is removed just before its
        // characteristic. Children therefore always leave before their parents.
        for (auto it = characteristics_.rbegin(); it != characteristics_.rend(); ++it) {
            if (it->second.has("notify")) tree_->remove(descriptorOf(it->first));
            tree_->remove(it->first);
        }
        characteristics_.clear();
        const auto services = serviceLayout();
        // Services are removed after all characteristics, whether or not they were ever added.
        // Tree::remove ignores those that are missing.
        for (auto it = services.rbegin(); it != services.rend(); ++it) tree_->remove(it->first);
        d.connected = false;
        tree_->set(d.path, "Connected", g_variant_new_boolean(FALSE));
    }

    // ---- the computer's link

    void computerWrite(const Bytes& bytes) {
        if (!reply_ || stalling_) return;
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        // Requests are cut by count only. Writes of 2 bytes and then 2 more make one request of 4
        // bytes, and every held byte goes into that one reply.
        if (held_.size() < 3) return;
        Bytes answer(70000);
        // The buffer holds 70000 bytes, and the answer is cut to the length that standin_ble_reply
        // returns.
        answer.resize(reply_(held_.data(), held_.size(), answer.data(), answer.size()));
        held_.clear();
        // Nothing goes out unless the client listens, as with the real thing.
        if (!notifyCharacteristic() || notifyCharacteristic()->second.notifying.empty()) return;
        // For example, a 45-byte answer with piece 20 becomes pieces of 20, 20 and 5 bytes. An
        // empty answer adds nothing.
        for (std::size_t at = 0; at < answer.size(); at += options_.piece)
            pending_.emplace_back(answer.begin() + static_cast<std::ptrdiff_t>(at),
                                  answer.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                       answer.size(), at + options_.piece)));
        // The notifications follow the write's reply.
        if (!pending_.empty() && !sendSource_)
            sendSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &FakeBluez::onSend, this, nullptr);
    }

    std::pair<const std::string, Characteristic>* notifyCharacteristic() {
        // Null while the services are not resolved. The returned pointer points into
        // characteristics_ and is invalid once disconnect clears that map.
        for (auto& entry : characteristics_)
            if (entry.second.role == Role::ComputerNotify) return &entry;
        return nullptr;
    }

    bool dropDue() const {
        // For example, --disconnect-after 0 drops the link before the first notification of the
        // first answer.
        return options_.disconnectAfter >= 0 && !droppedOnce_ && sent_ >= options_.disconnectAfter;
    }
    bool stallDue() const {
        return options_.stallAfter >= 0 && !stalledOnce_ && sent_ >= options_.stallAfter;
    }

    static gboolean onSend(gpointer self) {
        auto* fake = static_cast<FakeBluez*>(self);
        // Sends the whole queue in one run. The drop and stall checks before each piece catch a
        // limit already reached, and the checks after it make the limit exact. With
        // --disconnect-after 2 and three pieces, two are sent and then the link drops.
        fake->sendSource_ = 0;
        while (!fake->pending_.empty()) {
            if (fake->dropDue()) return fake->drop();
            if (fake->stallDue()) return fake->stall();
            auto* notify = fake->notifyCharacteristic();
            // A client that stopped listening loses what was still queued.
            if (!notify || notify->second.notifying.empty()) {
                fake->pending_.clear();
                break;
            }
            // Terminal I/O: nothing more until the client grants credits.
            if (fake->options_.terminalIo && fake->credits_ == 0) break;
            if (fake->options_.terminalIo) --fake->credits_;
            const Bytes piece = std::move(fake->pending_.front());
            fake->pending_.pop_front();
            // Passes `always`, so a piece equal to the last one still reaches the client as a
            // PropertiesChanged.
            fake->tree_->set(notify->first, "Value", bytesVariant(piece.data(), piece.size()), true);
            ++fake->sent_;
            fake->log("notify " + std::to_string(piece.size()));
            if (fake->dropDue()) return fake->drop();
            if (fake->stallDue()) return fake->stall();
        }
        return G_SOURCE_REMOVE;
    }

    gboolean drop() {
        // disconnect empties the queue, so nothing queued survives a drop. The result is returned
        // so that onSend ends its source.
        Device& d = computer();
        d.dropped = true;
        droppedOnce_ = true;
        disconnect(d);
        log("dropped " + d.option.address);
        // The timer id is not kept, and the computer's return only clears `dropped`. The device
        // stays exported and must be connected again.
        if (options_.backAfterMs >= 0)
            g_timeout_add(static_cast<guint>(options_.backAfterMs), &FakeBluez::onBack, this);
        return G_SOURCE_REMOVE;
    }

    static gboolean onBack(gpointer self) {
        auto* fake = static_cast<FakeBluez*>(self);
        Device& d = fake->computer();
        // The link is not restored here. A client must call Connect or ConnectDevice again.
        d.dropped = false;
        fake->log("back " + d.option.address);
        return G_SOURCE_REMOVE;
    }

    // Silent, with the link up: what is still to send never comes.
    gboolean stall() {
        // computerWrite ignores writes while stalling_ is set, and only disconnect resets it.
        // stalledOnce_ keeps the stall from happening a second time in this run.
        stalling_ = true;
        stalledOnce_ = true;
        pending_.clear();
        log("stalled " + computer().option.address);
        return G_SOURCE_REMOVE;
    }

    // ---- D-Bus

    void clientGone(const std::string& name) {
        // Discovery stops only when the last client that started it is gone. A characteristic
        // turns Notifying off only when its last listener left.
        if (discoveryClients_.erase(name) && !discovering()) stopDiscovery();
        for (auto& [path, c] : characteristics_)
            if (c.notifying.erase(name) && c.notifying.empty())
                tree_->set(path, "Notifying", g_variant_new_boolean(FALSE));
    }

    static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer self) {
        // Only unique names (starting with ':') with an empty new owner mean that a client left
        // the bus. Changes of well-known names are ignored.
        const gchar *name = nullptr, *before = nullptr, *after = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
        if (name[0] == ':' && !*after) static_cast<FakeBluez*>(self)->clientGone(name);
    }

    // Each handler returns false for a method it does not know, and onCall then answers
    // UnknownMethod. A null sender, as on a peer connection, is passed on as an empty name.
    static void onCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* call,
                       gpointer self) {
        auto* fake = static_cast<FakeBluez*>(self);
        const std::string i = interface;
        bool answered = false;
        if (i == kObjectManager)
            answered = fake->objectManagerCall(method, call);
        else if (i == kAdapter)
            answered = fake->adapterCall(sender ? sender : "", method, parameters, call);
        else if (i == kDevice)
            answered = fake->deviceCall(path, method, call);
        else if (i == kCharacteristic)
            answered = fake->characteristicCall(sender ? sender : "", path, method, parameters, call);
        else if (i == kDescriptor)
            answered = fake->descriptorCall(path, method, call);
        if (!answered)
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       method);
    }

    static GVariant* onGet(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                           GError** error, gpointer self) {
        // GDBus takes ownership of what a get handler returns, so the stored value gets an extra
        // reference. A missing name is answered with InvalidArgs.
        GVariant* v = static_cast<FakeBluez*>(self)->tree_->property(path, name);
        if (v) return g_variant_ref(v);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property '%s'", name);
        return nullptr;
    }

    static gboolean onSet(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                          const gchar* name, GVariant* value, GError** error, gpointer self) {
        // Turning Powered off is refused as org.bluez.Error.Failed. Every other write is stored
        // through Tree::set, which emits PropertiesChanged when the value differs.
        auto* fake = static_cast<FakeBluez*>(self);
        const std::string property = name;
        if (std::string(interface) == kAdapter && property == "Powered" && !g_variant_get_boolean(value)) {
            g_set_error_literal(error, bluezFailed(), 0, "Not Supported");
            return FALSE;
        }
        if (std::string(interface) == kDevice && property == "Alias" &&
            !*g_variant_get_string(value, nullptr)) {
            // An empty alias goes back to the name.
            fake->tree_->set(path, name, g_variant_ref(fake->tree_->property(path, "Name")));
            return TRUE;
        }
        // The value belongs to GDBus, so it gets its own reference before set takes it over.
        fake->tree_->set(path, name, g_variant_ref(value));
        return TRUE;
    }

    bool objectManagerCall(const std::string& method, GDBusMethodInvocation* call) {
        if (method != "GetManagedObjects") return false;
        g_dbus_method_invocation_return_value(call, tree_->managedObjects());
        return true;
    }

    bool adapterCall(const std::string& sender, const std::string& method, GVariant* parameters,
                     GDBusMethodInvocation* call) {
        if (method == "StartDiscovery") {
            // Each sender may run one discovery. A second StartDiscovery from the same client
            // fails, and only the first client overall starts the scan.
            if (discoveryClients_.count(sender))
                return fail(call, "org.bluez.Error.InProgress", "Operation already in progress");
            const bool first = !discovering();
            discoveryClients_.insert(sender);
            if (first) startDiscovery();
        } else if (method == "StopDiscovery") {
            // A client may stop only the discovery it started itself. Discovery ends when the last
            // client stops.
            if (!discoveryClients_.erase(sender))
                return fail(call, "org.bluez.Error.Failed", "No discovery started");
            if (!discovering()) stopDiscovery();
        } else if (method == "SetDiscoveryFilter") {
            // A missing Transport counts as "auto". Other keys in the filter are ignored, and a
            // refused filter is not logged.
            GVariant* filter = g_variant_get_child_value(parameters, 0);
            const gchar* transport = "auto";
            g_variant_lookup(filter, "Transport", "&s", &transport);
            const std::string t = transport;
            const bool fine = t == "auto" || t == "le" || t == "bredr";
            if (fine) log("filter transport=" + t);
            g_variant_unref(filter);
            if (!fine)
                return fail(call, "org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
        } else if (method == "GetDiscoveryFilters") {
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(@as)", stringsVariant({"UUIDs", "RSSI", "Pathloss", "Transport",
                                                             "DuplicateData", "Discoverable", "Pattern"})));
            return true;
        } else if (method == "RemoveDevice") {
            const gchar* path = nullptr;
            // The device must be exported. A connected computer is disconnected first, so its GATT
            // objects go before the device. A later discovery or ConnectDevice can export it
            // again.
            g_variant_get(parameters, "(&o)", &path);
            Device* d = deviceAt(path);
            if (!d || !d->present) return fail(call, "org.bluez.Error.DoesNotExist", "Does Not Exist");
            log("remove " + d->option.address);
            if (d->connected) disconnect(*d);
            tree_->remove(d->path);
            d->present = false;
        } else if (method == "ConnectDevice") {
            // The call is logged before any check, so refused calls also appear. The address is
            // upper-cased, and a missing AddressType is logged as "none".
            GVariant* props = g_variant_get_child_value(parameters, 0);
            const gchar* address = nullptr;
            const gchar* type = nullptr;
            g_variant_lookup(props, "Address", "&s", &address);
            g_variant_lookup(props, "AddressType", "&s", &type);
            const std::string a = address ? upper(address) : std::string(), t = type ? type : "";
            g_variant_unref(props);
            log("connect-device " + (a.empty() ? std::string("none") : a) + " " + (t.empty() ? "none" : t));
            if (a.empty() || !validAddress(a) || (!t.empty() && t != "public" && t != "random"))
                return fail(call, "org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
            Device& c = computer();
            if (a != c.option.address)
                return fail(call, "org.bluez.Error.Failed", "le-connection-abort-by-local");
            // ConnectDevice only creates a device that is not exported yet. An exported computer
            // must be connected through Device1.Connect.
            if (c.present) return fail(call, "org.bluez.Error.AlreadyExists", "Already Exists");
            // Asked for as the wrong kind of address, the computer never answers.
            if (c.dropped || t != (c.option.random ? "random" : "public"))
                return fail(call, "org.bluez.Error.Failed", "le-connection-abort-by-local");
            // The device is exported without RSSI, then Connected is set at once, and the reply
            // carries the device path. Services follow after servicesMs.
            if (!exportDevice(c, false)) return fail(call, "org.bluez.Error.Failed", "Failed");
            connect(c);
            g_dbus_method_invocation_return_value(call, g_variant_new("(o)", c.path.c_str()));
            return true;
        } else {
            return false;
        }
        g_dbus_method_invocation_return_value(call, nullptr);
        return true;
    }

    bool deviceCall(const std::string& path, const std::string& method, GDBusMethodInvocation* call) {
        // A path that is not a device, which should not happen since Device1 is exported only at
        // device paths, falls through to UnknownMethod.
        Device* d = deviceAt(path);
        if (!d) return false;
        if (method == "Connect") {
            // Connect is logged before the checks. The error text depends on whether the device
            // has a Class, that is whether it was declared classic.
            log("connect " + d->option.address);
            if (!d->computer)
                return fail(
                    call, "org.bluez.Error.Failed",
                    d->option.classic ? "br-connection-profile-unavailable" : "le-connection-abort-by-local");
            if (d->dropped) return fail(call, "org.bluez.Error.Failed", "le-connection-abort-by-local");
            // Connecting again while connected succeeds and changes nothing, and it does not
            // schedule a second resolution.
            if (!d->connected) connect(*d);
        } else if (method == "Disconnect") {
            // The log line and disconnect happen only for a connected device. Otherwise the call
            // fails with NotConnected.
            if (!d->connected) return fail(call, "org.bluez.Error.NotConnected", "Not Connected");
            log("disconnect " + d->option.address);
            disconnect(*d);
        } else {
            return false;
        }
        g_dbus_method_invocation_return_value(call, nullptr);
        return true;
    }

    bool characteristicCall(const std::string& sender, const std::string& path, const std::string& method,
                            GVariant* parameters, GDBusMethodInvocation* call) {
        // A characteristic already removed by disconnect can still be called by a client that kept
        // its path, and every such call fails with NotConnected.
        auto it = characteristics_.find(path);
        if (it == characteristics_.end() || !computer().connected)
            return fail(call, "org.bluez.Error.NotConnected", "Not Connected");
        Characteristic& c = it->second;
        if (method == "ReadValue") {
            log("read " + c.uuid);
            if (!c.has("read")) return fail(call, "org.bluez.Error.NotPermitted", "Read not permitted");
            // Only the manufacturer characteristic has text. For example, offset 8 of the 18-byte
            // text returns its last 10 bytes, offset 18 returns nothing, and offset 19 fails.
            const std::string text = c.role == Role::Manufacturer ? kManufacturer : "";
            GVariant* options = g_variant_get_child_value(parameters, 0);
            guint16 offset = 0;
            g_variant_lookup(options, "offset", "q", &offset);
            g_variant_unref(options);
            if (offset > text.size()) return fail(call, "org.bluez.Error.InvalidOffset", "Invalid offset");
            const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + offset;
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(@ay)", bytesVariant(bytes, text.size() - offset)));
            return true;
        }
        if (method == "WriteValue") {
            GVariant* value = nullptr;
            GVariant* options = nullptr;
            // Both children are taken with new references. The bytes are copied into `bytes`
            // before both are released.
            g_variant_get(parameters, "(@ay@a{sv})", &value, &options);
            gsize n = 0;
            const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(value, &n, 1));
            const Bytes bytes(data, data + n);
            const gchar* given = nullptr;
            g_variant_lookup(options, "type", "&s", &given);
            guint16 offset = 0;
            g_variant_lookup(options, "offset", "q", &offset);
            // With no "type" option the default is "request" when the characteristic has "write",
            // else "command".
            const std::string type = given ? given : (c.has("write") ? "request" : "command");
            g_variant_unref(options);
            g_variant_unref(value);
            const char* error = nullptr;
            const char* message = nullptr;
            // The checks run in this order: an unknown type, then no write flag at all, then an
            // unsupported mode (reliable, a non-zero offset, or a type without its flag), then the
            // length. With MTU 23, at most 20 bytes pass.
            if (type != "command" && type != "request" && type != "reliable") {
                error = "org.bluez.Error.InvalidArguments";
                message = "Invalid arguments in method call";
            } else if (!c.has("write") && !c.has("write-without-response")) {
                error = "org.bluez.Error.NotPermitted";
                message = "Write not permitted";
            } else if (type == "reliable" || offset != 0 ||
                       (type == "command" && !c.has("write-without-response")) ||
                       (type == "request" && !c.has("write"))) {
                error = "org.bluez.Error.NotSupported";
                message = "Operation is not supported";
            } else if (n > options_.mtu - 3) {
                error = "org.bluez.Error.InvalidValueLength";
                message = "Invalid Length";
            }
            // Refused writes are logged as well, with " refused" appended, before the error is
            // sent.
            const std::string what = std::to_string(n) + " " + type + (error ? " refused" : "");
            log(c.role == Role::ComputerWrite ? "write " + what : "write-other " + c.uuid + " " + what);
            if (error) return fail(call, error, message);
            // The reply is queued first, so any notifications computerWrite schedules come after
            // it on the bus.
            g_dbus_method_invocation_return_value(call, nullptr);
            if (c.role == Role::ComputerWrite) computerWrite(bytes);
            // Only a one-byte write grants credits, and a value of 10 adds 10. Writes of any other
            // length succeed but grant nothing.
            if (c.role == Role::CreditsIn && bytes.size() == 1) {
                credits_ += bytes[0];
                log("credits " + std::to_string(bytes[0]));
                // Restarts sending that onSend paused for want of credits, unless a send is
                // already scheduled.
                if (!pending_.empty() && !sendSource_)
                    sendSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &FakeBluez::onSend, this, nullptr);
            }
            return true;
        }
        if (method == "StartNotify" || method == "StopNotify") {
            const bool start = method == "StartNotify";
            log(std::string(start ? "start-notify " : "stop-notify ") + c.uuid);
            // "indicate" counts too, so the Terminal I/O credits-out characteristic can be started
            // even though it has no Notifying property.
            if (!c.has("notify") && !c.has("indicate"))
                return fail(call, "org.bluez.Error.NotSupported", "Operation is not supported");
            if (start) {
                // Starting again from the same sender is accepted and changes nothing. Notifying
                // emits a signal only when it goes from false to true.
                c.notifying.insert(sender);
                tree_->set(path, "Notifying", g_variant_new_boolean(TRUE));
            } else {
                // StopNotify fails for a sender that has no session. Notifying turns off only when
                // the last session ends.
                if (!c.notifying.erase(sender))
                    return fail(call, "org.bluez.Error.Failed", "No notify session started");
                if (c.notifying.empty()) tree_->set(path, "Notifying", g_variant_new_boolean(FALSE));
            }
            g_dbus_method_invocation_return_value(call, nullptr);
            return true;
        }
        return false;
    }

    bool descriptorCall(const std::string& path, const std::string& method, GDBusMethodInvocation* call) {
        // The owning characteristic is found by cutting off the last path component. For example
        // .../char0013/desc0015 belongs to .../char0013.
        const std::string owner = path.substr(0, path.rfind('/'));
        auto it = characteristics_.find(owner);
        if (it == characteristics_.end() || !computer().connected)
            return fail(call, "org.bluez.Error.NotConnected", "Not Connected");
        if (method == "ReadValue") {
            log(std::string("read ") + kClientConfiguration);
            // The read answers the two-byte client configuration: first byte 1 when any client has
            // a notify session on the characteristic, else 0, and second byte 0.
            const unsigned char value[2] = {static_cast<unsigned char>(it->second.notifying.empty() ? 0 : 1),
                                            0};
            g_dbus_method_invocation_return_value(call, g_variant_new("(@ay)", bytesVariant(value, 2)));
            return true;
        }
        // BlueZ keeps the client configuration to itself: StartNotify is the way.
        if (method == "WriteValue") return fail(call, "org.bluez.Error.NotPermitted", "Write not permitted");
        return false;
    }

    GDBusConnection* bus_;
    // A reference to main's Options, which outlives this object.
    const Options& options_;
    ReplyFunction reply_;
    FILE* log_;
    GDBusNodeInfo* node_ = nullptr;
    std::unique_ptr<Tree> tree_;
    // Every exported object uses this table. The trailing {} fills the padding fields of
    // GDBusInterfaceVTable.
    const GDBusInterfaceVTable vtable_{&FakeBluez::onCall, &FakeBluez::onGet, &FakeBluez::onSet, {}};
    guint ownerChanged_ = 0;

    std::vector<Device> devices_;
    std::set<std::string> discoveryClients_;
    guint appearTimer_ = 0;
    // Keyed by path, so iteration runs in handle order. disconnect relies on that order when it
    // walks the map in reverse.
    std::map<std::string, Characteristic> characteristics_;  // of the connected computer, by path
    Bytes held_;                                             // written, not yet a whole request
    unsigned long credits_ = 0;  // Terminal I/O: data notifications the client allows
    std::deque<Bytes> pending_;                              // notifications still to send
    guint sendSource_ = 0;
    // Counts every notification sent during the run and is never reset. dropDue and stallDue
    // compare it with the two limits.
    long sent_ = 0;
    bool droppedOnce_ = false;
    bool stalledOnce_ = false;
    bool stalling_ = false;  // until the client disconnects
};

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    // Keeps the signal source alive, so main can g_source_remove it after the loop without acting
    // on a source that is already gone.
    return G_SOURCE_CONTINUE;
}

void onClosed(GDBusConnection*, gboolean, GError*, gpointer loop) {
    // Ends the loop when the bus connection closes. set_exit_on_close(FALSE) in main makes this
    // the path taken instead of the process exiting.
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// Whether this connection now owns org.bluez (it never waits in the queue).
bool ownName(GDBusConnection* bus, std::string& why) {
    // RequestName answers 1 when this connection became the primary owner. Every other answer, or
    // an error, means the name is not ours.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kBluez, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (!reply) {
        why = error->message;
        g_error_free(error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result == 1) return true;
    why = "the name is already owned on this bus";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Usage errors exit with 2, and every other failure exits with 1.
    const std::string wrong = parseOptions(argc, argv, options);
    if (!wrong.empty()) {
        std::fprintf(
            stderr,
            "sorvane-fake-bluez: %s\nusage: sorvane-fake-bluez --bus ADDRESS --device ADDR,NAME[,random]"
            "[,classic][,known] [--device ...] [--standin LIBRARY] [--log FILE] [--mtu N] [--piece N]\n"
            "  [--appear-ms N] [--services-ms N] [--disconnect-after N] [--back-after-ms N] [--stall-after "
            "N] [--service UUID]"
            " [--write-uuid UUID] [--notify-uuid UUID] [--no-extra-services]\n",
            wrong.c_str());
        return 2;
    }

    void* library = nullptr;
    // Stays null without --standin, and the computer then only logs writes.
    ReplyFunction reply = nullptr;
    if (!options.standin.empty()) {
        library = dlopen(options.standin.c_str(), RTLD_NOW);
        if (!library) {
            std::fprintf(stderr, "sorvane-fake-bluez: cannot load %s: %s\n", options.standin.c_str(),
                         dlerror());
            return 1;
        }
        reply = reinterpret_cast<ReplyFunction>(dlsym(library, "standin_ble_reply"));
        if (!reply) {
            std::fprintf(stderr, "sorvane-fake-bluez: %s has no standin_ble_reply\n",
                         options.standin.c_str());
            dlclose(library);
            return 1;
        }
    }
    FILE* log = nullptr;
    // The log is opened for appending, so several runs can share one file.
    if (!options.log.empty() && !(log = std::fopen(options.log.c_str(), "a"))) {
        std::fprintf(stderr, "sorvane-fake-bluez: cannot open %s: %s\n", options.log.c_str(),
                     std::strerror(errno));
        if (library) dlclose(library);
        return 1;
    }

    int status = 0;
    GError* error = nullptr;
    // Connects to the given address as a message bus client, which authenticates and registers
    // with the bus. The session bus is not used.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        options.bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "sorvane-fake-bluez: cannot reach the bus at %s: %s\n", options.bus.c_str(),
                     error->message);
        g_error_free(error);
        status = 1;
    } else {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        {
            // Scoped so the fake is destroyed, with its objects unregistered and sources removed,
            // before the connection is flushed and closed.
            FakeBluez fake(bus, options, reply, log);
            std::string why;
            if (!fake.start()) {
                status = 1;
            } else if (!ownName(bus, why)) {
                std::fprintf(stderr, "sorvane-fake-bluez: cannot own %s: %s\n", kBluez, why.c_str());
                status = 1;
            } else {
                // Flushed at once, so a test waiting on this program's output can go on as soon as
                // the name is owned.
                std::printf("ready\n");
                std::fflush(stdout);
                const guint term = g_unix_signal_add(SIGTERM, quit, loop);
                const guint interrupt = g_unix_signal_add(SIGINT, quit, loop);
                const gulong closed = g_signal_connect(bus, "closed", G_CALLBACK(onClosed), loop);
                // The bus may have closed before the handler was connected. That "closed" signal
                // would be missed, so the loop is run only if the connection is still open.
                if (!g_dbus_connection_is_closed(bus)) g_main_loop_run(loop);
                g_signal_handler_disconnect(bus, closed);
                g_source_remove(term);
                g_source_remove(interrupt);
            }
        }
        if (!g_dbus_connection_is_closed(bus)) {
            // Pending signals and replies are flushed before the close, so clients receive them.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
        }
        g_object_unref(bus);
        g_main_loop_unref(loop);
    }
    if (log) std::fclose(log);
    if (library) dlclose(library);
    return status;
}
