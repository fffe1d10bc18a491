// Loading the library, telling its generation apart and binding its functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StandinHarness.h"
#include "computers/ComputerLibdc.h"
#include "foundation/SVException.h"

using libdc::Generation;
using standin::Session;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Loads and binds; returns the loader's error text, or "" when it worked.
std::string load(libdc::libdivecomputer_t& f) {
    // The handle starts null so that the catch below closes only a library that was actually
    // opened.
    platform::LibraryHandle handle = nullptr;
    try {
        handle = libdc::openDLLLibrary();
        // Binding can throw after the open succeeded. The catch then closes the handle so the
        // library is not left mapped.
        libdc::fillDLLPointers(handle, &f);
    } catch (const SVException& e) {
        if (handle) libdc::closeDLLLibrary(handle);
        return e.what();
    }
    // closeDLLLibrary resets the handle it is given; the next check holds it to that.
    libdc::closeDLLLibrary(handle);
    EXPECT_EQ(handle, nullptr);
    return "";
}

// errmsg maps the status codes 0 to -10 to fixed texts. Any other value, positive or below -10,
// gives "Unknown error".
TEST(LibdcErrmsg, StatusTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "Success"},
        {-1, "Unsupported operation"},
        {-2, "Invalid arguments"},
        {-3, "Out of memory"},
        {-4, "No device found"},
        {-5, "Access denied"},
        {-6, "Input/output error"},
        {-7, "Timeout"},
        {-8, "Protocol error"},
        {-9, "Data format error"},
        {-10, "Cancelled"},
        {1, "Unknown error"},
        {-11, "Unknown error"},
        {12345, "Unknown error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(libdc::errmsg(c.first), c.second) << c.first;
}

// The proxy keeps the part of the file name after its last '/' or '\\'. A separator that ends the
// name is not cut at, so "a/b/" keeps "b/" and "/" stays whole. The message is written as given,
// its "%s" and "%" untouched, even though no argument list is passed.
TEST(LibdcLoggerProxy, FileNameLevelAndMessage) {
    Logger::clear();
    Logger::setLogLevel("DEBUG");
    const std::pair<const char*, const char*> files[] = {
        {"src/vyper/vyper_io", "vyper_io"},
        {"C:\\lib\\io_unit", "io_unit"},
        {"a/b/", "b/"},
        {"plain", "plain"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& f : files) {
        Logger::clear();
        // The expected line ends with the category "LDC", the trimmed file, the line number 12,
        // the function and the literal message.
        libdc::logger_proxy(nullptr, DC_LOGLEVEL_ERROR, f.first, 12, "vyper_read", "x %s 100%", nullptr);
        ASSERT_EQ(Logger::lines().size(), 1u);
        EXPECT_THAT(Logger::lines().front(), testing::EndsWith(std::string(" GMT - LDC      - ") + f.second +
                                                               " @ 12 - In vyper_read: x %s 100%"))
            << f.first;
    }
    Logger::clear();
    // With null file, function and message, each field is written empty, giving " @ 3 - In : ".
    libdc::logger_proxy(nullptr, DC_LOGLEVEL_DEBUG, nullptr, 3, nullptr, nullptr, nullptr);
    ASSERT_EQ(Logger::lines().size(), 1u);
    EXPECT_THAT(Logger::lines().front(), testing::EndsWith("LDC      -  @ 3 - In : "));
    // Clears the DEBUG level set above so it does not carry into later tests.
    Logger::setLogLevel("");
}

// The path is 1200 characters long, with '/' at 500 and at 1100. The expected text is everything
// after index 500. The slash at 1100 was therefore never seen: only the first part of a long name
// is scanned for separators.
TEST(LibdcLoggerProxy, LongPathIsScannedOnlySoFar) {
    Logger::clear();
    std::string path(1200, 'a');
    path[500] = '/';
    path[1100] = '/';  // beyond the scanned part
    libdc::logger_proxy(nullptr, DC_LOGLEVEL_INFO, path.c_str(), 1, "f", "m", nullptr);
    ASSERT_EQ(Logger::lines().size(), 1u);
    EXPECT_THAT(Logger::lines().front(), HasSubstr(" - " + path.substr(501) + " @ 1 - In f: m"));
}

// cancel_cb answers whatever g_cancel holds. The flag is put back to 0 so later downloads are not
// cancelled.
TEST(LibdcCancel, FlagIsWhatThePollAnswers) {
    libdc::g_cancel = 0;
    EXPECT_EQ(libdc::cancel_cb(nullptr), 0);
    libdc::g_cancel = 1;
    EXPECT_EQ(libdc::cancel_cb(nullptr), 1);
    libdc::g_cancel = 0;
}

// The version a library reports and the names it exports must agree on one of
// the known interfaces; development snapshots may lag behind their number.
TEST(LibdcClassify, VersionAndExportedNames) {
    struct Case {
        unsigned int major, minor;
        const char* text;
        bool serialOpen, parserSetData;
        Generation expected;
    };
    // Releases pair as 0.6 → V06 (no serial_open), 0.7 and 0.8 → V07, and 0.9 → V09 (no
    // parser_set_data). A "-devel" build is placed by its exported names, one generation back:
    // "0.7.0-devel" without serial_open is V06, and "0.9.0-devel" with set_data is V07. A release
    // whose names disagree with its number is Unknown, as are 0.5, 0.10 and 1.0, even with fitting
    // names.
    const Case cases[] = {
        {0, 6, "0.6.0", false, true, Generation::V06},
        {0, 7, "0.7.0", true, true, Generation::V07},
        {0, 8, "0.8.0", true, true, Generation::V07},
        {0, 9, "0.9.0", true, false, Generation::V09},
        {0, 7, "0.7.0-devel (1a2b)", false, true, Generation::V06},
        {0, 9, "0.9.0-devel ()", true, true, Generation::V07},
        {0, 9, "0.9.0-devel ()", true, false, Generation::V09},
        {0, 6, "0.6.0", false, false, Generation::V06},  // binding then names the missing function
        {0, 9, "0.9.0", true, true, Generation::Unknown},
        {0, 8, "0.8.0", true, false, Generation::Unknown},
        {0, 8, "0.8.0", false, true, Generation::Unknown},
        {0, 7, "0.7.0", false, true, Generation::Unknown},
        {0, 6, "0.6.0", true, true, Generation::Unknown},
        {0, 5, "0.5.0", false, true, Generation::Unknown},
        {0, 10, "0.10.0-devel (x)", true, false, Generation::Unknown},
        {1, 0, "1.0.0", true, false, Generation::Unknown},
    };
    for (const Case& c : cases) {
        const dc_version_t version{c.major, c.minor, 0};
        const libdc::Classification found = libdc::classify(version, c.text, c.serialOpen, c.parserSetData);
        EXPECT_EQ(found.generation, c.expected) << c.text << " " << c.serialOpen << c.parserSetData;
        // The reason is empty exactly when a generation was found, so every refusal carries its
        // own text.
        EXPECT_EQ(found.reason.empty(), c.expected != Generation::Unknown) << c.text;
    }
}

class LibdcLoader : public ::testing::TestWithParam<std::pair<std::string, Generation>> {};

// The pointers checked show the split between generations. dc_device_open is bound only for V06.
// The serial and iostream functions are bound from V07 on. V09 trades parser_new, set_data and
// samples_foreach for parser_new_data and samples_foreach_ptr. Buffer, descriptor and get_field
// functions are bound in all three.
TEST_P(LibdcLoader, EachGenerationIsRecognisedAndBound) {
    const std::string generation = GetParam().first;
    Session session(generation);
    libdc::libdivecomputer_t f;
    EXPECT_EQ(load(f), "");
    EXPECT_EQ(f.generation, GetParam().second);
    EXPECT_EQ(f.version, generation + ".0");
    EXPECT_TRUE(standin::logHas("Searching libdivecomputer at " + standin::library(generation)));
    EXPECT_TRUE(standin::logHas("Found libdivecomputer " + generation + ".0 (" +
                                libdc::generationName(GetParam().second) + " interface)"));
    // Exactly the signatures of that generation are bound.
    const bool v06 = f.generation == Generation::V06, v09 = f.generation == Generation::V09;
    EXPECT_EQ(f.dc_device_open != nullptr, v06);
    EXPECT_EQ(f.dc_device_open_stream != nullptr, !v06);
    EXPECT_EQ(f.dc_serial_open != nullptr, !v06);
    EXPECT_EQ(f.dc_iostream_close != nullptr, !v06);
    EXPECT_EQ(f.dc_parser_new != nullptr, !v09);
    EXPECT_EQ(f.dc_parser_set_data != nullptr, !v09);
    EXPECT_EQ(f.dc_parser_samples_foreach != nullptr, !v09);
    EXPECT_EQ(f.dc_parser_new_data != nullptr, v09);
    EXPECT_EQ(f.dc_parser_samples_foreach_ptr != nullptr, v09);
    EXPECT_NE(f.dc_buffer_append, nullptr);
    EXPECT_NE(f.dc_descriptor_get_model, nullptr);
    EXPECT_NE(f.dc_parser_get_field, nullptr);
    // Once load has closed its handle, the library is no longer mapped.
    EXPECT_FALSE(standin::isMapped(standin::library(generation)));

    // libraryInfo reports the same version and generation name, with an empty message when the
    // library loads.
    const ComputerLibdc::LibraryInfo info = ComputerLibdc::libraryInfo();
    EXPECT_TRUE(info.loaded);
    EXPECT_EQ(info.version, generation + ".0");
    EXPECT_EQ(info.generation, libdc::generationName(GetParam().second));
    EXPECT_EQ(info.message, "");
}

// 0.8 is paired with V07 because 0.7 and 0.8 share one interface. The name function turns "0.8"
// into "v08".
INSTANTIATE_TEST_SUITE_P(Generations, LibdcLoader,
                         ::testing::Values(std::make_pair(std::string("0.6"), Generation::V06),
                                           std::make_pair(std::string("0.8"), Generation::V07),
                                           std::make_pair(std::string("0.9"), Generation::V09)),
                         [](const auto& info) {
                             std::string name = "v" + info.param.first;
                             name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                             return name;
                         });

// The path lies under a folder that does not exist. The expected text is the loader's prefix
// followed by the dynamic loader's own message, which repeats the path.
TEST(LibdcLoaderFailures, MissingLibraryFile) {
    Session session("0.9");
    const std::string path = standin::uniquePath("absent/libdivecomputer.so.0");
    standin::setVariable("SORVANE_LIBDIVECOMPUTER", path);
    libdc::libdivecomputer_t f;
    const std::string failure = load(f);
    EXPECT_EQ(failure, "Cannot load libdivecomputer from " + path + ": " + path +
                           ": cannot open shared object file: No such file or directory");
    // The same failure is logged as an ERROR, thrown by the constructor and kept by libraryInfo,
    // with an empty version.
    EXPECT_TRUE(standin::logHas("ERROR    - ComputerLibdc @ "));
    EXPECT_TRUE(standin::logHas(failure));

    try {
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        ADD_FAILURE() << "constructed without a library";
    } catch (const SVException& e) {
        EXPECT_EQ(e.what(), failure);
    }
    const ComputerLibdc::LibraryInfo info = ComputerLibdc::libraryInfo();
    EXPECT_FALSE(info.loaded);
    EXPECT_EQ(info.message, failure);
    EXPECT_EQ(info.version, "");
}

// A file that exists but holds text fails with the same prefix. Only the prefix is compared, and
// the file is removed afterwards.
TEST(LibdcLoaderFailures, FileThatIsNoLibrary) {
    Session session("0.9");
    const std::string path = standin::uniquePath("libdivecomputer.so.0");
    std::ofstream(path) << "not a shared object\n";
    standin::setVariable("SORVANE_LIBDIVECOMPUTER", path);
    libdc::libdivecomputer_t f;
    EXPECT_THAT(load(f), StartsWith("Cannot load libdivecomputer from " + path + ": " + path + ": "));
    std::remove(path.c_str());
}

// This build lacks dc_parser_set_data. Binding names the missing function, fills every pointer
// before it, leaves it null, and still records the generation.
TEST(LibdcLoaderFailures, MissingFunctionIsNamed) {
    Session session("0.6-without-set-data");
    libdc::libdivecomputer_t f;
    EXPECT_EQ(load(f), "Cannot find dc_parser_set_data in libdivecomputer");
    EXPECT_TRUE(standin::logHas("Cannot find dc_parser_set_data in libdivecomputer"));
    // The 28 functions before it were bound.
    EXPECT_EQ(f.generation, Generation::V06);
    EXPECT_NE(f.dc_buffer_append, nullptr);
    EXPECT_NE(f.dc_device_open, nullptr);
    EXPECT_NE(f.dc_parser_new, nullptr);
    EXPECT_NE(f.dc_parser_samples_foreach, nullptr);
    EXPECT_EQ(f.dc_parser_set_data, nullptr);

    // The constructor refuses the incomplete library with the same text.
    try {
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        ADD_FAILURE() << "constructed with an incomplete library";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Cannot find dc_parser_set_data in libdivecomputer");
    }
    // After the refusal, the library is no longer mapped.
    EXPECT_FALSE(standin::isMapped(standin::library("0.6-without-set-data")));
}

// A library whose version and exported names fit no known interface is never
// called beyond dc_version: calling it with the wrong signatures would crash.
TEST(LibdcLoaderFailures, UnknownGenerationIsRefusedByItsVersion) {
    // Each case builds one library but reports another version through the scenario. Refusals take
    // one of two texts: a version outside 0.6 to 0.9 (the unparseable "garbage" included), or a
    // version inside that range whose exported names fit no generation, such as the 0.8 build
    // reporting 0.9.0.
    struct Case {
        const char* build;
        const char* version;
        const char* refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {"0.6", "0.5.0", "Unsupported libdivecomputer version 0.5.0 : only 0.6 to 0.9 are supported"},
        {"0.9", "0.10.0", "Unsupported libdivecomputer version 0.10.0 : only 0.6 to 0.9 are supported"},
        {"0.9", "1.0.0", "Unsupported libdivecomputer version 1.0.0 : only 0.6 to 0.9 are supported"},
        {"0.8", "0.9.0",
         "Unsupported libdivecomputer version 0.9.0 : its functions match no known generation"},
        {"0.9", "0.8.0",
         "Unsupported libdivecomputer version 0.8.0 : its functions match no known generation"},
        {"0.6", "0.8.0",
         "Unsupported libdivecomputer version 0.8.0 : its functions match no known generation"},
        {"0.6", "garbage", "Unsupported libdivecomputer version garbage : only 0.6 to 0.9 are supported"},
        {"0.8", "0.9.0-devel (abc)", nullptr},
        {"0.6", "0.7.0-devel ()", nullptr},
        {"0.8", "0.7.0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Session session(c.build, std::string("version \"") + c.version +
                                     "\"\ndescriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\ndive 01 01\n");
        libdc::libdivecomputer_t f;
        EXPECT_EQ(load(f), c.refusal ? c.refusal : "");
        // f.version is filled from the library even when it is refused.
        EXPECT_EQ(f.version, c.version);
        const ComputerLibdc::LibraryInfo info = ComputerLibdc::libraryInfo();
        EXPECT_EQ(info.loaded, c.refusal == nullptr);
        EXPECT_EQ(info.version, c.version);
        if (c.refusal) {
            EXPECT_EQ(info.message, c.refusal);
            // On refusal no open function is bound, so nothing beyond the version query can be
            // called.
            EXPECT_EQ(f.dc_device_open, nullptr);
            EXPECT_EQ(f.dc_device_open_stream, nullptr);
            try {
                ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
                ADD_FAILURE() << "constructed with an unknown library";
            } catch (const SVException& e) {
                EXPECT_STREQ(e.what(), c.refusal);
            }
            EXPECT_FALSE(standin::isMapped(standin::library(c.build)));
        } else {
            // Accepted rows are development builds one generation ahead of their interface, and
            // the 0.8 build reporting 0.7.0, which shares V07. A one-dive download must then work
            // and write fingerprint 01.
            ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
            std::string document;
            EXPECT_EQ(computer.get_all_dives(document), 0);
            EXPECT_THAT(document, HasSubstr("<fingerprint>01</fingerprint>"));
        }
    }
}

}  // namespace
