#pragma once

#include <ctime>
#include <deque>
#include <string>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define SV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define SV_PRINTF(fmt, args)
#endif

// Base name of a source path without its extension: "src/computers/ComputerSuunto.cpp"
// gives "ComputerSuunto". Logged with every prefixed line.
std::string svSourceName(const char* path);

// Prefixed log line from the calling place, e.g. SV_LOG("INFO", "Read %d bytes", n).
#define SV_LOG(level, ...) Logger::appendL(__LINE__, svSourceName(__FILE__).c_str(), level, __VA_ARGS__)
// Logs the line whatever the level and throws SVException with the message alone.
#define SV_THROW(level, ...) Logger::addnthrow(__LINE__, svSourceName(__FILE__).c_str(), level, __VA_ARGS__)

struct BinaryData {
    std::string label;
    std::string hexData;  // "%02X" per byte, no separator
};

// The process-wide in-memory log. Every operation is static and thread-safe;
// usable from static constructors of other modules.
// A line equal to the one stored before it (the same text; for a prefixed line
// the same level, place and message, whatever its time stamp) is not stored but
// counted; "Last message repeated N times" is stored before the next different
// line, in the log and its mirror alike.
class Logger {
public:
    Logger() = default;
    ~Logger() = default;

    // Trimming budget: the newest lines whose allocated sizes reach it are kept,
    // plus one older line.
    static long logSize;

    static void append(const std::string& line);
    static void append(const char* format, ...) SV_PRINTF(1, 2);
    static void appendL(int line, const char* file, const char* level, const char* format, ...)
        SV_PRINTF(4, 5);
    static void appendL(int line, const char* file, const char* level, std::string message);
    static void appendF(int line, const char* file, const char* level, std::string path);
    [[noreturn]] static void addnthrow(int line, const char* file, const char* level, const char* format, ...)
        SV_PRINTF(4, 5);
    [[noreturn]] static void addnthrow(int line, const char* file, const char* level, std::string message);

    static void binary(const std::string& label, unsigned char* data, unsigned int length);
    static void binary(const std::string& label, const std::string& hexData);
    static std::string getBinary();

    // Every kept line with a line feed; a count of repeats still waiting for
    // the next different line ends it as "Last message repeated N times".
    static std::string toString();
    static void setLogLevel(const std::string& level);
    static std::string getLogLevel();
    static bool checkLevel(const std::string& level);
    static void clear();
    // Also writes every line, the kept ones first, to the end of the file at
    // `path` as it is logged (sorvane-agent does so for SORVANE_LOG_FILE); an
    // empty path stops it. False when the file cannot be opened.
    static bool mirrorTo(const std::string& path);

    // A copy of the kept lines, oldest first (without a pending repeat count).
    static std::deque<std::string> lines();
    static std::vector<BinaryData> binaries();

    // The clock that stamps prefixed lines; nullptr restores the system clock.
    using Clock = std::time_t (*)();
    static void setClock(Clock clock);
};
