/*
 * Tests the process-wide Logger through its static calls: the prefixed line format, level
 * filtering, cutting of long messages, trimming to a byte budget, folding repeated lines into a
 * count, the file mirror, importing a file, binary dumps and appends from many threads. Every test
 * writes into the same static log, so the fixture clears it and resets the level, the budget and
 * the clock before each test and again after it. referenceTrim and ReferenceLog restate the
 * trimming and repeat rules, so that a random run can be compared with the logger line by line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/SVException.h"

namespace {

// The time is built from UTC fields with timegm, so the timestamp prefix reads the same whatever
// the machine's time zone.
std::time_t fixedClock() {
    std::tm t{};
    t.tm_year = 2027 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    return timegm(&t);
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::clear();
        // An empty level sets no threshold; the first levelled append turns it into DEBUG, as
        // EmptyLevelKeepsEverythingAndBecomesDebug shows.
        Logger::setLogLevel("");
        Logger::logSize = 1500000;
        Logger::setClock(fixedClock);
    }
    void TearDown() override {
        Logger::clear();
        Logger::setLogLevel("");
        Logger::logSize = 1500000;
        Logger::setClock(nullptr);
    }
};

TEST_F(LoggerTest, EmptyThenOneLine) {
    EXPECT_EQ(Logger::toString(), "");
    Logger::append(std::string("x"));
    EXPECT_EQ(Logger::toString(), "x\n");
    Logger::append(std::string("y %s"));  // stored as given, never a format
    EXPECT_EQ(Logger::toString(), "x\ny %s\n");
}

TEST_F(LoggerTest, PrefixedLineFormat) {
    // The level is padded to eight characters: INFO gets four spaces and CRITICAL none, before the
    // " - " separator.
    Logger::appendL(42, "ComputerSuunto", "INFO", "Read %d bytes", 7);
    // With a std::string the message is not a format, so "100%" and "%s" appear as written.
    Logger::appendL(7, "Dev", "CRITICAL", std::string("100% done %s"));
    EXPECT_EQ(Logger::toString(),
              "20270105 090307 GMT - INFO     - ComputerSuunto @ 42 - Read 7 bytes\n"
              "20270105 090307 GMT - CRITICAL - Dev @ 7 - 100% done %s\n");
}

TEST_F(LoggerTest, MacroUsesSourceBaseName) {
    // The folder is dropped at either kind of slash, and the extension is dropped too.
    EXPECT_EQ(svSourceName("/a/b/ComputerSuunto.cpp"), "ComputerSuunto");
    EXPECT_EQ(svSourceName("C:\\src\\Logger.cpp"), "Logger");
    EXPECT_EQ(svSourceName("plain"), "plain");
    SV_LOG("WARNING", "%s", "w");
    EXPECT_THAT(Logger::toString(), ::testing::StartsWith("20270105 090307 GMT - WARNING  - LoggerTest @ "));
}

TEST_F(LoggerTest, PlainFormattedAppendHasNoPrefixAndIsCut) {
    // The printf-style append with arguments formats the text but adds no timestamp or level
    // prefix.
    Logger::append("%d-%s", 5, "a");
    const std::string longText(5000, 'z');
    Logger::append("%s", longText.c_str());
    const auto lines = Logger::lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "5-a");
    // 5000 characters are cut to 2047.
    EXPECT_EQ(lines[1], std::string(2047, 'z'));
}

TEST_F(LoggerTest, LongMessageIsCutAfterThePrefix) {
    const std::string longText(5000, 'm');
    Logger::appendL(1, "F", "ERROR", longText);
    const std::string prefix = "20270105 090307 GMT - ERROR    - F @ 1 - ";
    // The cut applies to the message alone, so the stored line is the full prefix plus 2047
    // characters.
    EXPECT_EQ(Logger::lines().at(0), prefix + std::string(2047, 'm'));
}

struct LevelCase {
    const char* threshold;
    const char* level;
    bool kept;
};

// Order DEBUG < INFO < WARNING < ERROR < CRITICAL; LDC passes only at DEBUG; VERBOSE and the
// lowercase "info" keep every level; a lowercase "warning" level fails at WARNING, so level names
// compare case-sensitively.
TEST_F(LoggerTest, LevelFilterTable) {
    const LevelCase cases[] = {
        {"DEBUG", "DEBUG", true},      {"DEBUG", "LDC", true},         {"INFO", "DEBUG", false},
        {"INFO", "INFO", true},        {"INFO", "CRITICAL", true},     {"INFO", "LDC", false},
        {"WARNING", "INFO", false},    {"WARNING", "WARNING", true},   {"WARNING", "ERROR", true},
        {"ERROR", "WARNING", false},   {"ERROR", "ERROR", true},       {"ERROR", "CRITICAL", true},
        {"CRITICAL", "ERROR", false},  {"CRITICAL", "CRITICAL", true}, {"VERBOSE", "DEBUG", true},
        {"VERBOSE", "anything", true}, {"info", "DEBUG", true},        {"WARNING", "warning", false},
    };
    for (const LevelCase& c : cases) {
        Logger::setLogLevel(c.threshold);
        EXPECT_EQ(Logger::checkLevel(c.level), c.kept) << c.threshold << " / " << c.level;
        // The log is cleared for each case, so the line count reflects only this case's append.
        Logger::clear();
        Logger::appendL(1, "F", c.level, "line");
        EXPECT_EQ(Logger::lines().size(), c.kept ? 1u : 0u) << c.threshold << " / " << c.level;
    }
}

TEST_F(LoggerTest, EmptyLevelKeepsEverythingAndBecomesDebug) {
    EXPECT_EQ(Logger::getLogLevel(), "");
    Logger::appendL(1, "F", "DEBUG", "d");
    EXPECT_EQ(Logger::lines().size(), 1u);
    EXPECT_EQ(Logger::getLogLevel(), "DEBUG");
}

TEST_F(LoggerTest, AddnthrowLogsWhateverTheLevelAndThrowsTheBareMessage) {
    // A CRITICAL threshold would filter an ERROR line, yet addnthrow still logs it.
    Logger::setLogLevel("CRITICAL");
    try {
        Logger::addnthrow(9, "Dev", "ERROR", "Bad byte %02X", 0x1F);
        FAIL() << "no exception";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Bad byte 1F");
    }
    EXPECT_EQ(Logger::toString(), "20270105 090307 GMT - ERROR    - Dev @ 9 - Bad byte 1F\n");
    // The std::string overload is not formatted, so "%s%n" is both thrown and logged verbatim.
    EXPECT_THROW(Logger::addnthrow(1, "F", "ERROR", std::string("%s%n")), SVException);
    EXPECT_EQ(Logger::lines().back(), "20270105 090307 GMT - ERROR    - F @ 1 - %s%n");
}

// The walk the trimming must agree with: from the newest line, count sizes until
// the budget is reached; everything older than the first uncounted line goes.
std::deque<std::string> referenceTrim(std::deque<std::string> lines, std::size_t budget) {
    long i = static_cast<long>(lines.size()) - 1;
    std::size_t total = 0;
    while (i > 0 && total < budget) {
        total += lines[static_cast<std::size_t>(i)].capacity();
        --i;
    }
    // If the walk reached index 0, the budget was never met and nothing is erased, so the oldest
    // line always survives a small log.
    if (i > 0) lines.erase(lines.begin(), lines.begin() + i);
    return lines;
}

// The log as a list with the rule for repeats: a line equal to the newest one is
// counted, and the count is stored before the next different line.
struct ReferenceLog {
    std::deque<std::string> lines;
    long repeats = 0;
    void add(const std::string& line, std::size_t budget) {
        // A repeat only raises the count: nothing is stored and nothing is trimmed.
        if (!lines.empty() && lines.back() == line) {
            ++repeats;
            return;
        }
        if (repeats > 0) {
            // The count line is stored and trimmed as a line of its own, before the new line is
            // added.
            lines.push_back("Last message repeated " + std::to_string(repeats) + " times");
            lines = referenceTrim(lines, budget);
            repeats = 0;
        }
        lines.push_back(line);
        lines = referenceTrim(lines, budget);
    }
};

TEST_F(LoggerTest, TrimmingMatchesTheWalkFromTheNewestLine) {
    // The fixed seed makes every run produce the same sequence of lines.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> size(0, 300);
    // Few distinct lines, so that runs of repeats come in between.
    std::uniform_int_distribution<int> letter(0, 2);
    for (long budget : {1L, 100L, 1000L, 5000L}) {
        Logger::clear();
        // A budget of 1 is below any line, so at most the two newest lines remain.
        Logger::logSize = budget;
        ReferenceLog expected;
        for (int n = 0; n < 600; ++n) {
            // Odd steps use 40-character lines, even ones a random length from 0 to 300, empty
            // lines included.
            const std::size_t length = n % 2 ? 40u : static_cast<std::size_t>(size(rng));
            const std::string line(length, static_cast<char>('a' + letter(rng)));
            Logger::append(line);
            expected.add(line, static_cast<std::size_t>(budget));
            // Comparing after every append reports the first divergence together with its line
            // number.
            ASSERT_EQ(Logger::lines(), expected.lines) << "budget " << budget << " after line " << n;
        }
    }
}

TEST_F(LoggerTest, TrimmingAtTheRealBudgetKeepsOneLineMoreThanCounted) {
    // Copies of them hold exactly 1000 bytes; alternating, so none is a repeat.
    const std::string lines[] = {std::string(1000, 'q'), std::string(1000, 'r')};
    // Alternating the two texts keeps any line from being folded as a repeat.
    for (int n = 0; n < 1600; ++n) Logger::append(lines[n % 2]);
    // 1500 lines of 1000 bytes reach the budget; one more uncounted line is kept.
    EXPECT_EQ(Logger::lines().size(), 1501u);
}

std::time_t g_tick = 0;
std::time_t tickingClock() {
    // Each call returns one second later, so repeated lines differ in their timestamps and the
    // repeat test must look past the time.
    return fixedClock() + g_tick++;
}

TEST_F(LoggerTest, TenThousandIdenticalLinesTakeOneLineAndACount) {
    g_tick = 0;
    Logger::setClock(tickingClock);  // every line a second later than the one before
    for (int n = 0; n < 10000; ++n) Logger::appendL(12, "DeviceWatch", "INFO", "No interesting port found !");
    const std::string first = "20270105 090307 GMT - INFO     - DeviceWatch @ 12 - No interesting port found !";
    // lines() holds only the first line of the run; the 9999 further copies are still a pending
    // count.
    EXPECT_EQ(Logger::lines(), std::deque<std::string>{first});
    // An upload taken now tells the count still waiting.
    EXPECT_EQ(Logger::toString(), first + "\nLast message repeated 9999 times\n");

    // A different line first stores the pending count as its own line, then itself.
    Logger::append(std::string("Upload Dives"));
    EXPECT_EQ(Logger::lines(),
              (std::deque<std::string>{first, "Last message repeated 9999 times", "Upload Dives"}));
    EXPECT_EQ(Logger::toString(), first + "\nLast message repeated 9999 times\nUpload Dives\n");

    // The count starts again for the next run, and a single line has none.
    Logger::append(std::string("Upload Dives"));
    Logger::append(std::string("Done"));
    Logger::append(std::string("Upload Dives"));
    EXPECT_EQ(Logger::toString(), first +
                                      "\nLast message repeated 9999 times\nUpload Dives\n"
                                      "Last message repeated 1 times\nDone\nUpload Dives\n");
}

TEST_F(LoggerTest, WhatCountsAsARepeat) {
    g_tick = 0;
    Logger::setClock(tickingClock);
    struct Case {
        const char* name;
        std::function<void()> first, second;
        bool repeat;
    };
    const auto line = [](int at, const char* file, const char* level, const char* text) {
        // The text goes in as a "%s" argument, so it is never read as a format.
        return [=] { Logger::appendL(at, file, level, "%s", text); };
    };
    const auto plain = [](const char* text) { return [=] { Logger::append(std::string(text)); }; };
    // The last case is a plain line equal to a levelled line without its time; it is not a repeat,
    // so a plain line and a levelled line never fold together.
    const Case cases[] = {
        {"same place and text, a later time", line(5, "F", "INFO", "x"), line(5, "F", "INFO", "x"), true},
        {"other text", line(5, "F", "INFO", "x"), line(5, "F", "INFO", "y"), false},
        {"other level", line(5, "F", "INFO", "x"), line(5, "F", "WARNING", "x"), false},
        {"other line", line(5, "F", "INFO", "x"), line(6, "F", "INFO", "x"), false},
        {"other file", line(5, "F", "INFO", "x"), line(5, "G", "INFO", "x"), false},
        {"same plain line", plain("x"), plain("x"), true},
        {"plain lines differing in case", plain("x"), plain("X"), false},
        {"a plain line equal to a message", line(5, "F", "INFO", "x"), plain("INFO     - F @ 5 - x"), false},
    };
    for (const Case& c : cases) {
        Logger::clear();
        c.first();
        c.second();
        EXPECT_EQ(Logger::lines().size(), c.repeat ? 1u : 2u) << c.name;
        // A single repeat gives a count of 1, written as "repeated 1 times".
        EXPECT_EQ(Logger::toString().find("Last message repeated 1 times") != std::string::npos, c.repeat)
            << c.name;
    }
}

TEST_F(LoggerTest, ClearDropsAPendingCount) {
    Logger::append(std::string("x"));
    Logger::append(std::string("x"));
    // clear drops the pending count as well as the lines, so no count line appears before y.
    Logger::clear();
    Logger::append(std::string("y"));
    EXPECT_EQ(Logger::toString(), "y\n");
    // The line before a clear is gone; the same line after it is stored again.
    Logger::clear();
    // After a clear nothing counts as the newest line, so an equal line is stored and not counted.
    Logger::append(std::string("y"));
    EXPECT_EQ(Logger::lines().size(), 1u);
}

// The file keeps what the log keeps: the first line of a run, then its count
// before the next different line.
TEST_F(LoggerTest, MirrorCountsRepeatsLikeTheLog) {
    const std::string path = ::testing::TempDir() + "logger_mirror_repeats.txt";
    std::remove(path.c_str());
    Logger::append(std::string("a"));
    Logger::append(std::string("a"));
    // The mirror starts with "a" stored and one repeat pending. With the third "a" the count
    // reaches 2, so the file gets a count covering repeats from both before and after the mirror
    // began.
    ASSERT_TRUE(Logger::mirrorTo(path));
    Logger::append(std::string("a"));
    Logger::append(std::string("b"));
    // Five equal lines give one stored line and a count of 4.
    for (int n = 0; n < 5; ++n) Logger::appendL(3, "F", "INFO", "c");
    Logger::append(std::string("d"));
    Logger::append(std::string("d"));  // still pending
    // Stopping the mirror does not write the pending count for d; only toString shows it.
    ASSERT_TRUE(Logger::mirrorTo(""));
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string lineC = "20270105 090307 GMT - INFO     - F @ 3 - c\n";
    EXPECT_EQ(file, "a\nLast message repeated 2 times\nb\n" + lineC + "Last message repeated 4 times\nd\n");
    EXPECT_EQ(Logger::toString(), file + "Last message repeated 1 times\n");
    std::remove(path.c_str());
}

TEST_F(LoggerTest, OneOrTwoHugeLinesAreNeverTrimmed) {
    // A budget of 10 bytes is smaller than any single line here.
    Logger::logSize = 10;
    Logger::append(std::string(100, 'a'));
    EXPECT_EQ(Logger::lines().size(), 1u);
    Logger::append(std::string(100, 'b'));
    EXPECT_EQ(Logger::lines().size(), 2u);
    Logger::append(std::string(100, 'c'));
    const auto lines = Logger::lines();
    ASSERT_EQ(lines.size(), 2u);
    // The third line pushes out the first, leaving the two newest, as in the reference walk.
    EXPECT_EQ(lines[0][0], 'b');
    EXPECT_EQ(lines[1][0], 'c');
}

TEST_F(LoggerTest, DumpsSurviveClear) {
    // Dumps from earlier tests may remain because clear does not remove them, so the check
    // compares against what was there before.
    const std::string before = Logger::getBinary();
    unsigned char bytes[] = {0x0A, 0xFF};
    // The bytes are written as uppercase hex pairs with no separator: 0x0A and 0xFF give 0AFF.
    Logger::binary("READ", bytes, 2);
    Logger::binary("WRITE", std::string("00"));
    Logger::clear();
    EXPECT_EQ(Logger::toString(), "");
    EXPECT_EQ(Logger::getBinary(), before + "READ - 0AFF\nWRITE - 00\n");
    EXPECT_EQ(Logger::binaries().back().hexData, "00");
}

// The copy a program asks for: the kept lines first, then each new line as it
// is logged, appended to what the file held; an empty path stops the copy.
TEST_F(LoggerTest, MirrorGetsTheKeptLinesThenEveryNewOne) {
    const std::string path = ::testing::TempDir() + "logger_mirror.txt";
    {
        // Text already in the file shows that mirroring appends rather than truncates.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << "earlier run\n";
    }
    Logger::append("before");
    ASSERT_TRUE(Logger::mirrorTo(path));
    Logger::append("after");
    Logger::appendL(7, "Src", "INFO", "n=%d", 4);
    auto contents = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string lineAt = "20270105 090307 GMT - INFO     - Src @ 7 - n=4\n";
    // "before" was in the log when the mirror started, so it is copied ahead of the lines logged
    // afterwards.
    EXPECT_EQ(contents(), "earlier run\nbefore\nafter\n" + lineAt);
    EXPECT_TRUE(Logger::mirrorTo(""));
    Logger::append("unmirrored");
    EXPECT_EQ(contents(), "earlier run\nbefore\nafter\n" + lineAt);
    // A path whose folder does not exist makes mirrorTo return false.
    EXPECT_FALSE(Logger::mirrorTo(::testing::TempDir() + "no-such-folder/log.txt"));
    std::remove(path.c_str());
}

TEST_F(LoggerTest, FileImportLogsEachLineAndDeletesTheFile) {
    const std::string path = ::testing::TempDir() + "logger_import.txt";
    {
        std::ofstream f(path, std::ios::binary);
        // A CRLF line, an empty line and a last line with no newline: the CR is dropped, the empty
        // line is logged as a bare mark, and the unterminated line is still logged.
        f << "a\r\n\nb";
    }
    Logger::appendF(3, "Libdc", "INFO", path);
    EXPECT_EQ(Logger::toString(),
              "20270105 090307 GMT - INFO     - Libdc @ 3 - |LDC| a\n"
              "20270105 090307 GMT - INFO     - Libdc @ 3 - |LDC| \n"
              "20270105 090307 GMT - INFO     - Libdc @ 3 - |LDC| b\n");
    // The imported file is deleted once it has been read.
    EXPECT_EQ(std::fopen(path.c_str(), "r"), nullptr);
}

TEST_F(LoggerTest, FileImportOfMissingFileLogsNothing) {
    Logger::appendF(3, "Libdc", "INFO", ::testing::TempDir() + "no_such_file.txt");
    EXPECT_EQ(Logger::toString(), "");
}

TEST_F(LoggerTest, FileImportCutsLongLinesIntoPieces) {
    const std::string path = ::testing::TempDir() + "logger_long.txt";
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(3000, 'k') << "\n";
    }
    // The real clock makes the prefix unpredictable, so only the line endings are checked.
    Logger::setClock(nullptr);
    Logger::appendF(3, "L", "INFO", path);
    const auto lines = Logger::lines();
    ASSERT_EQ(lines.size(), 2u);
    // The read takes 2047 characters; the formatted message is cut to 2047 with its "|LDC| " mark.
    EXPECT_THAT(lines[0], ::testing::EndsWith(" - |LDC| " + std::string(2041, 'k')));
    // Numbers: 3000 characters are read as 2047 and then 953; the first message, "|LDC| " plus
    // 2047, is cut back to 2047, which leaves 2041 k's.
    EXPECT_THAT(lines[1], ::testing::EndsWith("|LDC| " + std::string(953, 'k')));
}

TEST_F(LoggerTest, ManyThreadsLoseNoLine) {
    Logger::setClock(nullptr);
    // 8 threads of 2000 lines give 16000. Each text is distinct, so none folds as a repeat, and
    // the count check assumes none is trimmed.
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 3 == 0)
                    Logger::appendL(i, "T", "INFO", "thread %d line %d", t, i);
                else
                    Logger::append("thread %d line %d", t, i);
                // Occasional toString calls read the log while the other threads are still
                // writing.
                if (i % 500 == 0) (void)Logger::toString();
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = Logger::lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& l : lines) {
        int t = -1, i = -1;
        // Starting at "thread" skips the prefix that levelled lines carry.
        ASSERT_EQ(std::sscanf(l.c_str() + l.find("thread"), "thread %d line %d", &t, &i), 2) << l;
        // Lines of different threads may interleave in any way, but each thread's own lines must
        // keep their order.
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "lines of one thread out of order";
        ++next[static_cast<std::size_t>(t)];
    }
}

}  // namespace
