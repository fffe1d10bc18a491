// Bluetooth LE computers through the bridge's own stream: the stand-in plays a
// BLE model over whatever stream the bridge hands it and checks every byte,
// and a link of the test's carries the packets to the stand-in's computer side
// with a small MTU, split notifications, a lost link, names and access codes.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>

#include "StandinHarness.h"
#include "computers/ComputerLibdc.h"
#include "foundation/SVException.h"

using standin::Session;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr char kAddress[] = "C4:7C:8D:6A:01:FF";
const std::vector<unsigned char> kCode = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr char kCodeHex[] = "1032547698BADCFE0123456789ABCDEF";

// What the test's computer does on the air.
struct Air {
    std::string name = "Perdix 2";
    std::size_t mtu = 20;
    std::size_t piece = 0;         // when set, notifications carry at most this many bytes
    int loseAfterNotifications = -1;    // the link is lost once that many were read on it
    int silentAfterNotifications = -1;  // the computer goes silent once that many were read on it
    bool loseAtHandshake = false;       // the link is lost while the computer is opened
    int troubledLinks = 1000;           // the links (in the order opened) that are lost or go silent
    int refusedOpens = 0;               // opens after the first that find no computer
    // What happened.
    std::vector<std::size_t> writes;
    int notificationsRead = 0;
    int disconnects = 0;
    int links = 0;
};

using ReplyFunction = std::size_t (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t);

class TestLink : public BleLink {
public:
    TestLink(Air& air, ReplyFunction reply)
        : air_(air), reply_(reply), troubled_(++air.links <= air.troubledLinks) {}
    std::string name() const override {
        if (troubled_ && air_.loseAtHandshake) throw Lost("the computer went out of range");
        return air_.name;
    }
    std::size_t maxWrite() const override { return air_.mtu - 3; }
    void write(const unsigned char* data, std::size_t size) override {
        if (lost()) throw Lost("the computer went out of range");
        air_.writes.push_back(size);
        request_.insert(request_.end(), data, data + size);
        if (request_.size() < 3) return;
        std::vector<unsigned char> answer(70000);
        answer.resize(reply_(request_.data(), request_.size(), answer.data(), answer.size()));
        request_.clear();
        const std::size_t most = air_.piece ? air_.piece : air_.mtu - 3;
        for (std::size_t at = 0; at < answer.size(); at += most)
            queue_.emplace_back(answer.begin() + at, answer.begin() + std::min(answer.size(), at + most));
    }
    bool read(std::vector<unsigned char>& packet, int) override {
        if (lost()) throw Lost("the computer went out of range");
        if (troubled_ && air_.silentAfterNotifications >= 0 && read_ >= air_.silentAfterNotifications)
            return false;
        if (queue_.empty()) return false;
        packet = queue_.front();
        queue_.pop_front();
        ++air_.notificationsRead;
        ++read_;
        return true;
    }
    void purge() override { queue_.clear(); }
    bool readCharacteristic(const std::string&, std::vector<unsigned char>&) override { return false; }
    bool writeCharacteristic(const std::string&, const std::vector<unsigned char>&) override { return false; }
    void disconnect() override {
        if (!disconnected_) ++air_.disconnects;
        disconnected_ = true;
    }

private:
    bool lost() const {
        return troubled_ && air_.loseAfterNotifications >= 0 && read_ >= air_.loseAfterNotifications;
    }

    Air& air_;
    ReplyFunction reply_;
    const bool troubled_;
    int read_ = 0;
    std::vector<unsigned char> request_;
    std::deque<std::vector<unsigned char>> queue_;
    bool disconnected_ = false;
};

class LibdcBle : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        library_ = dlopen(standin::library(GetParam()).c_str(), RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        reply_ = reinterpret_cast<ReplyFunction>(dlsym(library_, "standin_ble_reply"));
        ASSERT_NE(reply_, nullptr);
        ComputerLibdc::setBluetoothLE(
            [this](const std::string& address, const BleLinkHints&) -> std::unique_ptr<BleLink> {
                opened.push_back(address);
                if (opened.size() > 1 && air.refusedOpens > 0) {
                    --air.refusedOpens;
                    throw std::runtime_error("The dive computer at " + address + " was not found");
                }
                return std::make_unique<TestLink>(air, reply_);
            },
            BleCredentials{[this](const std::string& address) { return codes[address]; },
                           [this](const std::string& address, const std::vector<unsigned char>& code) {
                               codes[address] = code;
                           },
                           [this](const std::string&) { return pin; }});
    }
    void TearDown() override {
        ComputerLibdc::setBluetoothLE(nullptr, {});
        if (library_) dlclose(library_);
    }

    // A download of the model over `connection`; the failure's text, or "no failure".
    std::string download(const std::string& driver, const std::string& connection, std::string& document,
                         int retries = 0, ComputerStatus* status = nullptr) {
        try {
            ComputerLibdc computer(driver, connection);
            LinkRetry retry;
            retry.retries = retries;
            retry.pause = std::chrono::milliseconds(0);
            computer.setLinkRetry(retry);
            try {
                computer.get_all_dives(document);
            } catch (...) {
                if (status) *status = computer.get_status();
                throw;
            }
            if (status) *status = computer.get_status();
        } catch (const SVException& e) {
            return e.what();
        }
        return "no failure";
    }

    Air air;
    std::vector<std::string> opened;
    std::map<std::string, std::vector<unsigned char>> codes;
    std::string pin;

private:
    void* library_ = nullptr;
    ReplyFunction reply_ = nullptr;
};

const std::string kScenario =
    "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\n"
    "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|ble\n"
    "ble_name \"Perdix 2\"\n"
    "generate 3 40\n";

TEST_P(LibdcBle, ABleOnlyModelIsOfferedAndDownloadsEveryByteChecked) {
    Session session(GetParam(), kScenario);
    std::vector<std::string> offered;
    for (const ComputerSupport& s : *ComputerLibdc::support()) offered.push_back(s.model + " " + transportNames(s.transports));
    EXPECT_THAT(offered, ElementsAre("Perdix 2 ble", "OSTC 4 serial,ble"));

    std::string document;
    EXPECT_EQ(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document), "no failure");
    EXPECT_THAT(opened, ElementsAre(kAddress));
    EXPECT_EQ(session.traced("ble_name Perdix 2"), 1);
    for (const char* dive : {"ble_dive 0 checked", "ble_dive 1 checked", "ble_dive 2 checked"})
        EXPECT_EQ(session.traced(dive), 1) << dive;
    EXPECT_EQ(session.traced("ble_dive"), 3);
    EXPECT_THAT(document, HasSubstr("<fingerprint>00000002</fingerprint>"));
    // Nothing written beyond the link's size; the link ended with the stream.
    for (const std::size_t size : air.writes) EXPECT_LE(size, 17u);
    EXPECT_EQ(air.disconnects, 1);
    EXPECT_EQ(session.traced("stream_close"), 1);
}

// The same dives over a serial port and over Bluetooth LE make the same
// document, whatever the MTU and however the notifications are cut.
TEST_P(LibdcBle, TheDocumentIsTheSameOverEveryLink) {
    Session session(GetParam(), "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|ble\n"
                                "generate 4 30\n");
    std::string serial;
    ASSERT_EQ(download("LDC Heinrichs Weikamp OSTC 4", "/dev/ttyFAKE0", serial), "no failure");
    for (const auto& [mtu, piece] :
         {std::pair<std::size_t, std::size_t>{20, 0}, {8, 0}, {4, 0}, {247, 0}, {20, 1}}) {
        SCOPED_TRACE("MTU " + std::to_string(mtu) + ", pieces of " + std::to_string(piece));
        air = Air{};
        air.name = "OSTC4 12345";
        air.mtu = mtu;
        air.piece = piece;
        std::string ble;
        EXPECT_EQ(download("LDC Heinrichs Weikamp OSTC 4", std::string("ble:") + kAddress, ble), "no failure");
        EXPECT_EQ(ble, serial);
        EXPECT_EQ(air.disconnects, 1);
        // Every request went out in packets the link can carry.
        for (const std::size_t size : air.writes) EXPECT_LE(size, mtu - 3);
    }
}

TEST_P(LibdcBle, ALostLinkFailsTheDownloadClearlyAndEndsTheLink) {
    Session session(GetParam(), kScenario);
    air.loseAfterNotifications = 5;
    std::string document;
    EXPECT_EQ(
        download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document),
        std::string("The Bluetooth LE link to Shearwater Perdix 2 (") + kAddress +
            ") was lost while reading dive 3. Bring the computer closer and keep it in upload mode, then try "
            "again.");
    EXPECT_EQ(air.disconnects, 1);
    EXPECT_EQ(session.traced("device_close"), 1);
    EXPECT_EQ(session.traced("stream_close"), 1);
}

// Where the link dropped and how, in the words the diver reads: the dive list
// (1 notification), dive 1, 2 and 3 (2 each with this MTU), the end. A dropped
// link never fails with "Error opening device".
TEST_P(LibdcBle, ADroppedLinkSaysWhereAndHow) {
    struct Case {
        int lose, silent;
        bool handshake;
        int retries, refused;
        const char* what;
    };
    const Case cases[] = {
        {-1, -1, true, 0, 0, "was lost while connecting."},
        {0, -1, false, 0, 0, "was lost while reading the dive list."},
        {1, -1, false, 0, 0, "was lost while reading dive 1."},
        {4, -1, false, 0, 0, "was lost while reading dive 2."},
        {7, -1, false, 0, 0, "was lost while ending the download."},
        {-1, 2, false, 0, 0, "went silent while reading dive 1."},
        {-1, 5, false, 0, 0, "went silent while reading dive 3."},
        {4, -1, false, 1, 1, "was lost while reading dive 2. 1 try to reconnect failed."},
        {-1, 4, false, 3, 3, "went silent while reading dive 2. 3 tries to reconnect failed."},
    };
    Session session(GetParam(), kScenario);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        air = Air{};
        air.loseAfterNotifications = c.lose;
        air.silentAfterNotifications = c.silent;
        air.loseAtHandshake = c.handshake;
        air.refusedOpens = c.refused;
        opened.clear();
        std::string document;
        ComputerStatus status;
        EXPECT_EQ(
            download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document, c.retries, &status),
            std::string("The Bluetooth LE link to Shearwater Perdix 2 (") + kAddress + ") " + c.what +
                " Bring the computer closer and keep it in upload mode, then try again.");
        EXPECT_EQ(opened.size(), static_cast<std::size_t>(1 + c.retries));
        EXPECT_EQ(air.disconnects, air.links);
        EXPECT_EQ(status.reconnect, c.retries);
        EXPECT_FALSE(status.reconnecting);
    }
    // Every stream the library was given was closed again.
    EXPECT_EQ(session.traced("stream_close"), session.traced("custom_open"));
    EXPECT_EQ(session.traced("stream_close_while_device_open"), 0);
}

// The computer back after a drop or a silence, wherever it came: the link is
// made again and the download goes on; the dives that came in full are not
// taken twice, and the document is the one a download without a drop makes.
TEST_P(LibdcBle, AReconnectedDownloadHasEveryDiveOnce) {
    Session session(GetParam(), kScenario);
    std::string whole;
    ASSERT_EQ(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, whole), "no failure");
    struct Case {
        int lose, silent, troubled;
        bool handshake;
        const char* where;
    };
    const Case cases[] = {
        {-1, -1, 1, true, "connecting"},   {0, -1, 1, false, "the dive list"},
        {3, -1, 1, false, "after dive 1"}, {4, -1, 1, false, "inside dive 2"},
        {7, -1, 1, false, "at the end"},   {-1, 4, 1, false, "silent"},
        {4, -1, 2, false, "twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        air = Air{};
        air.loseAfterNotifications = c.lose;
        air.silentAfterNotifications = c.silent;
        air.loseAtHandshake = c.handshake;
        air.troubledLinks = c.troubled;
        opened.clear();
        std::string document;
        ComputerStatus status;
        EXPECT_EQ(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document, 3, &status),
                  "no failure");
        EXPECT_EQ(document, whole);
        EXPECT_EQ(opened.size(), static_cast<std::size_t>(1 + c.troubled));
        EXPECT_EQ(air.disconnects, air.links);
        EXPECT_EQ(status.reconnect, c.troubled);
        EXPECT_EQ(status.reconnect_tries, 3);
        EXPECT_FALSE(status.reconnecting);
        EXPECT_EQ(status.current_dive, 3);
    }
}

// A computer gone for good: every reconnect is tried, then the download fails.
TEST_P(LibdcBle, AComputerGoneForGoodFailsAfterEveryTry) {
    Session session(GetParam(), kScenario);
    air.loseAfterNotifications = 4;
    air.refusedOpens = 100;
    std::string document;
    EXPECT_THAT(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document, 3),
                HasSubstr("was lost while reading dive 2. 3 tries to reconnect failed."));
    EXPECT_EQ(opened.size(), 4u);
    EXPECT_EQ(air.links, 1);
}

// A cancel while a dropped link waits to be made again ends the download at
// once, said as any other cancel.
TEST_P(LibdcBle, ACancelWhileWaitingToReconnectIsACancel) {
    Session session(GetParam(), kScenario);
    air.loseAfterNotifications = 4;
    ComputerLibdc computer("LDC Shearwater Perdix 2", std::string("ble:") + kAddress);
    LinkRetry retry;
    retry.retries = 3;
    retry.pause = std::chrono::minutes(1);
    computer.setLinkRetry(retry);
    std::thread canceller([&computer] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!computer.get_status().reconnecting && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        computer.cancel();
    });
    std::string document, failure;
    try {
        computer.get_all_dives(document);
    } catch (const SVException& e) {
        failure = e.what();
    }
    canceller.join();
    EXPECT_EQ(failure, "Cancelled");
    EXPECT_EQ(opened.size(), 1u) << "no reconnect after the cancel";
    EXPECT_FALSE(computer.get_status().reconnecting);
}

TEST_P(LibdcBle, TheNameTheComputerNeedsIsTheAdvertisedOne) {
    Session session(GetParam(), kScenario);
    air.name = "Perdix 2 AI";
    std::string document;
    EXPECT_THAT(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document),
                HasSubstr("Error opening device"));
    EXPECT_EQ(session.traced("ble_name Perdix 2 AI"), 1);
    EXPECT_EQ(air.disconnects, 1);
}

// A computer that pairs: the PIN it shows gives the access code, which is kept
// per device and given back the next time; a wrong one or none is refused.
TEST_P(LibdcBle, AccessCodes) {
    Session session(GetParam(), kScenario + "ble_access " + kCodeHex + " 123456\n");
    std::string document;
    pin = "";
    EXPECT_EQ(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document),
              std::string("Error opening device - The computer at ") + kAddress +
                  " asks for the PIN it shows on its screen");
    EXPECT_TRUE(codes[kAddress].empty());

    pin = "654321";
    EXPECT_THAT(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document),
                HasSubstr("Error opening device"));
    EXPECT_EQ(session.traced("ble_pin refused"), 1);
    EXPECT_TRUE(codes[kAddress].empty());

    pin = "123456";
    document.clear();
    EXPECT_EQ(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document), "no failure");
    EXPECT_EQ(codes[kAddress], kCode);
    EXPECT_EQ(session.traced("ble_dive"), 3);

    // Next time the kept code is enough.
    pin = "";
    document.clear();
    EXPECT_EQ(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document), "no failure");
    EXPECT_EQ(session.traced("ble_access accepted"), 1);

    // A code that is not the computer's is refused.
    codes[kAddress][0] ^= 0xFF;
    EXPECT_THAT(download("LDC Shearwater Perdix 2", std::string("ble:") + kAddress, document),
                HasSubstr("Error opening device"));
    EXPECT_EQ(session.traced("ble_access refused"), 1);
}

// Over Bluetooth classic the library's own stream tells no more than its
// status: an input/output error is a lost link, a timeout a silent one; both
// are reconnected. Any other failure is no drop.
TEST_P(LibdcBle, BluetoothClassicReconnectsAfterALostOrSilentLink) {
    const std::string scenario =
        "library_transports serial|bluetooth\n"
        "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|bluetooth\n"
        "generate 2 10\n";
    const std::string bt = "bt:00:80:25:4A:1B:2C";
    Session session(GetParam(), scenario);
    std::string whole;
    ASSERT_EQ(download("LDC Heinrichs Weikamp OSTC 4", bt, whole), "no failure");
    const std::string link = "The Bluetooth link to Heinrichs Weikamp OSTC 4 (00:80:25:4A:1B:2C) ";
    const std::string advice = " Bring the computer closer and keep it in upload mode, then try again.";
    struct Case {
        const char* status;
        int retries;
        std::string outcome;
        int opens;
    };
    const Case cases[] = {
        {"-6", 0, link + "was lost while reading the dive list." + advice, 1},
        {"-7", 0, link + "went silent while reading the dive list." + advice, 1},
        {"-6", 1, "no failure", 2},
        {"-7", 2, "no failure", 2},
        {"-8", 3, "Error downloading the dives - Error code : Protocol error", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " with " + std::to_string(c.retries) + " retries");
        session.setScenario(scenario + "status dc_device_foreach " + c.status + " 1\n");
        const int before = session.traced("bluetooth_open");
        std::string document;
        EXPECT_EQ(download("LDC Heinrichs Weikamp OSTC 4", bt, document, c.retries), c.outcome);
        if (c.outcome == "no failure") {
            EXPECT_EQ(document, whole);
        }
        EXPECT_EQ(session.traced("bluetooth_open") - before, c.opens);
    }
}

INSTANTIATE_TEST_SUITE_P(Generations, LibdcBle, ::testing::Values("0.8", "0.9"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "0.8" ? std::string("v08") : std::string("v09");
                         });

}  // namespace
