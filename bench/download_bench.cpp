// Downloads through the two emulators with the real waits of the protocols.
// The last line is the Suunto exchange's wall time over the waits the protocol
// mandates for it (two commands, 800 ms before each): the goal is at most 1.1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "computers/ComputerMares.h"
#include "computers/ComputerSuunto.h"
#include "foundation/Logger.h"

namespace {

using Clock = std::chrono::steady_clock;

// Two commands with 800 ms before each make 1.6 s, so the 1.1 goal allows a mean of about 1.76 s
// for a Suunto download.
constexpr double kSuuntoMandatedSeconds = 2 * 0.800;

// Totals sum every timed iteration of one benchmark. mean() returns 0 before any run, and main
// checks runs before it prints.
struct Totals {
    double seconds = 0;
    int runs = 0;
    double mean() const { return runs ? seconds / runs : 0; }
};
Totals g_suunto;
Totals g_mares;

template <typename Driver>
void download(benchmark::State& state, Totals& totals, int expectedDives) {
    for (auto _ : state) {
        // The clock starts before the driver is built, so opening the emulator counts in the time.
        const Clock::time_point start = Clock::now();
        Driver driver("");  // the emulator
        std::string document;
        driver.get_all_dives(document);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(document.data());
        // A wrong dive count marks the benchmark as failed, but that run's time still goes into
        // the totals.
        if (driver.get_status().total_dives != expectedDives) state.SkipWithError("wrong number of dives");
        totals.seconds += seconds;
        ++totals.runs;
        // Because of UseManualTime, this wall time is what the benchmark reports.
        state.SetIterationTime(seconds);
        state.counters["document_bytes"] = static_cast<double>(document.size());
        Logger::clear();
    }
}

void SuuntoEmulatorDownload(benchmark::State& state) {
    download<ComputerSuunto>(state, g_suunto, 1);
    // R is taken from every Suunto run so far, the same mean that main prints.
    state.counters["R"] = g_suunto.mean() / kSuuntoMandatedSeconds;
}
// The count is fixed at five, since each iteration waits at least 1.6 s.
BENCHMARK(SuuntoEmulatorDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void MaresEmulatorDownload(benchmark::State& state) {
    download<ComputerMares>(state, g_mares, 41);
}
BENCHMARK(MaresEmulatorDownload)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter can leave either benchmark unrun, so each line prints only when its benchmark ran.
    if (g_mares.runs) std::printf("mares emulator download: %.2f ms (41 dives)\n", 1000 * g_mares.mean());
    if (g_suunto.runs)
        std::printf("suunto emulator overhead ratio: %.4f\n", g_suunto.mean() / kSuuntoMandatedSeconds);
    else
        std::printf("suunto emulator overhead ratio: not measured\n");
    return 0;
}
