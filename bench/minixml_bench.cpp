// The development service's XML reader on one element with N and 2N attributes
// (the attribute limit raised for the purpose): the duplicate check must keep the
// cost per attribute flat. Last line: "attribute scaling ratio: R", the time per
// attribute at 2N over that at N (about 1 when linear, about 2 when quadratic).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "MiniXml.h"

namespace {

constexpr long kAttributes = 8192;

std::string element(long attributes) {
    std::string doc = "<DIVE";
    for (long i = 0; i < attributes; ++i)
        doc += " attribute" + std::to_string(i) + "='" + std::to_string(i) + "'";
    return doc + "/>";
}

void BM_ElementWithAttributes(benchmark::State& state) {
    const std::string doc = element(state.range(0));
    MiniXml::Limits limits;
    limits.maxAttributes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(MiniXml::parse(doc, limits));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ElementWithAttributes)->Arg(kAttributes)->Arg(2 * kAttributes)->MinTime(0.5);

// Prints the ratio once every run is reported.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) parseTime_[std::stol(r.run_name.args)] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto n = parseTime_.find(kAttributes), twice = parseTime_.find(2 * kAttributes);
        if (n != parseTime_.end() && twice != parseTime_.end() && n->second > 0)
            std::printf("attribute scaling ratio: %.2f\n", (twice->second / 2) / n->second);
    }

private:
    std::map<long, double> parseTime_;  // time of one parse, by attribute count
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
