// A whole download through the libdivecomputer bridge: the stand-in library
// plays N and then 2N dives of 1,000 sample points each into the document, with
// every log line written. The last line is the time ratio of 2N to N dives; a
// step that grows faster than the dives (document, samples, log) pushes it
// well above 2.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "BenchLibrary.h"
#include "computers/ComputerLibdc.h"
#include "foundation/Logger.h"

namespace {

constexpr int kDives = 30;
constexpr int kSamples = 1000;

std::string scenarioFor(int dives) {
    const std::string path =
        "/tmp/libdc_bench_" + std::to_string(getpid()) + "_" + std::to_string(dives) + ".txt";
    std::ofstream(path) << "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                        << "generate " << dives << " " << kSamples << "\n";
    return path;
}

void BM_Download(benchmark::State& state) {
    const int dives = static_cast<int>(state.range(0));
    const std::string scenario = scenarioFor(dives);
    setenv("LIBDC_STANDIN_SCENARIO", scenario.c_str(), 1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        Logger::clear();
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyBENCH");
        std::string document;
        computer.get_all_dives(document);
        if (computer.get_status().current_dive != dives) state.SkipWithError("dives missing");
        bytes = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
    state.counters["dives"] = dives;
    unsetenv("LIBDC_STANDIN_SCENARIO");
    std::remove(scenario.c_str());
}

BENCHMARK(BM_Download)->Arg(kDives)->Arg(2 * kDives)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Compares CPU times: the machine may be shared, and the download runs on this
// one thread. No colours, so the ratio is a plain last line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const auto dives = r.counters.find("dives");
            if (dives == r.counters.end()) continue;
            if (dives->second.value == kDives) single = r.GetAdjustedCPUTime();
            if (dives->second.value == 2 * kDives) twice = r.GetAdjustedCPUTime();
        }
    }
    double single = 0, twice = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string chosen = bench::chosenLibrary();
    if (chosen.empty()) {
        std::fprintf(stderr, "set SORVANE_LIBDIVECOMPUTER to the stand-in libdivecomputer.so.0\n");
        return 1;
    }
    const bench::KeptLibrary keep(chosen);
    if (!keep.handle()) {
        std::fprintf(stderr, "cannot load %s: %s\n", chosen.c_str(), keep.error().c_str());
        return 1;
    }
    Logger::setLogLevel("DEBUG");
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.single > 0) std::printf("libdc scaling ratio: %.2f\n", reporter.twice / reporter.single);
    return 0;
}
