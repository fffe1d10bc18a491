// Incremental downloads against whole ones. The Mares emulator with the M2's
// protocol waits (300 ms of RTS hand-over after each request, the characters at
// 9600 baud): a whole download makes 50 header and 125 sample requests; one that
// goes on from the newest dive still reads the 50 headers but no samples. The
// waits are scaled by --pace (default 0.1, 1 for real time); the ratio does not
// depend on it. Also the stand-in libdivecomputer's 1000 dives, whole and with the
// mark at dive 990 (ten newer dives). The last line is
// "incremental/full time ratio: R", the Mares times; the goal is R <= 0.35.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "BenchLibrary.h"
#include "computers/ComputerLibdc.h"
#include "computers/ComputerMares.h"
#include "computers/DeviceMaresEmu.h"
#include "foundation/Logger.h"

namespace {

using Clock = std::chrono::steady_clock;

double g_pace = 0.1;

constexpr int kWriteHoldMs = 300;                // the M2 cable's RTS hand-over after a request
constexpr double kCharacterMs = 10000.0 / 9600;  // 10 bits a character at 9600 baud

// The emulator behind the waits of the real line; counts the requests.
class PacedMaresEmu : public Device {
public:
    int open() override { return emu.open(); }
    void close() override { emu.close(); }
    int write_serial(unsigned char* data, int length) override {
        const int result = emu.write_serial(data, length);
        int answer = 0;
        for (unsigned char byte; emu.read_serial(&byte, 1, 0) > 0; ++answer)
            queued += static_cast<char>(byte);
        const int address = std::stoi(std::string(reinterpret_cast<char*>(data) + 3, 2), nullptr, 16) +
                            256 * std::stoi(std::string(reinterpret_cast<char*>(data) + 5, 2), nullptr, 16);
        ++(address >= ComputerMares::SAMPLE_ADDRESS ? sampleRequests : headerRequests);
        const double ms = kWriteHoldMs + (length + answer) * kCharacterMs;
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1000 * g_pace)));
        return result;
    }
    int read_serial(unsigned char* buffer, unsigned int length, int) override {
        if (queued.empty()) return -1;
        const std::size_t n = std::min<std::size_t>(length, queued.size());
        std::memcpy(buffer, queued.data(), n);
        queued.erase(0, n);
        return static_cast<int>(n);
    }

    int headerRequests = 0;
    int sampleRequests = 0;

private:
    DeviceMaresEmu emu;
    std::string queued;
};

struct Totals {
    double seconds = 0;
    int runs = 0, dives = 0, headers = 0, samples = 0;
    double mean() const { return runs ? seconds / runs : 0; }
};
Totals g_full, g_incremental, g_libdcFull, g_libdcIncremental;

DiveMark newestMaresDive() {
    ComputerMares driver("");
    std::string document;
    driver.get_all_dives(document);
    return driver.newestMark();
}

void maresDownload(benchmark::State& state, Totals& totals, bool fromNewest) {
    const DiveMark newest = newestMaresDive();
    for (auto _ : state) {
        Logger::clear();
        auto device = std::make_unique<PacedMaresEmu>();
        PacedMaresEmu* paced = device.get();
        ComputerMares driver(std::move(device));
        if (fromNewest) driver.setNewDivesOnly({{"", newest}});
        std::string document;
        const Clock::time_point start = Clock::now();
        driver.get_all_dives(document);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        totals.seconds += seconds;
        ++totals.runs;
        totals.dives = driver.get_status().total_dives;
        totals.headers = paced->headerRequests;
        totals.samples = paced->sampleRequests;
        if (totals.dives != (fromNewest ? 0 : 41)) state.SkipWithError("wrong number of dives");
    }
    state.counters["header_requests"] = totals.headers;
    state.counters["sample_requests"] = totals.samples;
}

void MaresFullDownload(benchmark::State& state) {
    maresDownload(state, g_full, false);
}
BENCHMARK(MaresFullDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void MaresFromTheNewestDive(benchmark::State& state) {
    maresDownload(state, g_incremental, true);
}
BENCHMARK(MaresFromTheNewestDive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kLibdcDives = 1000;
constexpr int kLibdcSamples = 600;
constexpr int kLibdcMark = 990;  // counted from the oldest dive

void libdcDownload(benchmark::State& state, Totals& totals, bool fromMark) {
    const std::string scenario = "/tmp/incremental_bench_" + std::to_string(getpid()) + ".txt";
    std::ofstream(scenario) << "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                            << "generate " << kLibdcDives << " " << kLibdcSamples << "\n";
    setenv("LIBDC_STANDIN_SCENARIO", scenario.c_str(), 1);
    // The stand-in hands its generated dive i (newest first) with the fingerprint i, four bytes.
    char fingerprint[16];
    std::snprintf(fingerprint, sizeof fingerprint, "%08X", kLibdcDives - kLibdcMark);
    for (auto _ : state) {
        Logger::clear();
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyBENCH");
        if (fromMark) computer.setNewDivesOnly({{"", DiveMark{"", fingerprint}}});
        std::string document;
        const Clock::time_point start = Clock::now();
        computer.get_all_dives(document);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        totals.seconds += seconds;
        ++totals.runs;
        totals.dives = computer.get_status().current_dive;
        if (totals.dives != (fromMark ? kLibdcDives - kLibdcMark : kLibdcDives))
            state.SkipWithError("wrong number of dives");
        benchmark::DoNotOptimize(document.data());
    }
    unsetenv("LIBDC_STANDIN_SCENARIO");
    std::remove(scenario.c_str());
}

void LibdcFullDownload(benchmark::State& state) {
    libdcDownload(state, g_libdcFull, false);
}
BENCHMARK(LibdcFullDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void LibdcFromDive990(benchmark::State& state) {
    libdcDownload(state, g_libdcIncremental, true);
}
BENCHMARK(LibdcFromDive990)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Our own option, taken out before the benchmark library reads the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pace=", 7) == 0) {
            g_pace = std::atof(argv[i] + 7);
            if (!(g_pace > 0)) {
                std::fprintf(stderr, "--pace takes a positive factor of the real waits\n");
                return 2;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    {
        const bench::KeptLibrary keep(bench::chosenLibrary());
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }

    if (g_libdcFull.runs && g_libdcIncremental.runs)
        std::printf("libdc %d dives: %.1f ms; after dive %d: %.1f ms (%d dives)\n", kLibdcDives,
                    1000 * g_libdcFull.mean(), kLibdcMark, 1000 * g_libdcIncremental.mean(),
                    g_libdcIncremental.dives);
    if (!g_full.runs || !g_incremental.runs) {
        std::printf("incremental/full time ratio: not measured\n");
        return 0;
    }
    std::printf("mares whole download: %.2f s at pace %.2f (%d dives, %d header and %d sample requests)\n",
                g_full.mean(), g_pace, g_full.dives, g_full.headers, g_full.samples);
    std::printf(
        "mares after the newest dive: %.2f s at pace %.2f (%d dives, %d header and %d sample requests)\n",
        g_incremental.mean(), g_pace, g_incremental.dives, g_incremental.headers, g_incremental.samples);
    std::printf("incremental/full time ratio: %.3f\n", g_incremental.mean() / g_full.mean());
    return 0;
}
