// Cost of trimming: 100-byte lines appended to a log sitting at its budget,
// against the same appends into a log whose budget is never reached. Two lines
// take turns, since a line equal to the one before is only counted; what
// counting costs is measured on its own.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <string>

#include "foundation/Logger.h"

namespace {

constexpr long kBudget = 1500000;
const std::string kLines[] = {std::string(100, 'x'), std::string(100, 'y')};

void fillToBudget() {
    Logger::clear();
    Logger::logSize = kBudget;
    long n = 0;
    for (long filled = 0; filled < kBudget + 100000; filled += static_cast<long>(kLines[0].size()))
        Logger::append(kLines[n++ % 2]);
}

void BM_AppendAtBudget(benchmark::State& state) {
    fillToBudget();
    long n = 0;
    for (auto _ : state) Logger::append(kLines[n++ % 2]);
    Logger::clear();
}

void BM_AppendRepeated(benchmark::State& state) {
    fillToBudget();
    for (auto _ : state) Logger::append(kLines[0]);
    Logger::clear();
}

void BM_AppendWithoutTrimming(benchmark::State& state) {
    Logger::clear();
    Logger::logSize = LONG_MAX;
    // Emptied now and then, off the clock, so this log stays about as large as the
    // trimmed one and memory growth does not flatter the ratio.
    long n = 0;
    for (auto _ : state) {
        Logger::append(kLines[n % 2]);
        if (++n % 15000 == 0) {
            state.PauseTiming();
            Logger::clear();
            state.ResumeTiming();
        }
    }
    Logger::clear();
    Logger::logSize = kBudget;
}

BENCHMARK(BM_AppendAtBudget)->MinTime(0.5);
BENCHMARK(BM_AppendWithoutTrimming)->MinTime(0.5);
BENCHMARK(BM_AppendRepeated)->MinTime(0.5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const double t = r.GetAdjustedRealTime();
            if (r.benchmark_name().find("AtBudget") != std::string::npos) atBudget = t;
            if (r.benchmark_name().find("WithoutTrimming") != std::string::npos) untrimmed = t;
        }
    }
    double atBudget = 0, untrimmed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.untrimmed > 0)
        std::printf("trim overhead ratio: %.2f\n", reporter.atBudget / reporter.untrimmed);
    return 0;
}
