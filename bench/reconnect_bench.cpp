// A Bluetooth LE download that loses its link halfway and reconnects, against
// the same download without a drop: the stand-in library plays the computer
// over a link of the bench's own (in memory, no waits), with dives big enough
// that carrying them is most of the work. The last line is the time ratio of
// the two; the dives that came before the drop are carried again but taken
// once, so it should stay near 1 plus the share carried before the drop (0.5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "BenchLibrary.h"
#include "computers/ComputerLibdc.h"
#include "foundation/Logger.h"

namespace {

constexpr int kDives = 40;
constexpr std::size_t kDiveBytes = 2000;
constexpr std::size_t kMtu = 20;

using ReplyFunction = std::size_t (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t);
ReplyFunction g_reply = nullptr;

// Notifications one whole download carries: the dive list, then every dive.
long notificationsOfDownload() {
    const std::size_t piece = kMtu - 3;
    const auto pieces = [&](std::size_t bytes) { return static_cast<long>((bytes + piece - 1) / piece); };
    return pieces(2 + 2 * kDives) + kDives * pieces(2 + kDiveBytes);
}

// The computer's side, carried in memory; the first link is lost after
// `loseAfter` notifications (< 0: never).
class MemoryLink : public BleLink {
public:
    explicit MemoryLink(long loseAfter) : loseAfter_(loseAfter) {}
    std::string name() const override { return "Perdix 2"; }
    std::size_t maxWrite() const override { return kMtu - 3; }
    void write(const unsigned char* data, std::size_t size) override {
        if (lost()) throw Lost("out of range");
        request_.insert(request_.end(), data, data + size);
        if (request_.size() < 3) return;
        answer_.resize(70000);
        answer_.resize(g_reply(request_.data(), request_.size(), answer_.data(), answer_.size()));
        request_.clear();
        for (std::size_t at = 0; at < answer_.size(); at += kMtu - 3)
            queue_.emplace_back(
                answer_.begin() + static_cast<std::ptrdiff_t>(at),
                answer_.begin() + static_cast<std::ptrdiff_t>(std::min(answer_.size(), at + kMtu - 3)));
    }
    bool read(std::vector<unsigned char>& packet, int) override {
        if (lost()) throw Lost("out of range");
        if (queue_.empty()) return false;
        packet = std::move(queue_.front());
        queue_.pop_front();
        ++read_;
        return true;
    }
    void purge() override { queue_.clear(); }
    bool readCharacteristic(const std::string&, std::vector<unsigned char>&) override { return false; }
    bool writeCharacteristic(const std::string&, const std::vector<unsigned char>&) override { return false; }
    void disconnect() override {}

private:
    bool lost() const { return loseAfter_ >= 0 && read_ >= loseAfter_; }

    const long loseAfter_;
    long read_ = 0;
    std::vector<unsigned char> request_, answer_;
    std::deque<std::vector<unsigned char>> queue_;
};

std::string writeScenario() {
    const std::string path = "/tmp/reconnect_bench_" + std::to_string(getpid()) + ".txt";
    std::ofstream out(path);
    out << "descriptor \"Shearwater\" \"Perdix 2\" 0xA0001 0x0B ble\nble_name \"Perdix 2\"\n";
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < kDives; ++i) {
        std::string bytes;
        for (std::size_t k = 0; k < kDiveBytes; ++k) {
            const unsigned value = static_cast<unsigned>(k * 7 + static_cast<std::size_t>(i) * 13) & 0xFF;
            bytes += kHex[value >> 4];
            bytes += kHex[value & 0xF];
        }
        char print[9];
        std::snprintf(print, sizeof print, "%08X", static_cast<unsigned>(i + 1));
        out << "dive " << bytes << " " << print << "\n";
    }
    return path;
}

void BM_BleDownload(benchmark::State& state) {
    const bool drop = state.range(0) != 0;
    long links = 0;
    ComputerLibdc::setBluetoothLE(
        [&](const std::string&, const BleLinkHints&) -> std::unique_ptr<BleLink> {
            // Only the first link of a download drops, halfway through it.
            const long loseAfter = drop && links++ % 2 == 0 ? notificationsOfDownload() / 2 : -1;
            return std::make_unique<MemoryLink>(loseAfter);
        },
        BleCredentials{});
    for (auto _ : state) {
        Logger::clear();
        ComputerLibdc computer("LDC Shearwater Perdix 2", "ble:C4:7C:8D:6A:01:FF");
        LinkRetry retry;
        retry.retries = 1;
        retry.pause = std::chrono::milliseconds(0);
        computer.setLinkRetry(retry);
        std::string document;
        computer.get_all_dives(document);
        const ComputerStatus status = computer.get_status();
        if (status.current_dive != kDives || status.reconnect != (drop ? 1 : 0))
            state.SkipWithError("dives missing or no reconnect");
        benchmark::DoNotOptimize(document.data());
    }
    ComputerLibdc::setBluetoothLE(nullptr, {});
    state.counters["drop"] = drop ? 1 : 0;
}

BENCHMARK(BM_BleDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Compares CPU times: the machine may be shared, and the whole download,
// link included, runs on this one thread.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const auto drop = r.counters.find("drop");
            if (drop == r.counters.end()) continue;
            (drop->second.value != 0 ? dropped : whole) = r.GetAdjustedCPUTime();
        }
    }
    double whole = 0, dropped = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string chosen = bench::chosenLibrary();
    if (chosen.empty()) {
        std::fprintf(stderr, "set SORVANE_LIBDIVECOMPUTER to the stand-in libdivecomputer.so.0\n");
        return 1;
    }
    const std::string scenario = writeScenario();
    setenv("LIBDC_STANDIN_SCENARIO", scenario.c_str(), 1);
    const bench::KeptLibrary keep(chosen);
    if (!keep.handle()) {
        std::fprintf(stderr, "cannot load %s: %s\n", chosen.c_str(), keep.error().c_str());
        std::remove(scenario.c_str());
        return 1;
    }
    g_reply = reinterpret_cast<ReplyFunction>(platform::libraryFunction(keep.handle(), "standin_ble_reply"));
    if (!g_reply) {
        std::fprintf(stderr, "%s is not the stand-in library (no standin_ble_reply)\n", chosen.c_str());
        std::remove(scenario.c_str());
        return 1;
    }
    Logger::setLogLevel("INFO");
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::remove(scenario.c_str());
    if (reporter.whole > 0)
        std::printf("reconnect overhead ratio: %.2f\n", reporter.dropped / reporter.whole);
    return 0;
}
