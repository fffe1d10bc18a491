#include "foundation/Logger.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "foundation/SVException.h"

namespace {

constexpr std::size_t kBufferSize = 2048;  // at most 2047 characters of text

struct State {
    std::mutex lock;
    // A deque so that dropping the oldest line is O(1).
    std::deque<std::string> logs;
    // Sum of the sizes of every line but the oldest, which trimming never counts.
    std::size_t countedSize = 0;
    std::vector<BinaryData> binData;
    std::string logLevel;
    // Copy of every line as it is logged, when a program asked for one.
    std::FILE* mirror = nullptr;
    // Where the part of the newest line that repeats are told by starts: after
    // the time stamp of a prefixed line, 0 for a plain one.
    std::size_t lastKeyOffset = 0;
    // Lines equal to the newest one logged since, not stored.
    long repeats = 0;
};

// Built on first use and never destroyed, so that static objects of other
// modules can log while they are constructed or destroyed.
State& state() {
    static State* s = new State;
    return *s;
}

std::atomic<Logger::Clock> g_clock{nullptr};

std::size_t sizeOf(const std::string& line) {
    return line.capacity();
}

std::string vformat(const char* format, va_list args) {
    char buffer[kBufferSize];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return std::string();
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kBufferSize - 1));
}

std::string repeatedLine(long repeats) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Last message repeated %ld times", repeats);
    return buffer;
}

// Stores one line and trims, under the lock.
void push(State& s, std::string line) {
    s.logs.push_back(std::move(line));
    if (s.mirror) {
        std::fputs(s.logs.back().c_str(), s.mirror);
        std::fputc('\n', s.mirror);
        std::fflush(s.mirror);
    }
    if (s.logs.size() > 1) s.countedSize += sizeOf(s.logs.back());
    // Same result as walking from the newest line until the budget is reached and
    // dropping everything older than the first uncounted line, in O(1) amortised:
    // the oldest line may go while the lines from the third onward still reach it.
    const std::size_t budget = Logger::logSize > 0 ? static_cast<std::size_t>(Logger::logSize) : 0;
    while (s.logs.size() > 2 && s.countedSize - sizeOf(s.logs[1]) >= budget) {
        s.countedSize -= sizeOf(s.logs[1]);
        s.logs.pop_front();
    }
}

// A line equal to the newest one from its key on (the time stamp aside) is only
// counted; the count is stored before the next different line. The newest line
// is never trimmed, so it is always there to compare with.
void store(std::string line, std::size_t keyOffset) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.logs.empty() && keyOffset == s.lastKeyOffset) {
        const std::string& last = s.logs.back();
        if (last.size() >= keyOffset && line.size() >= keyOffset &&
            last.compare(keyOffset, std::string::npos, line, keyOffset, std::string::npos) == 0) {
            ++s.repeats;
            return;
        }
    }
    if (s.repeats > 0) {
        push(s, repeatedLine(s.repeats));
        s.repeats = 0;
    }
    push(s, std::move(line));
    s.lastKeyOffset = keyOffset;
}

// The prefix of a line; keyOffset gets the length of its time stamp part.
std::string prefix(int line, const char* file, const char* level, std::size_t& keyOffset) {
    const Logger::Clock clock = g_clock.load();
    const std::time_t now = clock ? clock() : std::time(nullptr);
    // Drivers log a line per sample: the date part is worked out once a second.
    thread_local std::time_t stampTime = -1;
    thread_local char stamp[32];
    if (now != stampTime) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::snprintf(stamp, sizeof stamp, "%04d%02d%02d %02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        stampTime = now;
    }
    char buffer[kBufferSize];
    const int n = std::snprintf(buffer, sizeof buffer, "%s GMT - %-8s - %s @ %d - ", stamp,
                                level ? level : "", file ? file : "", line);
    if (n < 0) return std::string();
    std::string text(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kBufferSize - 1));
    keyOffset = std::min(text.size(), std::strlen(stamp) + std::strlen(" GMT - "));
    return text;
}

}  // namespace

long Logger::logSize = 1500000;

std::string svSourceName(const char* path) {
    if (!path) return std::string();
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    const char* dot = std::strrchr(base, '.');
    return dot ? std::string(base, dot) : std::string(base);
}

void Logger::append(const std::string& line) {
    store(line, 0);
}

void Logger::append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    append(text);
}

void Logger::appendL(int line, const char* file, const char* level, const char* format, ...) {
    if (!checkLevel(level ? level : "")) return;
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::size_t keyOffset = 0;
    std::string head = prefix(line, file, level, keyOffset);
    store(head + text, keyOffset);
}

void Logger::appendL(int line, const char* file, const char* level, std::string message) {
    appendL(line, file, level, "%s", message.c_str());
}

void Logger::appendF(int line, const char* file, const char* level, std::string path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    std::printf("-----------------%s----------------------\n", path.c_str());
    if (!f) return;
    char buffer[kBufferSize];
    while (std::fgets(buffer, sizeof buffer, f)) {
        std::size_t n = std::strlen(buffer);
        for (int k = 0; k < 2 && n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r'); ++k)
            buffer[--n] = '\0';
        appendL(line, file, level, "|LDC| %s", buffer);
    }
    std::fclose(f);
    std::remove(path.c_str());
}

void Logger::addnthrow(int line, const char* file, const char* level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::size_t keyOffset = 0;
    std::string head = prefix(line, file, level, keyOffset);
    store(head + text, keyOffset);
    throw SVException(text);
}

void Logger::addnthrow(int line, const char* file, const char* level, std::string message) {
    addnthrow(line, file, level, "%s", message.c_str());
}

void Logger::binary(const std::string& label, unsigned char* data, unsigned int length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(static_cast<std::size_t>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0x0F];
    }
    binary(label, hex);
}

void Logger::binary(const std::string& label, const std::string& hexData) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.binData.push_back(BinaryData{label, hexData});
}

std::string Logger::getBinary() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string out;
    for (const BinaryData& b : s.binData) {
        out += b.label;
        out += " - ";
        out += b.hexData;
        out += '\n';
    }
    return out;
}

std::string Logger::toString() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // A count still waiting for the next different line is told at the end, so
    // an upload shows it; it stays pending in the log itself.
    const std::string pending = s.repeats > 0 ? repeatedLine(s.repeats) : std::string();
    std::size_t total = pending.empty() ? 0 : pending.size() + 1;
    for (const std::string& l : s.logs) total += l.size() + 1;
    std::string out;
    out.reserve(total);
    for (const std::string& l : s.logs) {
        out += l;
        out += '\n';
    }
    if (!pending.empty()) {
        out += pending;
        out += '\n';
    }
    return out;
}

void Logger::setLogLevel(const std::string& level) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.logLevel = level;
}

std::string Logger::getLogLevel() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.logLevel;
}

bool Logger::checkLevel(const std::string& level) {
    static const char* const order[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    const auto rank = [](const std::string& name) {
        for (int i = 0; i < 5; ++i)
            if (name == order[i]) return i;
        return -1;
    };
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.logLevel.empty()) {
        s.logLevel = "DEBUG";
        return true;
    }
    const int threshold = rank(s.logLevel);
    if (threshold <= 0) return true;  // "DEBUG" or a name that is none of the five
    return rank(level) >= threshold;
}

bool Logger::mirrorTo(const std::string& path) {
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.mirror) std::fclose(s.mirror);
    s.mirror = file;
    if (file) {
        for (const std::string& line : s.logs) {
            std::fputs(line.c_str(), file);
            std::fputc('\n', file);
        }
        std::fflush(file);
    }
    return file != nullptr || path.empty();
}

void Logger::clear() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.logs.clear();
    s.countedSize = 0;
    s.repeats = 0;
}

std::deque<std::string> Logger::lines() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.logs;
}

std::vector<BinaryData> Logger::binaries() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.binData;
}

void Logger::setClock(Clock clock) {
    g_clock.store(clock);
}
