// The agent's whole job as the front ends run it: SorvaneAgent downloads the
// dives of the stand-in libdivecomputer (N and then 2N dives of 600 samples) on
// its worker thread and uploads the document and the log to a sorvane-devserver
// started as a child process on a free loopback port.
//
// Every job is timed on the wall clock (what the diver waits for); the CPU time
// of this process (the worker) and of the service is counted beside it. Each
// size is then run once more in a fresh child process, whose peak resident size
// is that size's peak memory. Then come the ratio of the fastest 2N-dive job to
// the fastest N-dive job (the fastest, as the machine may be shared: a step that
// grows faster than the dives pushes it well above 2), and last the 2N-dive
// job's peak above a one-dive job's, per byte of its document: each copy of the
// document a job holds at once adds about 1.
//
//   job_bench [--job_dives=N] [--job_samples=S] [--job_repeats=R] [benchmark flags]
// SORVANE_LIBDIVECOMPUTER and SORVANE_DEVSERVER override the built programs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "support/TestPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kComputer = "LDC Suunto Vyper";
const char* const kPort = "/dev/ttyBENCH";  // the stand-in opens no port
const char* const kEmail = "bench@example.com";

int g_dives = 500;
int g_samples = 600;
int g_repeats = 5;
std::string g_work;  // temporary folder: home, scenarios, the service's database
pid_t g_server = -1;

// ---- processes ----

// The program's own path, so the per-size runs start the same build.
std::string selfPath() {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// Starts a program; it is stopped when this process ends, however that happens.
pid_t spawn(const std::vector<std::string>& args, const std::string& stdoutFile) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here: the parent may have threads.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    if (!stdoutFile.empty()) {
        const int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

// CPU seconds (user + system) the process has used so far, from /proc.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The high-water mark of a process's own memory in KiB. Not ru_maxrss: Linux
// carries the high-water mark of the memory before exec over into it, so a
// child's would hold the parent's peak too.
long peakKib(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Starts the service with one account; its base URL ("http://127.0.0.1:PORT/"), empty on failure.
std::string startServer(const std::string& program, const std::string& password) {
    const std::string out = g_work + "/server.out";
    // The password goes by a file, not the command line; the work folder is private.
    const std::string passwordFile = g_work + "/service.password";
    std::ofstream(passwordFile) << password << "\n";
    g_server = spawn({program, "--listen", "127.0.0.1:0", "--db", g_work + "/service.db", "--user", kEmail,
                      "--password-file", passwordFile, "--quiet"},
                     out);
    if (g_server < 0) return std::string();
    const std::string marker = "sorvane-devserver listening on ";
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(marker, 0) == 0) return line.substr(marker.size());
        }
        int status = 0;
        if (waitpid(g_server, &status, WNOHANG) == g_server) {
            g_server = -1;
            return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
}

void stopServer() {
    if (g_server < 0) return;
    kill(g_server, SIGTERM);
    int status = 0;
    waitpid(g_server, &status, 0);
    g_server = -1;
}

// ---- the job ----

std::string scenarioFor(int dives) {
    const std::string path = g_work + "/scenario_" + std::to_string(dives) + ".txt";
    std::ofstream(path) << "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
                        << "generate " << dives << " " << g_samples << "\n";
    return path;
}

struct JobOutcome {
    std::string error;  // empty when the service took the upload
    std::string link;
    int dives = 0;               // as the driver counted them
    double downloadSeconds = 0;  // until the document was ready; the rest is the upload
};

// Starts the job and polls it like the front ends' timers do, just more often.
JobOutcome runJob(SorvaneAgent& agent) {
    JobOutcome outcome;
    const Clock::time_point start = Clock::now();
    try {
        agent.startUploadDives(kComputer, kPort);
    } catch (const std::exception& e) {
        outcome.error = e.what();
        return outcome;
    }
    while (agent.isUploadDivesRuning()) {
        if (outcome.downloadSeconds == 0 && agent.isDivesXmlReady())
            outcome.downloadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.error = agent.getErrors();
    outcome.link = agent.completionURL();
    outcome.dives = agent.uploadDivesStatus().current_dive;
    if (outcome.error.empty() && agent.ischeckDisconnect()) outcome.error = "the service was unreachable";
    if (outcome.error.empty() && outcome.link.empty()) outcome.error = "no completion address";
    return outcome;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// What the service's completion page shows of an upload.
struct ServedUpload {
    long dives = -1;          // dives in the stored document it shows
    long documentBytes = -1;  // "Dive profile document (N bytes)"
    long logBytes = -1;       // "Agent log (N bytes)"
};

// The number right after the first occurrence of the opening text, -1 without it.
long numberAfter(const std::string& page, const std::string& opening) {
    const std::size_t start = page.find(opening);
    if (start == std::string::npos) return -1;
    return std::strtol(page.c_str() + start + opening.size(), nullptr, 10);
}

// The dives are counted in the document itself, which the page shows escaped:
// the page's own count is missing for documents its parser declines to read.
ServedUpload served(const std::string& link) {
    ServedUpload upload;
    CURL* curl = curl_easy_init();
    if (!curl) return upload;
    std::string page;
    curl_easy_setopt(curl, CURLOPT_URL, link.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return upload;
    const std::string documentTitle = "Dive profile document (";
    const std::string logTitle = "Agent log (";
    const std::size_t from = page.find(documentTitle);
    const std::size_t to = page.find(logTitle, from == std::string::npos ? 0 : from);
    if (from == std::string::npos || to == std::string::npos) return upload;
    const std::string tag = "&lt;DIVE&gt;";
    upload.dives = 0;
    for (std::size_t at = page.find(tag, from); at < to; at = page.find(tag, at + tag.size())) ++upload.dives;
    upload.documentBytes = numberAfter(page, documentTitle);
    upload.logBytes = numberAfter(page, logTitle);
    return upload;
}

double selfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SizeFigures {
    double bestWall = 0;  // seconds, the fastest of the repetitions
    double bestCpu = 0;   // agent + service CPU seconds of that same job
    long documentBytes = -1;  // as the service shows it
};
std::map<int, SizeFigures> g_figures;
bool g_failed = false;

void BM_Job(benchmark::State& state) {
    const int dives = static_cast<int>(state.range(0));
    setenv("LIBDC_STANDIN_SCENARIO", scenarioFor(dives).c_str(), 1);
    SorvaneAgent& agent = SorvaneAgent::instance();
    JobOutcome last;
    SizeFigures best;
    double agentCpu = 0, serviceCpu = 0, download = 0, upload = 0;
    for (auto _ : state) {
        Logger::clear();  // each job starts with the log of a fresh front end
        const double agentBefore = selfCpuSeconds();
        const double serviceBefore = processCpuSeconds(g_server);
        const Clock::time_point start = Clock::now();
        last = runJob(agent);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double agentUsed = selfCpuSeconds() - agentBefore;
        const double serviceUsed = processCpuSeconds(g_server) - serviceBefore;
        state.SetIterationTime(wall);
        if (last.error.empty() && last.dives != dives) last.error = "the driver did not count every dive";
        if (!last.error.empty()) break;
        agentCpu += agentUsed;
        serviceCpu += serviceUsed;
        download += last.downloadSeconds;
        upload += wall - last.downloadSeconds;
        if (best.bestWall == 0 || wall < best.bestWall) best = SizeFigures{wall, agentUsed + serviceUsed};
    }
    if (last.error.empty()) {
        // The service's peak so far, before its completion page copies the document.
        state.counters["service_peak_MiB"] = static_cast<double>(peakKib(std::to_string(g_server))) / 1024.0;
        // Outside the timing: the service must hold every dive of the last upload.
        const ServedUpload shown = served(last.link);
        if (shown.dives != dives) last.error = "the service does not show every dive";
        state.counters["document_MB"] = static_cast<double>(shown.documentBytes) / 1e6;
        g_figures[dives].documentBytes = shown.documentBytes;
        state.counters["log_MB"] = static_cast<double>(shown.logBytes) / 1e6;
    }
    if (!last.error.empty()) {
        g_failed = true;
        state.SkipWithError(last.error.c_str());
        return;
    }
    SizeFigures& kept = g_figures[dives];
    if (kept.bestWall == 0 || best.bestWall < kept.bestWall) {
        kept.bestWall = best.bestWall;
        kept.bestCpu = best.bestCpu;
    }
    state.counters["dives"] = dives;
    state.counters["agent_cpu_s"] = benchmark::Counter(agentCpu, benchmark::Counter::kAvgIterations);
    state.counters["service_cpu_s"] = benchmark::Counter(serviceCpu, benchmark::Counter::kAvgIterations);
    state.counters["download_s"] = benchmark::Counter(download, benchmark::Counter::kAvgIterations);
    state.counters["upload_s"] = benchmark::Counter(upload, benchmark::Counter::kAvgIterations);
}

// The per-size run in a fresh process: one job, reported only by the exit status.
// The parent has set the environment (scenario included) and signed in.
int jobOnce(int dives) {
    SorvaneAgent& agent = SorvaneAgent::instance();
    if (!agent.restore_login()) {
        std::fprintf(stderr, "job_bench: no session in the profile\n");
        return 1;
    }
    const JobOutcome outcome = runJob(agent);
    agent.deleteDiveComputerInstance();
    if (!outcome.error.empty() || outcome.dives != dives) {
        std::fprintf(stderr, "job_bench: job of %d dives failed:%s\n", dives, outcome.error.c_str());
        return 1;
    }
    std::printf("%ld\n", peakKib("self"));
    return 0;
}

// Peak resident size in KiB of a fresh process running one job of that size, -1 on failure.
long peakOfOneJob(int dives) {
    setenv("LIBDC_STANDIN_SCENARIO", scenarioFor(dives).c_str(), 1);
    const std::string out = g_work + "/peak_" + std::to_string(dives) + ".txt";
    const pid_t pid = spawn(
        {selfPath(), "--job_once=" + std::to_string(dives), "--job_samples=" + std::to_string(g_samples)},
        out);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    long kib = -1;
    std::ifstream(out) >> kib;
    return kib;
}

// Takes "--name=value" out of the arguments.
bool takeFlag(int& argc, char** argv, const char* name, int& value) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
        value = std::atoi(argv[i] + prefix.size());
        std::copy(argv + i + 1, argv + argc + 1, argv + i);
        --argc;
        return true;
    }
    return false;
}

std::string configured(const char* variable, const char* built) {
    const char* chosen = std::getenv(variable);
    if (chosen && *chosen) return chosen;
    return built ? built : "";
}

#ifdef LIBDC_STANDIN
const char* const kBuiltStandin = LIBDC_STANDIN;
#else
const char* const kBuiltStandin = nullptr;
#endif
#ifdef DEVSERVER_PROGRAM
const char* const kBuiltDevserver = DEVSERVER_PROGRAM;
#else
const char* const kBuiltDevserver = nullptr;
#endif

std::string mib(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

int runBenchmarks(int argc, char** argv) {
    const std::string standin = configured("SORVANE_LIBDIVECOMPUTER", kBuiltStandin);
    const std::string devserver = configured("SORVANE_DEVSERVER", kBuiltDevserver);
    if (standin.empty() || devserver.empty()) {
        std::fprintf(stderr,
                     "set SORVANE_LIBDIVECOMPUTER to the stand-in libdivecomputer.so.0 and "
                     "SORVANE_DEVSERVER to sorvane-devserver\n");
        return 1;
    }
    std::string folder = (std::filesystem::temp_directory_path() / "job_bench.XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        std::perror("job_bench: temporary folder");
        return 1;
    }
    g_work = folder;
    const std::string password = "bench-" + std::to_string(std::random_device()());
    const std::string base = startServer(devserver, password);
    int result = 1;
    if (base.empty()) {
        std::fprintf(stderr, "job_bench: %s did not start\n", devserver.c_str());
    } else {
        // All before the agent exists: it reads them once.
        const std::string home = g_work + "/home";
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("SORVANE_API_URL", (base + "api/").c_str(), 1);
        setenv("SORVANE_LIBDIVECOMPUTER", standin.c_str(), 1);
        SorvaneAgent& agent = SorvaneAgent::instance();
        agent.login_email(kEmail, password);
        if (agent.getLogedUser().empty()) {
            std::fprintf(stderr, "job_bench: the sign-in failed:%s\n", agent.getErrors().c_str());
        } else {
            std::printf("service %s, %d and %d dives of %d samples\n", base.c_str(), g_dives, 2 * g_dives,
                        g_samples);
            benchmark::RegisterBenchmark("BM_Job", BM_Job)
                ->ArgName("dives")
                ->Arg(g_dives)
                ->Arg(2 * g_dives)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(g_repeats);
            benchmark::Initialize(&argc, argv);
            benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
            benchmark::RunSpecifiedBenchmarks(&reporter);
            benchmark::Shutdown();
            agent.deleteDiveComputerInstance();

            const long self = peakKib("self");
            // What a job needs whatever its size (the libraries, the client, the
            // log): the peak of a one-dive job. A job's own share is its peak
            // above that base, which should stay within three documents.
            const long base = peakOfOneJob(1);
            const long peakN = peakOfOneJob(g_dives);
            const long peak2N = peakOfOneJob(2 * g_dives);
            const SizeFigures single = g_figures[g_dives];
            const SizeFigures twice = g_figures[2 * g_dives];
            std::printf("peak memory of a one-dive job (the base): %s\n",
                        base < 0 ? "failed" : mib(base).c_str());
            for (const auto& size : {std::make_pair(g_dives, peakN), std::make_pair(2 * g_dives, peak2N)}) {
                const long bytes = g_figures[size.first].documentBytes;
                std::printf("%d dives: document %s, peak memory of one job in a fresh process %s\n",
                            size.first, bytes < 0 ? "unknown" : mib(bytes / 1024).c_str(),
                            size.second < 0 ? "failed" : mib(size.second).c_str());
            }
            std::printf("peak memory of this process over every job above: %s\n", mib(self).c_str());
            std::printf("peak memory of the service, completion pages included: %s\n",
                        mib(peakKib(std::to_string(g_server))).c_str());
            if (!g_failed && single.bestWall > 0 && twice.bestWall > 0 && base > 0 && peakN > 0 &&
                peak2N > 0 && twice.documentBytes > 0) {
                std::printf("fastest job: %d dives %.2f s (%.2f s CPU), %d dives %.2f s (%.2f s CPU)\n",
                            g_dives, single.bestWall, single.bestCpu, 2 * g_dives, twice.bestWall,
                            twice.bestCpu);
                std::printf("CPU scaling ratio: %.2f\n", twice.bestCpu / single.bestCpu);
                std::printf("job scaling ratio: %.2f\n", twice.bestWall / single.bestWall);
                std::printf(
                    "peak memory per document ratio: %.2f\n",
                    static_cast<double>(peak2N - base) * 1024.0 / static_cast<double>(twice.documentBytes));
                result = 0;
            }
        }
    }
    stopServer();
    std::error_code ignored;
    std::filesystem::remove_all(g_work, ignored);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    takeFlag(argc, argv, "job_dives", g_dives);
    takeFlag(argc, argv, "job_samples", g_samples);
    takeFlag(argc, argv, "job_repeats", g_repeats);
    if (g_dives < 1 || g_samples < 1 || g_repeats < 1) {
        std::fprintf(stderr, "job_bench: --job_dives, --job_samples and --job_repeats must be positive\n");
        return 2;
    }
    int once = 0;
    if (takeFlag(argc, argv, "job_once", once)) return jobOnce(once);
    return runBenchmarks(argc, argv);
}
