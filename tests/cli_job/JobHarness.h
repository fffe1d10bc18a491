#pragma once
// What the whole-job tests share: the development service as a child process,
// plain HTTP calls to its harness endpoints, a child program that can be
// signalled while it runs, and private temporary folders.

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace job_harness {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Polls until the condition holds or the time is up; true when it held.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A folder of its own under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sv-job-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct HttpReply {
    long status = 0;  // 0 without a reply
    std::string body;
};

// One request with libcurl; `form` is sent url-encoded when not empty.
inline HttpReply httpRequest(const std::string& method, const std::string& url,
                             const std::map<std::string, std::string>& form = {}) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) return reply;
    std::string body;
    for (const auto& [name, value] : form) {
        char* escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
        if (!body.empty()) body += '&';
        body += name + "=" + (escaped ? escaped : "");
        curl_free(escaped);
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // A post always says how long its body is, if only "Content-Length: 0":
    // without it the service reads the body until the connection closes.
    if (!form.empty() || method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
}

// One run of sorvane-devserver on a free loopback port, with a database file of
// its own unless --db is among the extra arguments. The service can go
// offline and come back on the same address with the same database: its
// accounts, sessions and uploads survive, but the faults added with addFault
// (kept in the devserver's memory) are gone; --fault arguments apply again.
class DevService {
public:
    static constexpr const char* kEmail = "ann@example.com";
    static constexpr const char* kPassword = "Reef-Pass-4711";

    explicit DevService(const std::string& program, std::vector<std::string> extra = {},
                        const std::string& listen = "127.0.0.1:0")
        : program_(program), extra_(std::move(extra)) {
        bool ownDatabase = true;
        for (const auto& a : extra_)
            if (a == "--db" || a.rfind("--db=", 0) == 0) ownDatabase = false;
        if (ownDatabase) {
            // The devserver's default database is removed when it stops; this
            // one lasts while the service is offline.
            data_ = std::make_unique<TempDir>();
            extra_.push_back("--db");
            extra_.push_back(data_->file("service.sqlite"));
        }
        std::string line;
        if (!launch(listen, line)) throw std::runtime_error("devserver did not start: " + line);
        // "sorvane-devserver listening on http://127.0.0.1:PORT/"
        const std::string prefix = "sorvane-devserver listening on ";
        base_ = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        address_ = base_.substr(7, base_.size() - 8);  // "127.0.0.1:PORT"
        port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    }
    ~DevService() { stop(); }
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Stops the service, keeping its address and database: connections to the
    // port are refused until comeBack().
    void goOffline() { stop(); }

    // Starts the service again on the same address with the same arguments
    // and database. Faults added with addFault do not come back.
    void comeBack() {
        if (online()) return;
        // The port can still be held for a moment after the last run ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::string line;
        while (!launch(address_, line)) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("devserver did not come back on " + address_ + ": " + line);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    bool online() const { return pid_ > 0; }

    const std::string& base() const { return base_; }  // "http://127.0.0.1:PORT/"
    int port() const { return port_; }

    // The agent's settings that point it at this service.
    std::map<std::string, std::string> agentEnv() const {
        return {{"SORVANE_API_URL", base_ + "api/"},
                {"SORVANE_GRAPH_URL", base_},
                {"SORVANE_TICKET_URL", base_},
                {"SORVANE_CONNECT_TIMEOUT", "5"},
                {"SORVANE_LOW_SPEED_TIME", "5"}};
    }

    // Everything the service has stored; throws when it does not answer.
    // This and the calls below need the service online.
    rapidjson::Document state() const {
        needOnline("state");
        const HttpReply reply = httpRequest("GET", base_ + "_state.json");
        rapidjson::Document doc;
        doc.Parse(reply.body.c_str());
        if (reply.status != 200 || doc.HasParseError() || !doc.IsObject())
            throw std::runtime_error("no state from the devserver: " + reply.body);
        return doc;
    }
    unsigned uploadCount() const { return state()["uploads"].Size(); }

    void addFault(const std::string& spec) const {
        needOnline("addFault");
        const HttpReply reply = httpRequest("POST", base_ + "_faults", {{"spec", spec}});
        if (reply.status != 200) throw std::runtime_error("fault refused: " + reply.body);
    }
    // Puts the service's clock forward, e.g. past a session's end.
    void advanceClock(long seconds) const {
        needOnline("advanceClock");
        if (httpRequest("POST", base_ + "_clock", {{"advance", std::to_string(seconds)}}).status != 200)
            throw std::runtime_error("clock not put forward");
    }
    // How many added faults are still in force. A fault with count=1 is used
    // up once a request has fully arrived: a test waits for that instead of
    // guessing how long a program takes to send.
    unsigned faultsInForce() const {
        needOnline("faultsInForce");
        const HttpReply reply = httpRequest("GET", base_ + "_faults");
        rapidjson::Document doc;
        doc.Parse(reply.body.c_str());
        if (reply.status != 200 || doc.HasParseError() || !doc.IsObject() || !doc.HasMember("faults") ||
            !doc["faults"].IsArray())
            throw std::runtime_error("no fault list from the devserver: " + reply.body);
        return doc["faults"].Size();
    }
    // The slow replies under way get their normal reply now.
    void releaseHeld() const {
        needOnline("releaseHeld");
        if (httpRequest("POST", base_ + "_faults/release").status != 200)
            throw std::runtime_error("held replies not released");
    }
    void clearFaults() const {
        needOnline("clearFaults");
        if (httpRequest("DELETE", base_ + "_faults").status != 200)
            throw std::runtime_error("faults not cleared");
    }

private:
    void needOnline(const char* what) const {
        if (!online()) throw std::runtime_error(std::string(what) + ": the devserver is offline");
    }

    // Starts the devserver on `listen`; true once it said it listens, else
    // `line` holds what it said (it has ended then).
    bool launch(const std::string& listen, std::string& line) {
        std::vector<std::string> args = {program_, "--listen", listen, "--quiet", "--user", kEmail};
        args.insert(args.end(), extra_.begin(), extra_.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The password by the environment, out of the process list; first, so it
        // wins over one this process may have inherited.
        std::string password = std::string("SORVANE_DEVSERVER_PASSWORD=") + kPassword;
        std::vector<char*> envp{password.data()};
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The service ends with the test program, even one that crashes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(out[1], 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + program_);
        }
        line.clear();
        char c = 0;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        if (line.rfind("sorvane-devserver listening on ", 0) != 0) {
            stop();
            return false;
        }
        return true;
    }

    std::string program_;
    std::vector<std::string> extra_;  // with --db
    std::unique_ptr<TempDir> data_;   // the database's folder, when it is ours
    pid_t pid_ = -1;
    std::string base_;
    std::string address_;
    int port_ = 0;
};

// The service offline for a scope: back online when the scope ends, even
// when an assertion ends the test early, so a service shared by several tests
// is there for the next one.
class ServiceOffline {
public:
    explicit ServiceOffline(DevService& service) : service_(service) { service_.goOffline(); }
    ~ServiceOffline() {
        try {
            comeBack();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
    ServiceOffline(const ServiceOffline&) = delete;
    ServiceOffline& operator=(const ServiceOffline&) = delete;

    // Back before the scope ends.
    void comeBack() {
        if (!service_.online()) service_.comeBack();
    }

private:
    DevService& service_;
};

struct ProgramResult {
    int status = -1;  // exit status, -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;

    // The last non-empty line of standard output.
    std::string lastLine() const {
        std::string text = out;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const std::size_t at = text.rfind('\n');
        return at == std::string::npos ? text : text.substr(at + 1);
    }
};

// A program started with extra environment variables (an empty value removes
// one) and standard input from a text; its outputs go to files in a private
// folder, so it can be signalled and waited for later.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
        }
        for (const auto& [k, v] : env)
            if (!v.empty()) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        for (auto& s : argStrings) argv.push_back(s.data());
        argv.push_back(nullptr);

        writeFile(folder.file("in"), input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, folder.file("in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, folder.file("out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, folder.file("err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int number) const { kill(pid_, number); }
    pid_t pid() const { return pid_; }
    // Where its standard output goes, to be read while it runs.
    std::string outputFile() const { return folder.file("out"); }

    // Whether the program has a handler of its own for the signal (it has set
    // up its Ctrl-C handling, for example).
    bool catches(int number) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (number - 1)) & 1u;
        }
        return false;
    }

    // The number of threads the program runs now (0 once it has gone).
    int threads() const {
        std::error_code error;
        int n = 0;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
    }

    // Waits for the end of the program; one that hangs is killed after a minute.
    ProgramResult wait() {
        ProgramResult result;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.out = readFile(folder.file("out"));
        result.err = readFile(folder.file("err"));
        return result;
    }

private:
    TempDir folder;
    pid_t pid_ = -1;
};

inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {},
                                const std::string& input = "") {
    Child child(program, args, env, input);
    return child.wait();
}

}  // namespace job_harness
