/*
 * Checks ComputerFactory when its library file cannot be loaded. The reason names the missing
 * file, only the own MARES and SUUNTO drivers are listed, the reason is logged once across two
 * factories, and emulator codes still resolve.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../FakeSysfs.h"
#include "computers/ComputerFactory.h"
#include "foundation/Logger.h"

// This program runs with SORVANE_LIBDIVECOMPUTER naming a file that does not exist.
namespace {

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    // Each search restarts one character past the last hit, so overlapping occurrences count too.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(FactoryWithoutLibdc, ListsTheOwnDriversAndSaysWhyOnce) {
    FakeSysfs sys;
    Logger::clear();
    ComputerFactory first(sys.root());
    ComputerFactory second(sys.root());
    EXPECT_THAT(first.libdcUnavailable(), ::testing::HasSubstr("no-such-libdivecomputer.so"));
    EXPECT_EQ(second.libdcUnavailable(), first.libdcUnavailable());
    std::vector<std::string> drivers;
    for (const auto& [make, records] : first.computers)
        for (const ComputerSupport& r : records) drivers.push_back(r.driver);
    EXPECT_EQ(drivers, (std::vector<std::string>{"MARES", "MARES EMU", "SUUNTO", "SUUNTO EMU"}));
    EXPECT_EQ(countOf(Logger::toString(), "libdivecomputer models unavailable"), 1);
    EXPECT_EQ(second.detectConnectedDevice("SUUNTO EMU"), "NO PORT NEEDED");
}

}  // namespace
