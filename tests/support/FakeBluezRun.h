#pragma once
// The test's own BlueZ (sorvane-fake-bluez) on a private bus, with one dive
// computer behind it whose answers come from the stand-in library; its log of
// what the agent did on the air, read back.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli_job/JobHarness.h"
#include "support/PrivateBus.h"
#include "support/TestPaths.h"

namespace test_bluez {

class FakeBluezRun {
public:
    // `standin`: the stand-in library that answers (empty: writes are only logged).
    FakeBluezRun(const test_bus::PrivateBus& bus, const std::string& standin, std::vector<std::string> args)
        : bus_(bus) {
        log_ = folder_.file("air.log");
        std::vector<std::string> all{"--bus", bus.address(), "--log", log_};
        if (!standin.empty()) all.insert(all.end(), {"--standin", standin});
        all.insert(all.end(), args.begin(), args.end());
        child_ = std::make_unique<job_harness::Child>(SORVANE_FAKE_BLUEZ, all);
        if (!job_harness::waitFor(
                [&] { return job_harness::readFile(child_->outputFile()).find("ready\n") != std::string::npos; },
                std::chrono::seconds(10)))
            throw std::runtime_error("the test's BlueZ did not start");
    }

    // Gone, and its name free for the next one.
    ~FakeBluezRun() {
        child_.reset();
        job_harness::waitFor([&] { return !bus_.owned("org.bluez"); }, std::chrono::seconds(5));
    }
    FakeBluezRun(const FakeBluezRun&) = delete;
    FakeBluezRun& operator=(const FakeBluezRun&) = delete;

    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(job_harness::readFile(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int logged(const std::string& prefix) const {
        int n = 0;
        for (const std::string& line : log())
            if (line.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }

private:
    const test_bus::PrivateBus& bus_;
    job_harness::TempDir folder_;
    std::string log_;
    std::unique_ptr<job_harness::Child> child_;
};

}  // namespace test_bluez
