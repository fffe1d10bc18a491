#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <type_traits>

#include "computers/Computer.h"

namespace {

class NoDownload : public Computer {};

TEST(ComputerContract, DefaultsOfTheBaseClass) {
    NoDownload c;
    std::string doc = "kept";
    EXPECT_EQ(c.get_all_dives(doc), -1);
    EXPECT_EQ(doc, "kept");
    std::string memory;
    EXPECT_EQ(c._dump(memory), -1);
    EXPECT_EQ(c.get_status(), ComputerStatus(0, 0, 0, 0));
    c.cancel();
}

class Scripted : public Computer {
public:
    int _get_all_dives(std::string& document) override {
        document += "doc";
        status.state = 2;
        return 0;
    }
    ComputerStatus get_status() override { return status; }
    ComputerStatus status{-1, -1, 0, 0};
};

TEST(ComputerContract, OverrideIsCalledThroughTheBase) {
    Scripted s;
    Computer& c = s;
    std::string doc;
    EXPECT_EQ(c.get_all_dives(doc), 0);
    EXPECT_EQ(doc, "doc");
    EXPECT_EQ(c.get_status(), ComputerStatus(-1, -1, 2, 0));
}

TEST(ComputerContract, StatusCopiesAreSnapshots) {
    ComputerStatus live(-1, -1, 1, 0);
    std::thread writer([&] {
        for (int i = 0; i < 100000; ++i) live.current_dive = i;
        live.state = 2;
    });
    for (int i = 0; i < 1000; ++i) {
        const ComputerStatus snap = live;
        EXPECT_GE(snap.current_dive, -1);
    }
    writer.join();
    const ComputerStatus done = live;
    EXPECT_EQ(done, ComputerStatus(99999, -1, 2, 0));
}

// The driver writes its status on the worker thread while the front end reads
// it with no lock: every field must be an atomic.
TEST(ComputerContract, StatusFieldsAreAtomic) {
    using Field = std::atomic<std::int32_t>;
    EXPECT_TRUE((std::is_same_v<decltype(ComputerStatus::current_dive), Field>));
    EXPECT_TRUE((std::is_same_v<decltype(ComputerStatus::total_dives), Field>));
    EXPECT_TRUE((std::is_same_v<decltype(ComputerStatus::state), Field>));
    EXPECT_TRUE((std::is_same_v<decltype(ComputerStatus::progress), Field>));
}

// A watcher that polls the status in a tight loop, as a progress display does,
// must see the driver's last writes, and in their order: the progress written
// before the state is there once the state is. With plain fields the optimiser
// may read the state once for the whole loop and never see it change.
TEST(ComputerContract, AWatcherWithoutALockSeesTheFinishedState) {
    for (int round = 0; round < 20; ++round) {
        ComputerStatus live(-1, -1, 1, 0);
        std::atomic<bool> watching{false};
        std::int64_t spins = 0;
        std::int32_t progressSeen = -1;
        std::thread watcher([&] {
            watching = true;
            // No call in the loop: nothing but the field itself makes it read again.
            while (live.state != 2 && spins < 4000000000LL) ++spins;
            progressSeen = live.progress;
        });
        while (!watching) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        live.progress = 100;
        live.state = 2;
        watcher.join();
        ASSERT_LT(spins, 4000000000LL) << "round " << round << ": the finished state was never seen";
        ASSERT_EQ(progressSeen, 100) << "round " << round;
    }
}

TEST(ComputerSupportTest, LabelAndCopies) {
    ComputerSupport s{"Mares", "M2 Emulator", "MARES EMU", {NO_PORT_NEEDED}};
    EXPECT_EQ(s.label(), "Mares M2 Emulator");
    ComputerSupport copy = s;
    EXPECT_EQ(copy.ports.at(0), "NO PORT NEEDED");
    DiveData d;
    EXPECT_EQ(d.duration, 0);
    EXPECT_TRUE(d.samples.empty());
}

}  // namespace
