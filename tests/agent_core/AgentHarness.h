#pragma once
// What the tests of the agent object in-process share: one private home and
// configuration folder, the development service as a child and the stand-in
// libdivecomputer, all put in place before the first test asks for the agent
// (there is one agent per process and it reads its settings once).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "agent/ServerAPI.h"
#include "agent/SorvaneAgent.h"
#include "cli_job/JobHarness.h"
#include "support/TestPaths.h"

namespace agent_harness {

inline constexpr char kStandinComputer[] = "LDC Suunto Vyper";
inline constexpr char kAnyPort[] = "/dev/ttyFAKE0";

inline constexpr char kQuickScenario[] =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "generate 2 10\n";
// Runs until it is cancelled (or gives up after ten seconds).
inline constexpr char kWaitingScenario[] =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "dive 01 01\nsample time 0\n"
    "wait_cancel\n"
    "dive 02 02\nsample time 0\n";

class AgentEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root = std::make_unique<job_harness::TempDir>();
        mkdir(root->file("home").c_str(), 0700);
        mkdir(root->file("config").c_str(), 0700);
        setenv("HOME", root->file("home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", root->file("config").c_str(), 1);
        service = std::make_unique<job_harness::DevService>(SORVANE_DEVSERVER);
        for (const auto& [name, value] : service->agentEnv()) setenv(name.c_str(), value.c_str(), 1);
        unsetenv("SORVANE_API_KEY");
        setenv("SORVANE_LIBDIVECOMPUTER", LIBDC_STANDIN_09, 1);
        setenv("LIBDC_STANDIN_TRACE", root->file("trace").c_str(), 1);
        ServerAPI::curl_initializer();
    }
    void TearDown() override {
        SorvaneAgent::instance().deleteDiveComputerInstance();
        service.reset();
    }

    // The stand-in plays this from the next download on.
    void useScenario(const std::string& text) {
        const std::string path = root->file("scenario-" + std::to_string(++scenarios));
        job_harness::writeFile(path, text);
        setenv("LIBDC_STANDIN_SCENARIO", path.c_str(), 1);
    }

    std::unique_ptr<job_harness::TempDir> root;
    std::unique_ptr<job_harness::DevService> service;

private:
    int scenarios = 0;
};

}  // namespace agent_harness
