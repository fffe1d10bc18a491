// The door through which a second start brings the running copy forward.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "cli_job/JobHarness.h"
#include "platform/Activation.h"
#include "support/UnixSocket.h"

namespace {

using job_harness::TempDir;

// Two knocks in a row, each counted before the call returns true, and the socket file removed with
// the listener.
TEST(Activation, AKnockIsAnsweredAndTold) {
    TempDir folder;
    const std::string path = folder.file("door.sock");
    std::atomic<int> knocks{0};
    std::string why;
    // The callback only counts knocks; if opening fails, open returns null and fills why.
    auto listener = platform::ActivationListener::open(path, [&] { ++knocks; }, &why);
    ASSERT_NE(listener, nullptr) << why;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Masking with 077 keeps the group and other permission bits, and all of them must be clear.
    EXPECT_EQ(info.st_mode & 077, 0u) << "only the user may knock";

    for (int i = 1; i <= 2; ++i) {
        EXPECT_TRUE(platform::askRunningCopyForward(path, 5000, &why)) << why;
        // knocks is read right after the call returns, so the callback has to have run before the
        // running copy answers.
        EXPECT_EQ(knocks, i);
    }
    // Resetting the pointer destroys the listener, which must also unlink its socket file.
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the door goes with the copy";
}

TEST(Activation, NobodyListeningIsToldAtOnce) {
    TempDir folder;
    std::string why;
    EXPECT_FALSE(platform::askRunningCopyForward(folder.file("door.sock"), 5000, &why));
    // The reason is the unreachable path followed by the system's text for the missing file.
    EXPECT_EQ(why, "Cannot reach " + folder.file("door.sock") + ": No such file or directory");
}

// A copy that was killed leaves its socket file behind; the next copy (which
// holds the lock) listens there again.
TEST(Activation, TheDoorOfAKilledCopyIsReplaced) {
    TempDir folder;
    const std::string path = folder.file("door.sock");
    // A socket bound at the path and then closed leaves the file with nobody behind it.
    const int stale = test_socket::bindAt(path, false);
    ASSERT_GE(stale, 0);
    close(stale);
    ASSERT_TRUE(std::filesystem::exists(path));
    std::string why;
    EXPECT_FALSE(platform::askRunningCopyForward(path, 5000, &why)) << "nobody listens at a stale door";

    std::atomic<int> knocks{0};
    auto listener = platform::ActivationListener::open(path, [&] { ++knocks; }, &why);
    ASSERT_NE(listener, nullptr) << why;
    EXPECT_TRUE(platform::askRunningCopyForward(path, 5000, &why)) << why;
    EXPECT_EQ(knocks, 1);
}

// A process that accepts but never answers is given up on after the wait.
TEST(Activation, ASilentListenerIsNotWaitedForBeyondTheLimit) {
    TempDir folder;
    const std::string path = folder.file("door.sock");
    const int silent = test_socket::bindAt(path, true);
    ASSERT_GE(silent, 0);
    std::string why;
    // A wait limit of 100 ms keeps the test short; the call fails with a reason naming the path.
    EXPECT_FALSE(platform::askRunningCopyForward(path, 100, &why));
    EXPECT_EQ(why, "the running copy did not answer at " + path);
    close(silent);
}

TEST(Activation, OneDoorPerProfileUnderTheRuntimeFolder) {
    TempDir runtime;
    // Mode 0700 makes the folder the user's own.
    chmod(runtime.path().c_str(), 0700);
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = before ? before : "";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const std::string a = platform::activationSocketPath("/home/diver/.config/SorvaneAgent/");
    // rfind with a start of 0 is a starts-with test: the name lies directly in the runtime folder.
    EXPECT_EQ(a.rfind(runtime.path() + "/sorvane-agent-", 0), 0u) << a;
    EXPECT_EQ(a, platform::activationSocketPath("/home/diver/.config/SorvaneAgent/"));
    // The same profile folder always maps to the same path, and a different one maps to a
    // different path.
    EXPECT_NE(a, platform::activationSocketPath("/home/other/.config/SorvaneAgent/"));
    // Without a runtime folder of the user's own: beside the lock.
    setenv("XDG_RUNTIME_DIR", (runtime.path() + "/missing").c_str(), 1);
    const std::string b = platform::activationSocketPath("/home/diver/.config/SorvaneAgent/");
    EXPECT_EQ(b.rfind("/home/diver/.config/SorvaneAgent/sorvane-agent-", 0), 0u) << b;
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
