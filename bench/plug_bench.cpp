// How soon a plugged cable brings the hidden main window forward where udev
// tells of pluggings: the tray agent (its own OnInit, windows and device
// watch) runs on an X display under umockdev, whose test bed adds a Prolific
// cable, and the time from the add until the main window is shown again is
// taken. The window is hidden and the cable pulled between pluggings. The
// last line is
//   plug latency ms p95: X        (goal: X <= 200)
//   plug_bench [--pluggings=N]    (20 by default)
// Needs $DISPLAY with a tray host (start_x_display tray); runs itself again
// under umockdev-wrapper.
#include <dlfcn.h>
#include <stdlib.h>
#include <umockdev.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ui/MainFrame.h"
#include "ui/SorvaneAgentApp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lets the loop in main read two of the agent's states, whether a device notification is still
// standing and whether the port watch exists, and answers yes whenever the agent asks if a tray is
// available.
class BenchAgentApp : public SorvaneAgentApp {
public:
    bool deviceNotified() const { return m_deviceNotified; }
    bool watchingPortEvents() const { return m_portWatch != nullptr; }

protected:
    bool isTrayAvailable() override { return true; }
};

// Runs the active event loop by hand until done() holds, and returns false once the limit passes
// first. An active loop is needed, since its pointer is used unchecked. Called with a condition
// that never holds, it simply keeps the windows live for the whole limit, as the settling pauses
// in main do.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (!done()) {
        if (Clock::now() > end) return false;
        while (loop->Pending()) loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        // Sleeps 200 µs only while still waiting, so the loop does not spin.
        if (!done()) usleep(200);
    }
    return true;
}

std::string addAdapter(UMockdevTestbed* bed) {
    // Attributes come before the first nullptr and udev properties after it. The three devices
    // form a chain: the USB device, its interface bound to pl2303, and the tty under that
    // interface.
    gchar* usb = umockdev_testbed_add_device(bed, "usb", "1-1", nullptr, "idVendor", "067b", "idProduct", "2303",
                                             nullptr, "DEVTYPE", "usb_device", "ID_VENDOR_ID", "067b",
                                             "ID_MODEL_ID", "2303", nullptr);
    gchar* interface = umockdev_testbed_add_device(bed, "usb", "1-1:1.0", usb, "bInterfaceNumber", "00", nullptr,
                                                   "DEVTYPE", "usb_interface", "DRIVER", "pl2303", nullptr);
    gchar* tty = umockdev_testbed_add_device(bed, "tty", "ttyUSB0", interface, "dev", "188:0", nullptr, "DEVNAME",
                                             "/dev/ttyUSB0", "ID_VENDOR_ID", "067b", "ID_MODEL_ID", "2303",
                                             "ID_USB_DRIVER", "pl2303", nullptr);
    // Empty when adding failed; the strings umockdev returns are ours to free once copied.
    std::string path = tty ? tty : "";
    g_free(usb);
    g_free(interface);
    g_free(tty);
    return path;
}

// The remove uevent goes out first, so the agent hears the unplug while the devices still exist.
// Each parent path is the child's path cut at its last '/', as a/b/c gives a/b and then a.
void removeAdapter(UMockdevTestbed* bed, const std::string& tty) {
    umockdev_testbed_uevent(bed, tty.c_str(), "remove");
    const std::string interface = tty.substr(0, tty.find_last_of('/'));
    umockdev_testbed_remove_device(bed, tty.c_str());
    umockdev_testbed_remove_device(bed, interface.c_str());
    umockdev_testbed_remove_device(bed, interface.substr(0, interface.find_last_of('/')).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int pluggings = 20;
    for (int i = 1; i < argc; ++i) {
        // 12 is the length of "--pluggings="; a value of zero, a negative value or text goes to
        // the usage message with exit code 2.
        if (!std::strncmp(argv[i], "--pluggings=", 12) && std::atoi(argv[i] + 12) > 0) {
            pluggings = std::atoi(argv[i] + 12);
        } else {
            std::fprintf(stderr, "usage: plug_bench [--pluggings=N]\n");
            return 2;
        }
    }
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        std::printf("plug_bench: skipped: needs an X display (source scripts/x-display.sh; start_x_display tray)\n");
        return 0;
    }
    const char* preload = std::getenv("LD_PRELOAD");
    // Outside umockdev's preload, the program runs itself again through umockdev-wrapper with the
    // same arguments. ASan's link-order check is turned off so a sanitized build accepts the
    // preloaded library placed ahead of its runtime. execvp returns only on failure.
    if (!(preload && std::strstr(preload, "libumockdev-preload"))) {
        const std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (options.empty() ? "" : options + ":").append("verify_asan_link_order=0").c_str(), 1);
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror("plug_bench: umockdev-wrapper");
        return 1;
    }

    // A home of its own: the single-instance lock and the profile.
    char folder[] = "/tmp/sorvane-plug-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX in place.
    if (!mkdtemp(folder)) return 1;
    const std::string home = folder;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("SORVANE_API_URL", "http://127.0.0.1:9/api/", 1);
    unsetenv("SORVANE_SYSFS_ROOT");
    unsetenv("SORVANE_DEV_ROOT");
    UMockdevTestbed* bed = umockdev_testbed_new();

    auto* app = new BenchAgentApp;
    wxApp::SetInstance(app);
    int wxArgc = 1;
    // Only the program name reaches the toolkit, so it never sees --pluggings.
    if (!wxEntryStart(wxArgc, argv)) {
        std::fprintf(stderr, "plug_bench: the toolkit did not start\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    std::vector<double> latencies;
    int result = 1;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        // The loop is activated by hand so that pumpUntil finds it through GetActive.
        if (!app->CallOnInit() || !app->watchingPortEvents() || !getMainFrame()) {
            std::fprintf(stderr, "plug_bench: the agent did not start with udev's events\n");
        } else {
            MainFrame* main = getMainFrame();
            pumpUntil([] { return false; }, std::chrono::milliseconds(500));
            for (int i = 0; i < pluggings; ++i) {
                // The 50 ms pause lets the hide take effect before the clock starts.
                main->Hide();
                pumpUntil([] { return false; }, std::chrono::milliseconds(50));
                // Taken before the add, so the latency includes udev's delivery of the event.
                const auto from = Clock::now();
                const std::string tty = addAdapter(bed);
                if (!pumpUntil([&] { return main->IsShown(); }, std::chrono::seconds(5))) {
                    std::fprintf(stderr, "plug_bench: plugging %d did not bring the window\n", i + 1);
                    break;
                }
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
                removeAdapter(bed, tty);
                // Waits for the agent to clear its notification so the next add counts as new; a
                // timeout here is not checked.
                pumpUntil([&] { return !app->deviceNotified(); }, std::chrono::seconds(5));
            }
            // Success only if every plugging was timed; a break leaves result at 1.
            result = static_cast<int>(latencies.size()) == pluggings ? 0 : 1;
        }
        // OnExit is called by hand because the loop never ran through wxApp's own run.
        app->OnExit();
        if (MainFrame* main = getMainFrame()) main->Destroy();
        pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    g_object_unref(bed);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (latencies.empty()) return 1;
    std::sort(latencies.begin(), latencies.end());
    // Nearest rank on the sorted list: element ceil(q·n)−1. For 10 pluggings, p95 gives
    // ceil(9.5)−1 = 9, the largest, and the median gives 5−1 = 4, the fifth smallest.
    const auto at = [&](double q) {
        return latencies[static_cast<std::size_t>(std::ceil(q * static_cast<double>(latencies.size()))) - 1];
    };
    std::printf("plug latency over %zu pluggings, udev events from umockdev\n", latencies.size());
    std::printf("plug latency ms median: %.2f\n", at(0.5));
    std::printf("plug latency ms max: %.2f\n", latencies.back());
    std::printf("plug latency ms p95: %.2f\n", at(0.95));
    return result;
}
