// sorvane-fake-bluez seen from a client of the test's own on a private bus:
// every message that reaches the client is kept in arrival order, so the tests
// check what the program tells and in which order, not how long it takes.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_job/JobHarness.h"
#include "support/PrivateBus.h"
#include "support/TestPaths.h"

namespace {

using job_harness::Child;
using job_harness::readFile;

// Each device path is the adapter path plus "dev_" and the address with colons turned into
// underscores. Every lookup and signal match below compares these paths as exact strings.
constexpr char kComputer[] = "D4:8A:FC:1E:22:A7";
constexpr char kComputerPath[] = "/org/bluez/hci0/dev_D4_8A_FC_1E_22_A7";
constexpr char kHeadset[] = "00:1B:66:0A:BC:01";
constexpr char kHeadsetPath[] = "/org/bluez/hci0/dev_00_1B_66_0A_BC_01";
constexpr char kScalePath[] = "/org/bluez/hci0/dev_5C_F3_70_11_22_33";
constexpr char kAdapterPath[] = "/org/bluez/hci0";
constexpr char kService[] = "fe25c237-0ece-443c-b0aa-e02033e7029d";
constexpr char kNotifyUuid[] = "27b7570b-359e-45a3-91bb-cf7e70049bd3";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kCharacteristic[] = "org.bluez.GattCharacteristic1";
// The GATT objects nest under the computer's path. They must match the paths the program
// publishes, or every find on them returns -1.
const std::string kServicePath = std::string(kComputerPath) + "/service0010";
const std::string kWritePath = kServicePath + "/char0011";
const std::string kNotifyPath = kServicePath + "/char0013";

using Bytes = std::vector<unsigned char>;

// Holds the reference it is given (a floating one is sunk).
using Variant = std::shared_ptr<GVariant>;
// g_variant_take_ref sinks a floating reference and otherwise adopts the one passed, so each
// caller hands over exactly one reference. The deleter drops it when the last copy goes. A null
// input gives an empty pointer, which the tests read as "absent".
Variant hold(GVariant* v) {
    return Variant(v ? g_variant_take_ref(v) : nullptr, [](GVariant* p) {
        if (p) g_variant_unref(p);
    });
}

// Element size 1 makes this a byte array ("ay") copied from b. The result is floating, so the
// "@ay" in g_variant_new takes it over without a leak.
GVariant* bytesVariant(const Bytes& b) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, b.data(), b.size(), 1);
}

// v must be a byte array; n receives its element count, and the bytes are copied out so the result
// outlives v.
Bytes bytesOf(GVariant* v) {
    gsize n = 0;
    const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(v, &n, 1));
    return Bytes(data, data + n);
}

// Null or a non-string gives "", so a missing property fails an equality check against an expected
// name instead of crashing.
std::string text(GVariant* v) {
    return v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
}

// Each child is a new reference, held only long enough to copy its text; anything but a string
// array gives an empty list.
std::vector<std::string> texts(GVariant* v) {
    std::vector<std::string> out;
    if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) return out;
    for (gsize i = 0; i < g_variant_n_children(v); ++i)
        out.push_back(text(hold(g_variant_get_child_value(v, i)).get()));
    return out;
}

// One incoming message as recorded. The strings and the held body are copies, so the record
// outlives the GDBusMessage it came from.
struct Message {
    GDBusMessageType type;
    std::string path, interface, member;
    guint32 replySerial;
    Variant body;
};

// serial is the serial the call went out with, so a test can find the matching METHOD_RETURN by
// its replySerial.
struct Reply {
    guint32 serial = 0;
    std::string error;  // the D-Bus error's name, empty on success
    Variant body;
};

class FakeBluezTest : public ::testing::Test {
protected:
    // After the connection, the program goes before its bus, so its exit does not race the bus
    // going away under it.
    void TearDown() override {
        // The filter runs on GDBus's own thread: the connection goes first.
        if (client_) {
            g_dbus_connection_close_sync(client_, nullptr, nullptr);
            g_object_unref(client_);
        }
        fake_.reset();
        bus_.reset();
    }

    // Starts the program on a bus of the test's own; `scenario` is the stand-in's.
    void start(std::vector<std::string> args, const std::string& scenario = "") {
        // Every start gets a fresh private bus under the fixture's temporary folder, so no state
        // carries over between tests.
        bus_ = std::make_unique<test_bus::PrivateBus>(folder_.path());
        std::map<std::string, std::string> env;
        if (!scenario.empty()) {
            job_harness::writeFile(folder_.file("scenario.txt"), scenario);
            env["LIBDC_STANDIN_SCENARIO"] = folder_.file("scenario.txt");
        }
        args.insert(args.begin(), {"--bus", bus_->address(), "--log", logFile()});
        fake_ = std::make_unique<Child>(SORVANE_FAKE_BLUEZ, args, env);
        // Ready means the child's whole output is exactly "ready\n"; any other text keeps the wait
        // going until it times out.
        ASSERT_TRUE(job_harness::waitFor([&] { return readFile(fake_->outputFile()) == "ready\n"; },
                                         std::chrono::seconds(30)))
            << "it never said it was ready";
        client_ = bus_->connect();
        ASSERT_NE(client_, nullptr);
        // The filter is added before AddMatch, so even AddMatch's own reply is recorded. Without
        // the match rule, the bus would not route org.bluez's broadcast signals to this client.
        g_dbus_connection_add_filter(client_, &FakeBluezTest::onMessage, this, nullptr);
        Reply match = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "AddMatch", g_variant_new("(s)", "type='signal',sender='org.bluez'"));
        ASSERT_EQ(match.error, "");
    }

    std::string logFile() const { return folder_.file("fake.log"); }
    // Wrapping in newlines forces a whole-line match. "write 2 command" is then not found inside
    // "write 21 command refused", because "\nwrite 2 command\n" does not occur in it.
    bool logged(const std::string& line) const {
        return ("\n" + readFile(logFile())).find("\n" + line + "\n") != std::string::npos;
    }

    Reply call(const std::string& destination, const std::string& path, const char* interface,
               const char* method, GVariant* args = nullptr) {
        GDBusMessage* m =
            g_dbus_message_new_method_call(destination.c_str(), path.c_str(), interface, method);
        if (args) g_dbus_message_set_body(m, args);
        Reply r;
        GError* error = nullptr;
        // This blocks the test thread for up to 30000 ms. Meanwhile, the filter on GDBus's thread
        // records the reply and any signals that arrive.
        GDBusMessage* answer = g_dbus_connection_send_message_with_reply_sync(
            client_, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 30000, &r.serial, nullptr, &error);
        g_object_unref(m);
        // There are three outcomes: a local failure leaves GError's message text, not a D-Bus
        // name; an error reply leaves its name; success may leave a body. error is therefore empty
        // only on success.
        if (!answer) {
            r.error = error->message;
            g_error_free(error);
        } else if (g_dbus_message_get_message_type(answer) == G_DBUS_MESSAGE_TYPE_ERROR) {
            r.error = g_dbus_message_get_error_name(answer);
        } else if (GVariant* body = g_dbus_message_get_body(answer)) {
            // The body is borrowed from the message, so a reference is taken before the message is
            // released.
            r.body = hold(g_variant_ref(body));
        }
        if (answer) g_object_unref(answer);
        return r;
    }
    Reply bluez(const std::string& path, const char* interface, const char* method,
                GVariant* args = nullptr) {
        return call("org.bluez", path, interface, method, args);
    }
    // The options dictionary carries type=command, which the tests later find in the program's log
    // as "write N command". The builder is consumed by g_variant_new.
    Reply write(const std::string& path, const Bytes& bytes) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("command"));
        return bluez(path, kCharacteristic, "WriteValue",
                     g_variant_new("(@aya{sv})", bytesVariant(bytes), &options));
    }

    // What the program has now: object path → interface → properties.
    Variant objects() {
        // The reply is a one-element tuple; child 0 unwraps the path → interface → properties
        // dictionary. A failed call gives null, on which property() also returns null.
        Reply r = bluez("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
        EXPECT_EQ(r.error, "");
        return r.body ? hold(g_variant_get_child_value(r.body.get(), 0)) : hold(nullptr);
    }
    // Walks path, then interface, then name; a miss at any level gives null. The last lookup
    // passes no type, so a property of any type is returned.
    static Variant property(GVariant* objects, const std::string& path, const char* interface,
                            const char* name) {
        if (!objects) return hold(nullptr);
        Variant interfaces = hold(g_variant_lookup_value(objects, path.c_str(), G_VARIANT_TYPE("a{sa{sv}}")));
        if (!interfaces) return hold(nullptr);
        Variant props = hold(g_variant_lookup_value(interfaces.get(), interface, G_VARIANT_TYPE("a{sv}")));
        return props ? hold(g_variant_lookup_value(props.get(), name, nullptr)) : hold(nullptr);
    }

    // ---- the messages that reached the client, in order

    static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) {
        // Outgoing messages pass unrecorded. Returning m unchanged lets GDBus deliver every
        // message normally; recording only observes.
        if (!incoming) return m;
        auto* test = static_cast<FakeBluezTest*>(self);
        GVariant* body = g_dbus_message_get_body(m);
        const char* path = g_dbus_message_get_path(m);
        const char* interface = g_dbus_message_get_interface(m);
        const char* member = g_dbus_message_get_member(m);
        {
            std::lock_guard<std::mutex> lock(test->mutex_);
            // Path, interface and member are copied now, since m is valid only during the
            // callback. Absent ones, as on replies, become "".
            test->messages_.push_back({g_dbus_message_get_message_type(m), path ? path : "",
                                       interface ? interface : "", member ? member : "",
                                       g_dbus_message_get_reply_serial(m),
                                       hold(body ? g_variant_ref(body) : nullptr)});
        }
        // Waiters are woken after the lock is released, so they can take it at once to re-check.
        test->arrived_.notify_all();
        return m;
    }

    // Returns a copy taken under the lock, so callers can iterate while the filter keeps
    // appending.
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    // Index of the first message from `from` on that fits, -1 when none.
    int find(const std::function<bool(const Message&)>& fits, int from = 0) {
        const auto all = messages();
        for (std::size_t i = static_cast<std::size_t>(from); i < all.size(); ++i)
            if (fits(all[i])) return static_cast<int>(i);
        return -1;
    }

    // Waits until the messages so far satisfy `holds`; a program that never
    // sends what is waited for fails the test after half a minute rather than
    // hanging it.
    bool waitUntil(const std::function<bool(const std::vector<Message>&)>& holds) {
        // wait_for checks holds under the lock at once and again after each arrival. It returns
        // false after 30 seconds if the condition never held.
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return holds(messages_); });
    }
    // Index of the first message that fits once one came, -1 when none did.
    int waitFor(const std::function<bool(const Message&)>& fits) {
        // The wait's own result is ignored. On timeout, find gives -1, which the callers'
        // ASSERT_GE rejects. On success, it gives the earliest fitting message.
        waitUntil([&](const std::vector<Message>& all) { return std::any_of(all.begin(), all.end(), fits); });
        return find(fits);
    }

    static bool signal(const Message& m, const std::string& path, const char* interface, const char* member) {
        return m.type == G_DBUS_MESSAGE_TYPE_SIGNAL && m.path == path && m.interface == interface &&
               m.member == member;
    }

    // The changed property of a PropertiesChanged on that object, else null.
    static Variant changed(const Message& m, const std::string& path, const char* interface,
                           const char* name) {
        // A PropertiesChanged body is (interface, changed values, invalidated names). Only the
        // changed dictionary is searched, so a property that is merely invalidated does not count.
        if (!signal(m, path, "org.freedesktop.DBus.Properties", "PropertiesChanged") || !m.body)
            return hold(nullptr);
        const gchar* on = nullptr;
        GVariant* values = nullptr;
        g_variant_get(m.body.get(), "(&s@a{sv}@as)", &on, &values, nullptr);
        Variant held = hold(values);
        if (std::string(on) != interface) return hold(nullptr);
        return hold(g_variant_lookup_value(values, name, nullptr));
    }
    static std::function<bool(const Message&)> becomes(const std::string& path, const char* interface,
                                                       const char* name, bool value) {
        // Fits only a boolean change to exactly value, so waiting for Connected false is not
        // satisfied by an earlier Connected true.
        return [=](const Message& m) {
            Variant v = changed(m, path, interface, name);
            return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) &&
                   static_cast<bool>(g_variant_get_boolean(v.get())) == value;
        };
    }

    // The interfaces of an InterfacesAdded for that object, else null.
    static Variant added(const Message& m, const std::string& path) {
        // An InterfacesAdded body is (object path, interface → properties); a match gives the
        // whole interface dictionary.
        if (!signal(m, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded") || !m.body)
            return hold(nullptr);
        const gchar* object = nullptr;
        GVariant* interfaces = nullptr;
        g_variant_get(m.body.get(), "(&o@a{sa{sv}})", &object, &interfaces);
        Variant held = hold(interfaces);
        return path == object ? held : hold(nullptr);
    }
    static std::function<bool(const Message&)> adds(const std::string& path) {
        return [=](const Message& m) { return added(m, path) != nullptr; };
    }
    static std::function<bool(const Message&)> removes(const std::string& path) {
        // The InterfacesRemoved body is (object path, interface names); only the path is compared,
        // not which interfaces went.
        return [=](const Message& m) {
            if (!signal(m, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved") || !m.body)
                return false;
            const gchar* object = nullptr;
            g_variant_get(m.body.get(), "(&o@as)", &object, nullptr);
            return path == object;
        };
    }
    static Variant addedProperty(const Message& m, const std::string& path, const char* interface,
                                 const char* name) {
        Variant interfaces = added(m, path);
        if (!interfaces) return hold(nullptr);
        Variant props = hold(g_variant_lookup_value(interfaces.get(), interface, G_VARIANT_TYPE("a{sv}")));
        return props ? hold(g_variant_lookup_value(props.get(), name, nullptr)) : hold(nullptr);
    }

    // The computer's notifications among the messages, in order.
    static std::vector<Bytes> notificationsIn(const std::vector<Message>& all) {
        // Each Value change on the notify characteristic counts as one notification, kept in
        // arrival order, so the test can check how the answer was split.
        std::vector<Bytes> out;
        for (const Message& m : all)
            if (Variant v = changed(m, kNotifyPath, kCharacteristic, "Value"))
                out.push_back(bytesOf(v.get()));
        return out;
    }
    std::vector<Bytes> notifications() { return notificationsIn(messages()); }

    job_harness::TempDir folder_;
    std::unique_ptr<test_bus::PrivateBus> bus_;
    std::unique_ptr<Child> fake_;
    GDBusConnection* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Message> messages_;
};

// A dive of `size` bytes, and what the stand-in's computer answers for it.
std::string diveLine(std::size_t size, Bytes& answer) {
    // answer is the size as two big-endian bytes followed by size payload bytes; hex spells the
    // same payload in uppercase for the scenario line. For size 45, answer starts 00 2D A0 A7 AE
    // and has 47 bytes.
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    answer = {static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    for (std::size_t i = 0; i < size; ++i) {
        // The value wraps at 8 bits: for i = 37, 0xA0 + 259 = 419, stored as 163 = 0xA3.
        const auto b = static_cast<unsigned char>(0xA0 + i * 7);
        answer.push_back(b);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return "dive " + hex + "\n";
}

TEST_F(FakeBluezTest, DiscoveryShowsTheDevicesAndServicesResolveAfterTheConnection) {
    // The computer and headset carry an appear delay; the scale is marked known. The checks below
    // expect only the known device, and no discovered one, before discovery starts.
    start({"--device", std::string(kComputer) + ",Perdix 2,random", "--device",
           std::string(kHeadset) + ",Headset,classic", "--device", "5C:F3:70:11:22:33,Kitchen Scale,known",
           "--appear-ms", "50", "--services-ms", "200"});

    // Before discovery: the adapter and the known device only.
    Variant before = objects();
    ASSERT_TRUE(before);
    Variant powered = property(before.get(), kAdapterPath, "org.bluez.Adapter1", "Powered");
    ASSERT_TRUE(powered);
    EXPECT_TRUE(g_variant_get_boolean(powered.get()));
    EXPECT_EQ(text(property(before.get(), kScalePath, kDevice, "Name").get()), "Kitchen Scale");
    EXPECT_FALSE(property(before.get(), kComputerPath, kDevice, "Address"));
    EXPECT_FALSE(property(before.get(), kHeadsetPath, kDevice, "Address"));

    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    EXPECT_EQ(
        bluez(kAdapterPath, "org.bluez.Adapter1", "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter))
            .error,
        "");
    EXPECT_EQ(bluez(kAdapterPath, "org.bluez.Adapter1", "StartDiscovery").error, "");
    const int computerAdded = waitFor(adds(kComputerPath));
    const int headsetAdded = waitFor(adds(kHeadsetPath));
    ASSERT_GE(computerAdded, 0);
    ASSERT_GE(headsetAdded, 0);
    // find rather than waitFor: Discovering true is expected to have arrived before the devices it
    // found.
    EXPECT_GE(find(becomes(kAdapterPath, "org.bluez.Adapter1", "Discovering", true)), 0);
    const auto all = messages();
    const Message& computer = all[static_cast<std::size_t>(computerAdded)];
    EXPECT_EQ(text(addedProperty(computer, kComputerPath, kDevice, "Name").get()), "Perdix 2");
    EXPECT_EQ(text(addedProperty(computer, kComputerPath, kDevice, "Address").get()), kComputer);
    EXPECT_EQ(text(addedProperty(computer, kComputerPath, kDevice, "AddressType").get()), "random");
    EXPECT_TRUE(addedProperty(computer, kComputerPath, kDevice, "RSSI"));
    // Class appears only on the classic headset, never on the LE computer.
    EXPECT_FALSE(addedProperty(computer, kComputerPath, kDevice, "Class"));
    Variant connected = addedProperty(computer, kComputerPath, kDevice, "Connected");
    ASSERT_TRUE(connected);
    EXPECT_FALSE(g_variant_get_boolean(connected.get()));
    const Message& headset = all[static_cast<std::size_t>(headsetAdded)];
    EXPECT_TRUE(addedProperty(headset, kHeadsetPath, kDevice, "Class"));
    EXPECT_EQ(text(addedProperty(headset, kHeadsetPath, kDevice, "AddressType").get()), "public");

    EXPECT_EQ(bluez(kAdapterPath, "org.bluez.Adapter1", "StopDiscovery").error, "");
    // The second StopDiscovery fails because discovery has already stopped. Connect on the classic
    // headset is refused outright.
    EXPECT_EQ(bluez(kAdapterPath, "org.bluez.Adapter1", "StopDiscovery").error, "org.bluez.Error.Failed");
    EXPECT_EQ(bluez(kHeadsetPath, kDevice, "Connect").error, "org.bluez.Error.Failed");

    // Connected at once, the services only later: after Connect's reply.
    const Reply connect = bluez(kComputerPath, kDevice, "Connect");
    ASSERT_EQ(connect.error, "");
    // The expected order is Connected true, then Connect's reply, then the service and write
    // characteristic objects, then ServicesResolved. The notify characteristic is only required
    // before ServicesResolved.
    const int resolved = waitFor(becomes(kComputerPath, kDevice, "ServicesResolved", true));
    ASSERT_GE(resolved, 0);
    const int connectedAt = find(becomes(kComputerPath, kDevice, "Connected", true));
    const int replyAt = find([&](const Message& m) {
        return m.type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && m.replySerial == connect.serial;
    });
    const int serviceAt = find(adds(kServicePath));
    const int writeAt = find(adds(kWritePath));
    const int notifyAt = find(adds(kNotifyPath));
    ASSERT_GE(connectedAt, 0);
    EXPECT_LT(connectedAt, replyAt);
    EXPECT_LT(replyAt, serviceAt);
    EXPECT_LT(serviceAt, writeAt);
    EXPECT_LT(writeAt, resolved);
    EXPECT_LT(notifyAt, resolved);
    // Searching from the reply onward finds the same ServicesResolved, which shows it came after
    // the reply.
    EXPECT_EQ(find(becomes(kComputerPath, kDevice, "ServicesResolved", true), replyAt), resolved);

    // The objects a client picks the computer's link from.
    Variant now = objects();
    EXPECT_EQ(text(property(now.get(), kServicePath, "org.bluez.GattService1", "UUID").get()), kService);
    EXPECT_EQ(std::string(g_variant_get_string(
                  property(now.get(), kServicePath, "org.bluez.GattService1", "Device").get(), nullptr)),
              kComputerPath);
    EXPECT_EQ(texts(property(now.get(), kWritePath, kCharacteristic, "Flags").get()),
              (std::vector<std::string>{"write-without-response", "write"}));
    EXPECT_EQ(texts(property(now.get(), kNotifyPath, kCharacteristic, "Flags").get()),
              std::vector<std::string>{"notify"});
    EXPECT_EQ(text(property(now.get(), kNotifyPath, kCharacteristic, "UUID").get()), kNotifyUuid);
    Variant mtu = property(now.get(), kWritePath, kCharacteristic, "MTU");
    ASSERT_TRUE(mtu);
    EXPECT_EQ(g_variant_get_uint16(mtu.get()), 23);
    // Without --no-extra-services, a second GATT service is published beside the computer's own.
    EXPECT_EQ(text(property(now.get(), std::string(kComputerPath) + "/service0009", "org.bluez.GattService1",
                            "UUID")
                       .get()),
              "00001530-1212-efde-1523-785feabcd123");
    const auto uuids = texts(property(now.get(), kComputerPath, kDevice, "UUIDs").get());
    EXPECT_NE(std::find(uuids.begin(), uuids.end(), kService), uuids.end());

    EXPECT_TRUE(logged("filter transport=le"));
    EXPECT_TRUE(logged("discovery-start"));
    EXPECT_TRUE(logged("discovery-stop"));
    EXPECT_TRUE(logged(std::string("connect ") + kComputer));

    // org.bluez has one owner; the program ends cleanly when told to.
    const auto second = job_harness::runProgram(
        SORVANE_FAKE_BLUEZ, {"--bus", bus_->address(), "--device", std::string(kComputer) + ",Other"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot own org.bluez"), std::string::npos) << second.err;
    // SIGTERM must end the program with exit status 0, not by death from the signal.
    fake_->signal(SIGTERM);
    const auto ended = fake_->wait();
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.status, 0);
}

TEST_F(FakeBluezTest, AWholeRequestIsAnsweredWithTheStandinsDiveInNotifications) {
    Bytes answer;
    const std::string scenario = diveLine(45, answer);  // 47 bytes to send: 20 + 20 + 7
    // "known" makes the computer reachable without a scan, and --services-ms 0 lets its services
    // resolve right after Connect.
    start({"--device", std::string(kComputer) + ",Perdix 2,random,known", "--standin", LIBDC_STANDIN_09,
           "--services-ms", "0"},
          scenario);
    ASSERT_EQ(bluez(kComputerPath, kDevice, "Connect").error, "");
    ASSERT_GE(waitFor(becomes(kComputerPath, kDevice, "ServicesResolved", true)), 0);

    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
    // Reads a characteristic of service0006, which exists because extra services are not turned
    // off here.
    const Reply name = bluez(std::string(kComputerPath) + "/service0006/char0007", kCharacteristic,
                             "ReadValue", g_variant_new("(a{sv})", &none));
    ASSERT_EQ(name.error, "");
    const Bytes manufacturer = bytesOf(hold(g_variant_get_child_value(name.body.get(), 0)).get());
    EXPECT_EQ(std::string(manufacturer.begin(), manufacturer.end()), "Sorvane Test Works");

    // Not listening yet: the answer to this request never goes out.
    EXPECT_EQ(write(kWritePath, {0x44, 0x00, 0x00}).error, "");
    ASSERT_EQ(bluez(kNotifyPath, kCharacteristic, "StartNotify").error, "");
    EXPECT_GE(find(becomes(kNotifyPath, kCharacteristic, "Notifying", true)), 0);

    // A request in two writes.
    EXPECT_EQ(write(kWritePath, {0x44, 0x00}).error, "");
    EXPECT_EQ(write(kWritePath, {0x00}).error, "");
    // Waits until the notified bytes add up to all 47 of answer.
    ASSERT_TRUE(waitUntil([&](const std::vector<Message>& all) {
        std::size_t total = 0;
        for (const Bytes& b : notificationsIn(all)) total += b.size();
        return total >= answer.size();
    }));
    // Too long for the MTU; one that fits is taken (and answered with nothing).
    EXPECT_EQ(write(kWritePath, Bytes(21, 0x44)).error, "org.bluez.Error.InvalidValueLength");
    // The accepted 20-byte write adds no notification, so exactly three pieces are expected below.
    EXPECT_EQ(write(kWritePath, Bytes(20, 0x44)).error, "");
    EXPECT_EQ(write(kNotifyPath, {0x44, 0x00, 0x00}).error, "org.bluez.Error.NotPermitted");
    // D-Bus keeps one sender's messages in order, so any notification sent before this reply is
    // recorded by the time it returns.
    objects();  // whatever was still to come has come by its reply

    const auto pieces = notifications();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 20u);
    EXPECT_EQ(pieces[1].size(), 20u);
    EXPECT_EQ(pieces[2].size(), 7u);
    Bytes joined;
    for (const Bytes& b : pieces) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, answer);

    EXPECT_TRUE(logged("write 2 command"));
    EXPECT_TRUE(logged("write 1 command"));
    EXPECT_TRUE(logged("write 21 command refused"));
    EXPECT_TRUE(logged("notify 7"));
    EXPECT_TRUE(logged(std::string("start-notify ") + kNotifyUuid));
    EXPECT_TRUE(logged("read 00002a29-0000-1000-8000-00805f9b34fb"));

    // Ends cleanly after a whole exchange too (a sanitizer build checks for leaks here).
    fake_->signal(SIGTERM);
    EXPECT_EQ(fake_->wait().status, 0);
}

TEST_F(FakeBluezTest, TheComputerDropsTheLinkAfterTheNotificationsItWasToldOf) {
    Bytes answer;
    const std::string scenario = diveLine(20, answer);  // 22 bytes in pieces of 5
    // --piece 5 splits the 22-byte answer into 5-byte notifications, and --disconnect-after 2
    // drops the link after two of them. --no-extra-services leaves out service0006.
    start({"--device", std::string(kComputer) + ",Perdix 2,random", "--device",
           std::string(kHeadset) + ",Headset", "--standin", LIBDC_STANDIN_09, "--piece", "5",
           "--disconnect-after", "2", "--services-ms", "0", "--no-extra-services"},
          scenario);

    // Reached by address without a scan: only the computer, only as the address type it has.
    auto connectDevice = [&](const char* address, const char* type) {
        // ConnectDevice takes the address and its type in one dictionary and, on success, returns
        // the device's object path.
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "Address", g_variant_new_string(address));
        g_variant_builder_add(&props, "{sv}", "AddressType", g_variant_new_string(type));
        return bluez(kAdapterPath, "org.bluez.Adapter1", "ConnectDevice", g_variant_new("(a{sv})", &props));
    };
    // The headset is refused, and so is the computer under the wrong address type; only the
    // computer's own type, random, reaches it.
    EXPECT_EQ(connectDevice(kHeadset, "public").error, "org.bluez.Error.Failed");
    EXPECT_EQ(connectDevice(kComputer, "public").error, "org.bluez.Error.Failed");
    const Reply reached = connectDevice(kComputer, "random");
    ASSERT_EQ(reached.error, "");
    const gchar* path = nullptr;
    g_variant_get(reached.body.get(), "(&o)", &path);
    EXPECT_STREQ(path, kComputerPath);
    ASSERT_GE(waitFor(becomes(kComputerPath, kDevice, "ServicesResolved", true)), 0);
    EXPECT_EQ(find(adds(std::string(kComputerPath) + "/service0006")), -1);

    ASSERT_EQ(bluez(kNotifyPath, kCharacteristic, "StartNotify").error, "");
    EXPECT_EQ(write(kWritePath, {0x44, 0x00, 0x00}).error, "");
    // The request is sent after StartNotify, so its notifications go out until the drop.
    const int lost = waitFor(becomes(kComputerPath, kDevice, "Connected", false));
    ASSERT_GE(lost, 0);
    EXPECT_GE(find(becomes(kComputerPath, kDevice, "ServicesResolved", false)), 0);
    // The service object must be removed before Connected turns false.
    const int gone = find(removes(kServicePath));
    ASSERT_GE(gone, 0);
    EXPECT_LT(gone, lost);

    Variant after = objects();
    ASSERT_TRUE(after);
    Variant connected = property(after.get(), kComputerPath, kDevice, "Connected");
    ASSERT_TRUE(connected);
    EXPECT_FALSE(g_variant_get_boolean(connected.get()));
    EXPECT_FALSE(property(after.get(), kNotifyPath, kCharacteristic, "UUID"));
    const auto pieces = notifications();
    // Only the first two 5-byte pieces, answer bytes 0 to 9 of 22, were sent before the link
    // dropped.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], Bytes(answer.begin(), answer.begin() + 5));
    EXPECT_EQ(pieces[1], Bytes(answer.begin() + 5, answer.begin() + 10));

    // Gone for good: nothing is answered any more.
    EXPECT_NE(write(kWritePath, {0x44, 0x00, 0x00}).error, "");
    EXPECT_EQ(bluez(kComputerPath, kDevice, "Connect").error, "org.bluez.Error.Failed");
    EXPECT_EQ(notifications().size(), 2u);
    EXPECT_TRUE(logged(std::string("connect-device ") + kComputer + " random"));
    EXPECT_TRUE(logged(std::string("dropped ") + kComputer));
}

}  // namespace
