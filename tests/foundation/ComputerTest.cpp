#include <gtest/gtest.h>

#include <thread>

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
