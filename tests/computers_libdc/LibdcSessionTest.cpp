// Downloads and dumps through the bridge, against the stand-in library of every
// generation the agent drives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <locale>
#include <thread>
#include <tuple>

#include "StandinHarness.h"
#include "computers/ComputerLibdc.h"
#include "foundation/SVException.h"

using standin::Session;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Every document is wrapped in these two pieces. A download without dives yields them back to
// back.
const char* const kEnvelopeStart = "<profile udcf='1'><device><model></model></device><REPGROUP>";
const char* const kEnvelopeEnd = "</REPGROUP></profile>";

// Two dives. The first carries a datetime, two gas mixes, salinity, atmospheric pressure and three
// samples; the second carries samples only. Tests append status lines after it to make one library
// call fail.
const char* const kOneDive =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n"
    "dive 0102 0001\n"
    "datetime 2024 1 2 3 4 5\n"
    "gasmix 0 0.21 0.79\n"
    "gasmix 0 0.5 0.5\n"
    "salinity 1 1025\n"
    "atmospheric 1\n"
    "sample time 0\nsample depth 0\n"
    "sample time 20\nsample depth 1.5\n"
    "sample time 40\nsample depth 3.25\n"
    "dive 0304 0002\n"
    "sample time 0\nsample depth 0\n";

// Returns the exception's text, or "no failure", so each outcome is compared as one string. The
// document keeps whatever was written before a throw.
std::string failureOf(Computer& computer, std::string& document) {
    try {
        computer.get_all_dives(document);
    } catch (const SVException& e) {
        return e.what();
    }
    return "no failure";
}

std::string constructionFailure(const std::string& driver) {
    try {
        ComputerLibdc computer(driver, "/dev/ttyFAKE0");
    } catch (const SVException& e) {
        return e.what();
    }
    return "no failure";
}

class LibdcSession : public ::testing::TestWithParam<std::string> {
protected:
    // 0.6 opens a computer by its port name; 0.8 and 0.9 open it through a stream.
    bool streams() const { return GetParam() != "0.6"; }
};

TEST_P(LibdcSession, DocumentMatchesTheReviewedFixture) {
    Session session(GetParam(), standin::readFile(standin::dataFile("full.scenario")));
    std::string document;
    {
        // The inner scope destroys the computer before the checks below, so the trace already
        // holds the descriptor_free and context_free lines.
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        // Before a download the status is (-1, -1, 0, 0); after it, three dives are counted, state
        // is 2 and progress is 100.
        EXPECT_EQ(computer.get_status(), ComputerStatus(-1, -1, 0, 0));
        EXPECT_EQ(computer.get_all_dives(document), 0);
        EXPECT_EQ(computer.get_status(), ComputerStatus(3, -1, 2, 100));
    }
    EXPECT_EQ(document, standin::readFile(standin::dataFile("full.xml")));

    // What the library said and what the events carried went to the log.
    EXPECT_TRUE(standin::logHas("vendor type=\"3\" size=\"4\"DEADBEEF"));
    EXPECT_TRUE(standin::logHas("WARNING  - ComputerLibdc @ "));
    EXPECT_TRUE(standin::logHas("Received an element of unknown type '13'"));
    EXPECT_TRUE(standin::logHas("Received an element of unknown type '20'"));
    EXPECT_TRUE(standin::logHas(
        "Event: model=10 (0x0000000a), firmware=33 (0x00000021), serial=123456 (0x0001e240)"));
    EXPECT_TRUE(standin::logHas("Event: systime=1700000000, devtime=1000"));
    EXPECT_TRUE(standin::logHas("Event: waiting for user action"));
    EXPECT_TRUE(standin::logHas("fingerprint byte 3 :FF"));
    EXPECT_TRUE(standin::logHas(" - LDC      - standin.c @ "));
    EXPECT_TRUE(standin::logHas("In device_new: Opened Suunto Vyper on /dev/ttyFAKE0"));

    // Each generation is driven on its own terms: a port name in 0.6, a serial
    // stream from 0.7 on, closed only after the device.
    EXPECT_EQ(session.traced("device_open Vyper /dev/ttyFAKE0"), 1);
    EXPECT_EQ(session.traced("device_close"), 1);
    EXPECT_EQ(session.traced("parser_new"), 3);
    EXPECT_EQ(session.traced("parser_destroy"), 3);
    // The library traces stream_close_while_device_open if the stream is closed first. Its count
    // of 0, together with the ordering checks, shows the stream opened before the device and
    // closed after it.
    EXPECT_EQ(session.traced("stream_close_while_device_open"), 0);
    if (streams()) {
        EXPECT_EQ(session.traced("serial_open /dev/ttyFAKE0"), 1);
        EXPECT_LT(session.firstTraced("serial_open"), session.firstTraced("device_open"));
        EXPECT_LT(session.firstTraced("device_close"), session.firstTraced("stream_close"));
    } else {
        EXPECT_EQ(session.traced("serial_open"), 0);
    }
    EXPECT_EQ(session.traced("context_new"), 1);
    EXPECT_EQ(session.traced("context_free"), 1);
    EXPECT_EQ(session.traced("descriptor_free Vyper"), 1);
}

// Numbers keep their points under a decimal-comma locale, C and C++ both.
TEST_P(LibdcSession, DocumentIgnoresTheLocale) {
    Session session(GetParam(), standin::readFile(standin::dataFile("full.scenario")));
    // The assertion stops the test when the decimal-comma locale is not installed.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/bootstrap generates de_DE.UTF-8";
    // Both the C locale and the C++ global locale are switched, so printf-style and stream
    // formatting are both exercised.
    std::locale::global(std::locale("de_DE.UTF-8"));
    std::string document;
    try {
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        computer.get_all_dives(document);
    } catch (...) {
        ADD_FAILURE() << "download failed";
    }
    // Restored before the comparison, so a failing check does not leave later tests under the
    // comma locale.
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(document, standin::readFile(standin::dataFile("full.xml")));
}

TEST_P(LibdcSession, NoDivesGivesTheBareEnvelope) {
    Session session(GetParam(), "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\nevent progress 1 2\n");
    ComputerLibdc computer("LDC Suunto Vyper", "");
    std::string document;
    EXPECT_EQ(computer.get_all_dives(document), 0);
    EXPECT_EQ(document, std::string(kEnvelopeStart) + kEnvelopeEnd);
    // One of two in the progress event gives 50. An empty port name is logged as "null".
    EXPECT_EQ(computer.get_status(), ComputerStatus(-1, -1, 2, 50));
    EXPECT_TRUE(standin::logHas("Opening the device (Suunto Vyper, null).\n"));
    EXPECT_EQ(session.traced(streams() ? "serial_open " : "device_open Vyper "), 1);
}

// A connection name opens the library's USB HID or Bluetooth stream for the
// model, or says why it cannot.
TEST_P(LibdcSession, ConnectionsOpenTheirStreams) {
    // The library offers three transports. The two models declare their own, and two USB HID
    // devices are listed, 1493:0030 first.
    const std::string scenario =
        "library_transports serial|usbhid|bluetooth\n"
        "descriptor \"Suunto\" \"EON Steel\" 0x10005 0 usbhid|ble\n"
        "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|bluetooth|ble\n"
        "usbhid_device 1493 0030\n"
        "usbhid_device 1493 0033\n"
        "generate 2 10\n";
    const struct {
        const char* driver;
        const char* connection;
        const char* opened;  // the stand-in's trace of the stream, or empty
        std::string failure;
    } cases[] = {
        {"LDC Suunto EON Steel", "usbhid", "usbhid_open 1493:0030", ""},
        {"LDC Suunto EON Steel", "usbhid:1493:0033", "usbhid_open 1493:0033", ""},
        {"LDC Heinrichs Weikamp OSTC 4", "bt:00:80:25:4a:1b:2c", "bluetooth_open 0080254A1B2C 0", ""},
        {"LDC Heinrichs Weikamp OSTC 4", "/dev/rfcomm0", "serial_open /dev/rfcomm0", ""},
        {"LDC Suunto EON Steel", "usbhid:1493:0036", "",
         "No usbhid device of the EON Steel is connected as usbhid:1493:0036"},
        {"LDC Suunto EON Steel", "/dev/ttyUSB0", "", "The EON Steel is not reached over serial but over usbhid,ble"},
        {"LDC Suunto EON Steel", "ble:00:11:22:33:44:55", "",
         "Bluetooth LE connections are not supported by this version of the agent"},
        {"LDC Heinrichs Weikamp OSTC 4", "bt:0080254A1B2C", "",
         "'bt:0080254A1B2C' is no Bluetooth connection: write bt: and the device's address, six pairs of "
         "hexadecimal digits separated by colons, like bt:00:80:25:4A:1B:2C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " on " + c.connection);
        Session session(GetParam(), scenario);
        ComputerLibdc computer(c.driver, c.connection);
        std::string document;
        const std::string failure = failureOf(computer, document);
        // 0.6 succeeds on /dev paths. A malformed bt address still gets its own message; every
        // other connection gets the serial-port-only refusal.
        if (!streams()) {
            // 0.6 opens every model by its port name.
            if (std::string(c.connection).rfind("/dev/", 0) == 0) {
                EXPECT_EQ(failure, "no failure");
            } else if (failure.rfind("'bt:", 0) != 0) {
                EXPECT_THAT(failure, StartsWith("libdivecomputer 0.6.0 reaches computers through a serial port "
                                                "only, not "));
            }
            continue;
        }
        EXPECT_EQ(failure, c.failure.empty() ? "no failure" : c.failure);
        if (*c.opened) {
            EXPECT_EQ(session.traced(c.opened), 1);
            EXPECT_EQ(session.traced("device_close"), 1);
            EXPECT_EQ(session.traced("stream_close"), 1);
            EXPECT_THAT(document, HasSubstr("<fingerprint>00000001</fingerprint>"));
        }
        // Every device the USB HID listing handed out is given back.
        EXPECT_EQ(session.traced("usbhid_device_new"), session.traced("usbhid_device_free"));
    }
}

// A library built without hidapi (or BlueZ) says so instead of a bare status.
TEST_P(LibdcSession, ALibraryWithoutTheStreamSaysWhatItLacks) {
    // This scenario has no library_transports line. The bridge must then name the support the
    // library lacks instead of a bare status.
    if (!streams()) GTEST_SKIP() << "0.6 has no such streams";
    Session session(GetParam(),
                    "descriptor \"Suunto\" \"EON Steel\" 0x10005 0 usbhid|ble\n"
                    "descriptor \"Heinrichs Weikamp\" \"OSTC 4\" 0x60002 0x3B serial|bluetooth|ble\n");
    for (const auto& [driver, connection, lacks] :
         {std::tuple<const char*, const char*, const char*>{"LDC Suunto EON Steel", "usbhid",
                                                            "USB HID support (hidapi or libusb), so it cannot open usbhid"},
          {"LDC Heinrichs Weikamp OSTC 4", "bt:00:80:25:4A:1B:2C",
           "Bluetooth support (BlueZ), so it cannot open bt:00:80:25:4A:1B:2C"}}) {
        ComputerLibdc computer(driver, connection);
        std::string document;
        EXPECT_EQ(failureOf(computer, document), std::string("This libdivecomputer was built without ") + lacks);
    }
}

TEST_P(LibdcSession, DefaultScenarioPlaysTwoDives) {
    Session session(GetParam());
    ComputerLibdc computer("LDC Mares Icon HD", "/dev/ttyUSB3");
    std::string document;
    computer.get_all_dives(document);
    // With no scenario text, the default plays two dives, the first with fingerprint 0001.
    EXPECT_EQ(computer.get_status(), ComputerStatus(2, -1, 2, 100));
    EXPECT_THAT(document,
                StartsWith(std::string(kEnvelopeStart) + "<DIVE><PROGRAM><fingerprint>0001</fingerprint>"));
    EXPECT_THAT(document, HasSubstr("<DATE>2024-03-09</DATE><TIME>14:02:30</TIME>"));
}

// wait_cancel holds the library after dive 01 until a cancel arrives. The worker thread downloads
// while this thread polls every 2 ms until one dive is counted or 8 seconds pass, then cancels.
TEST_P(LibdcSession, CancelDuringTheEnumeration) {
    Session session(GetParam(),
                    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n"
                    "dive 01 01\nsample time 0\n"
                    "wait_cancel\n"
                    "dive 02 02\nsample time 0\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    computer.cancel();  // a cancel before the download starts does not count
    std::string document, failure;
    std::thread worker([&] { failure = failureOf(computer, document); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (computer.get_status().current_dive < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    computer.cancel();
    worker.join();
    // A stop the diver asked for is said as such; the log keeps the library's line.
    EXPECT_EQ(failure, "Cancelled");
    EXPECT_TRUE(standin::logHas("Error downloading the dives - Error code : Cancelled"));
    // One dive counted, state 2, and progress back at 0.
    EXPECT_EQ(computer.get_status(), ComputerStatus(1, -1, 2, 0));
    EXPECT_EQ(libdc::cancel_cb(nullptr), 1);  // stays asked for until the next download
    EXPECT_EQ(session.traced("device_close"), 1);
    EXPECT_TRUE(standin::logHas("Caught Exception in _get_all_dives"));

    std::string again;
    // setScenario swaps the scenario within the same session. The next download clears the cancel
    // flag, as the final check shows.
    session.setScenario("descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\ndive 01 01\n");
    EXPECT_EQ(computer.get_all_dives(again), 0);
    EXPECT_EQ(libdc::cancel_cb(nullptr), 0);
}

// A failure inside the sample callback never passes through the library's C
// frames (they have no unwind tables: it would end the program); it ends the
// download, the device is closed, and its text is the job's error.
TEST_P(LibdcSession, CallbackFailureEndsTheDownloadAndClosesTheDevice) {
    // The vendor_null sample makes the sample callback fail.
    Session session(GetParam(),
                    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n"
                    "dive 01 01\nsample time 0\nsample vendor_null 2 8\nsample time 10\n"
                    "dive 02 02\nsample time 0\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    std::string document;
    EXPECT_EQ(failureOf(computer, document), "Error in sample_cb : vendor sample without its data");
    EXPECT_EQ(computer.get_status(), ComputerStatus(1, -1, 2, 0));
    // The bridge then asks the library to stop, releases the parser and closes the device, and
    // from 0.7 on closes the stream after the device.
    EXPECT_EQ(session.traced("stopped"), 1);  // the library was asked to stop, not unwound
    EXPECT_EQ(session.traced("parser_destroy"), 1);
    EXPECT_EQ(session.traced("device_close"), 1);
    if (streams()) {
        EXPECT_LT(session.firstTraced("device_close"), session.firstTraced("stream_close"));
    }
    EXPECT_TRUE(standin::logHas("Caught Exception : Error in sample_cb : vendor sample without its data"));
    // Only the time sample before the failing vendor sample is parsed. The sample at 10 and dive
    // 02 are never reached.
    EXPECT_EQ(standin::logCount("Parsing element of type DC_SAMPLE_TIME"), 1);  // nothing after the failure
}

struct ParserCase {
    const char* statusLine;
    const char* failure;  // nullptr: the download goes on
    bool onlyBefore09;
};

TEST_P(LibdcSession, ParserStatuses) {
    // As the expected texts show, field 3 is the gas mix count, 4 a gas mix, 5 salinity and 6
    // atmospheric pressure. Parser failures carry the numeric code, and a positive status also
    // fails. The set_data row is skipped on 0.9, which has no dc_parser_set_data.
    const ParserCase cases[] = {
        {"status dc_parser_get_field/5 -9", "Error parsing the salinity - Error code : -9", false},
        {"status dc_parser_get_datetime -8", "Error parsing the datetime - Error code : -8", false},
        {"status dc_parser_get_field/3 -2", "Error parsing the gas mix count - Error code : -2", false},
        {"status dc_parser_get_field/4 -9 2", "Error parsing the gas mix - Error code : -9", false},
        {"status dc_parser_get_field/6 -6", "Error parsing the atmospheric pressure - Error code : -6",
         false},
        {"status dc_parser_samples_foreach -1", "Error parsing the sample data - Error code : -1", false},
        {"status dc_parser_samples_foreach 1", "Error parsing the sample data - Error code : 1", false},
        {"status dc_parser_set_data -9", "Error registering the data - Error code : -9", true},
    };
    for (const ParserCase& c : cases) {
        if (c.onlyBefore09 && GetParam() == "0.9") continue;
        SCOPED_TRACE(c.statusLine);
        Session session(GetParam(), std::string(kOneDive) + c.statusLine + "\n");
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        std::string document;
        EXPECT_EQ(failureOf(computer, document), c.failure);
        EXPECT_EQ(computer.get_status().state, 2);
        // One parser is created and destroyed: the failure on the first dive ends the download
        // before the second.
        EXPECT_EQ(session.traced("parser_new"), 1);
        EXPECT_EQ(session.traced("parser_destroy"), 1);
        EXPECT_EQ(session.traced("device_close"), 1);
        EXPECT_EQ(standin::logCount("Destroying the parser."), 1);
    }
}

// A status of -1 on salinity, atmospheric pressure, datetime and the second gas mix leaves the
// download successful. The date and time become zeros, the second mix is all zeros, and salinity
// and pressure are omitted. DURATION follows the last sample time: 40 for the first dive, 00 for
// the second.
TEST_P(LibdcSession, UnsupportedFieldsAreLeftOutOrZero) {
    Session session(GetParam(), std::string(kOneDive) +
                                    "status dc_parser_get_field/5 -1\nstatus dc_parser_get_field/6 -1\n"
                                    "status dc_parser_get_datetime -1\nstatus dc_parser_get_field/4 -1 2\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    std::string document;
    EXPECT_EQ(computer.get_all_dives(document), 0);
    EXPECT_EQ(document,
              std::string(kEnvelopeStart) +
                  "<DIVE><PROGRAM><fingerprint>0001</fingerprint></PROGRAM>"
                  "<DATE>0000-00-00</DATE><TIME>00:00:00</TIME>"
                  "<gases><mix><mixname>0</mixname><o2>0.210</o2><n2>0.790</n2><he>0.000</he></mix>"
                  "<mix><mixname>1</mixname><o2>0.000</o2><n2>0.000</n2><he>0.000</he></mix></gases>"
                  "<DURATION>40</DURATION>"
                  "<SAMPLES><t>00</t><d>0.00</d><t>20</t><d>1.50</d><t>40</t><d>3.25</d></SAMPLES></DIVE>"
                  "<DIVE><PROGRAM><fingerprint>0002</fingerprint></PROGRAM>"
                  "<DATE>0000-00-00</DATE><TIME>00:00:00</TIME>"
                  "<DURATION>00</DURATION><SAMPLES><t>00</t><d>0.00</d></SAMPLES></DIVE>" +
                  kEnvelopeEnd);
}

// The first dive's parser cannot be made, so its entry holds only PROGRAM and its fingerprint, and
// the second dive is parsed normally. Progress stays 0 because the scenario sends no progress
// event.
TEST_P(LibdcSession, ParserThatCannotBeMadeLeavesOnlyTheProgram) {
    Session session(GetParam(), std::string(kOneDive) + "status dc_parser_new -3 1\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    std::string document;
    EXPECT_EQ(computer.get_all_dives(document), 0);
    EXPECT_THAT(document, StartsWith(std::string(kEnvelopeStart) +
                                     "<DIVE><PROGRAM><fingerprint>0001</fingerprint></PROGRAM></DIVE>"
                                     "<DIVE><PROGRAM><fingerprint>0002</fingerprint></PROGRAM><DATE>"));
    EXPECT_TRUE(standin::logHas("Error creating the parser : -3"));
    EXPECT_EQ(computer.get_status(), ComputerStatus(2, -1, 2, 0));
}

TEST_P(LibdcSession, ParserThatCannotBeDestroyedIsOnlyLogged) {
    Session session(GetParam(), std::string(kOneDive) + "status dc_parser_destroy -6\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    std::string document;
    EXPECT_EQ(computer.get_all_dives(document), 0);
    // A failed destroy is only warned about, once per dive, hence 2.
    EXPECT_EQ(standin::logCount("WARNING - Error destroying the parser - Error -6"), 2);
    EXPECT_THAT(document, HasSubstr(kEnvelopeEnd));
}

// Device failures give errmsg's text, except the event and cancel handler rows, which carry no
// code. In every row no dive is counted, progress stays 0, and each device and serial stream
// opened is closed again. The serial_open row runs only for the stream generations.
TEST_P(LibdcSession, DeviceFailures) {
    struct Case {
        const char* statusLine;
        const char* failure;
        bool streamsOnly;
    };
    const Case cases[] = {
        {"status dc_device_open -6", "Error opening device - Error code : Input/output error", false},
        {"status dc_device_open -5", "Error opening device - Error code : Access denied", false},
        {"status dc_serial_open -4", "Error opening device - Error code : No device found", true},
        {"status dc_device_set_events -1", "Error registering the event handler ", false},
        {"status dc_device_set_cancel -2", "Error registering the cancellation handler ", false},
        {"status dc_device_foreach -7", "Error downloading the dives - Error code : Timeout", false},
        {"status dc_device_foreach 1", "Error downloading the dives - Error code : Unknown error", false},
    };
    for (const Case& c : cases) {
        if (c.streamsOnly && !streams()) continue;
        SCOPED_TRACE(c.statusLine);
        Session session(GetParam(), std::string(kOneDive) + c.statusLine + "\n");
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        std::string document;
        EXPECT_EQ(failureOf(computer, document), c.failure);
        EXPECT_EQ(computer.get_status(), ComputerStatus(-1, -1, 2, 0));
        EXPECT_EQ(session.traced("device_open"), session.traced("device_close"));
        EXPECT_EQ(session.traced("serial_open"), session.traced("stream_close"));
        EXPECT_EQ(session.traced("stream_close_while_device_open"), 0);
    }
}

TEST_P(LibdcSession, FailureAfterSomeDivesKeepsWhatWasWritten) {
    // "fail -8" comes after the two dives of kOneDive. Both dives stay in the document, but the
    // closing envelope is never written.
    Session session(GetParam(), std::string(kOneDive) + "fail -8\ndive 05 03\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    std::string document;
    EXPECT_EQ(failureOf(computer, document), "Error downloading the dives - Error code : Protocol error");
    EXPECT_EQ(computer.get_status(), ComputerStatus(2, -1, 2, 0));
    EXPECT_THAT(document, HasSubstr("<fingerprint>0002</fingerprint>"));
    EXPECT_THAT(document, ::testing::Not(HasSubstr(kEnvelopeEnd)));
    EXPECT_EQ(session.traced("device_close"), 1);
}

TEST_P(LibdcSession, ProgressPercentages) {
    struct Case {
        const char* events;
        int progress;
        bool noMaximum;
    };
    // Progress is the current value times 100 over the maximum, truncated: 512 of 2048 is 25, 1 of
    // 3 is 33, 2 of 3 is 66. A zero maximum warns and keeps the earlier value. A count past its
    // maximum stops at 100.
    const Case cases[] = {
        {"event progress 512 2048\n", 25, false},
        {"event progress 1 3\n", 33, false},
        {"event progress 2 3\n", 66, false},
        {"event progress 2 3\nevent progress 7 0\n", 66, true},  // no maximum: left as it was
        {"event progress 0 0\n", 0, true},
        {"event progress 4294967295 1\n", 100, false},  // a device counting past its maximum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        Session session(GetParam(), std::string("descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n") + c.events);
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        std::string document;
        computer.get_all_dives(document);
        EXPECT_EQ(computer.get_status().progress, c.progress);
        EXPECT_EQ(standin::logHas("WARNING  - ComputerLibdc @ ") &&
                      standin::logHas("Event: progress negative or zero !"),
                  c.noMaximum);
    }
}

TEST_P(LibdcSession, EventsOutsideTheMaskAreReportedNotTrusted) {
    // Kind 64 is logged as unsupported and kind 2 as arriving without data; neither ends the
    // download.
    Session session(GetParam(), "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\nevent raw 64\nevent raw 2\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    std::string document;
    EXPECT_EQ(computer.get_all_dives(document), 0);
    EXPECT_TRUE(standin::logHas("unsupported kind of event received '64'"));
    EXPECT_TRUE(standin::logHas("Event of type '2' without its data"));
}

TEST_P(LibdcSession, DumpIsUpperCaseHex) {
    Session session(GetParam(),
                    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\nmemory 007FFFA5\n"
                    "event progress 1 4\ndive 01 01\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    // _dump replaces the stale text with the memory in upper-case hex. 1 of 4 gives progress 25,
    // no dive enumeration is traced, and the buffer is made and freed once.
    std::string memory = "stale";
    EXPECT_EQ(computer._dump(memory), 0);
    EXPECT_EQ(memory, "007FFFA5");
    EXPECT_EQ(computer.get_status(), ComputerStatus(-1, -1, 2, 25));
    EXPECT_EQ(session.traced("buffer_new"), 1);
    EXPECT_EQ(session.traced("buffer_free"), 1);
    EXPECT_EQ(session.traced("device_close"), 1);
    EXPECT_EQ(session.traced("foreach"), 0);
}

TEST_P(LibdcSession, DumpFailure) {
    // A failed dump still frees the buffer and closes the device. Its text carries no status code.
    Session session(GetParam(),
                    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\nmemory 00\nstatus dc_device_dump -6\n");
    ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
    std::string memory;
    try {
        computer._dump(memory);
        ADD_FAILURE() << "no failure";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Error downloading the memory dump");
    }
    EXPECT_EQ(computer.get_status().state, 2);
    EXPECT_EQ(session.traced("buffer_free"), 1);
    EXPECT_EQ(session.traced("device_close"), 1);
    EXPECT_TRUE(standin::logHas("Caught Exception in _dump"));
}

// Which descriptor a driver code selects: "vendor product" or "product", letter
// case ignored, the library's order breaking ties.
TEST_P(LibdcSession, DescriptorSearch) {
    // Descriptors 2 and 3 are both "Suunto Vyper"; the first match wins, so only two are taken.
    // "LDC vyper" matches by product alone and so opens "Other Vyper", which comes first.
    const std::string descriptors =
        "descriptor \"Other\" \"Vyper\" 0x10002 1\n"
        "descriptor \"Suunto\" \"Vyper\" 0x10002 2\n"
        "descriptor \"Suunto\" \"Vyper\" 0x10002 3\n"
        "descriptor \"Mares\" \"Puck Pro\" 0x50001 4\n"
        "descriptor \"Suunto\" \"D9\" 0x10004 5\n";
    struct Case {
        const char* driver;
        const char* opened;  // vendor and product of the device opened, nullptr: no match
        int looked;          // descriptors taken from the library
    };
    const Case cases[] = {
        {"LDC Suunto Vyper", "Suunto Vyper", 2},
        {"LDC sUUNTO vYPER", "Suunto Vyper", 2},
        {"LDC vyper", "Other Vyper", 1},
        {"LDC Mares Puck Pro", "Mares Puck Pro", 4},
        {"LDC puck pro", "Mares Puck Pro", 4},
        {"LDC Suunto D9", "Suunto D9", 5},
        {"LDC Suunto  Vyper", nullptr, 5},
        {"LDC SuuntoVyper", nullptr, 5},
        {"LDC Suunto", nullptr, 5},
        {"LDC ", nullptr, 5},
        {"LDC Other Vyper ", nullptr, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        Session session(GetParam(), descriptors);
        if (!c.opened) {
            // With no match, every descriptor is given back and no context is traced.
            EXPECT_EQ(constructionFailure(c.driver), "No matching device found.");
            EXPECT_EQ(session.traced("descriptor_get"), c.looked);
            EXPECT_EQ(session.traced("descriptor_free"), c.looked);  // every one given back
            EXPECT_EQ(session.traced("context_new"), 0);
            continue;
        }
        ComputerLibdc computer(c.driver, "/dev/ttyFAKE0");
        EXPECT_EQ(session.traced("descriptor_get"), c.looked);
        // The matching descriptor stays with the computer; each earlier one is freed.
        EXPECT_EQ(session.traced("descriptor_free"), c.looked - 1);  // all but the one kept
        std::string memory;
        computer._dump(memory);
        EXPECT_TRUE(standin::logHas(std::string("Opening the device (") + c.opened + ", /dev/ttyFAKE0)."));
    }
}

TEST_P(LibdcSession, ConstructionFailuresReleaseEverything) {
    struct Case {
        const char* driver;
        const char* statusLine;
        const char* failure;
        const char* logLine;
    };
    // The driver must begin with upper-case "LDC " followed by a name. Iterator and context
    // failures carry errmsg's text. Every row logs an ERROR, leaves the library unmapped, balances
    // descriptors and iterators, and traces no context.
    const Case cases[] = {
        {"LDC", "", "You are not asking for a LDC device", nullptr},
        {"SUUNTO", "", "You are not asking for a LDC device", nullptr},
        {"ldc Suunto Vyper", "", "You are not asking for a LDC device", nullptr},
        {"LDC Suunto Vyper", "status dc_descriptor_iterator -3", "Error searching for device : Out of memory",
         "Error creating the device descriptor iterator."},
        {"LDC Suunto Vyper", "status dc_iterator_next -6 1",
         "Error searching for device : Input/output error", "Error iterating the device descriptors."},
        {"LDC Suunto Vyper", "status dc_context_new -3", "Error allocating context : Out of memory", nullptr},
        {"LDC Nothing", "", "No matching device found.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        Session session(GetParam(),
                        std::string("descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n") + c.statusLine + "\n");
        EXPECT_EQ(constructionFailure(c.driver), c.failure);
        EXPECT_TRUE(standin::logHas(std::string("ERROR    - ComputerLibdc @ ")));
        if (c.logLine) {
            EXPECT_TRUE(standin::logHas(c.logLine));
        }
        EXPECT_FALSE(standin::isMapped(standin::library(GetParam())));
        EXPECT_EQ(session.traced("descriptor_get"), session.traced("descriptor_free"));
        EXPECT_EQ(session.traced("iterator_new"), session.traced("iterator_free"));
        EXPECT_EQ(session.traced("context_new"), 0);
    }
}

// Destroying the computer frees the descriptor and then the context, as the last two trace lines,
// and unmaps the library.
TEST_P(LibdcSession, DestructorFreesDescriptorContextAndLibrary) {
    Session session(GetParam(), "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n");
    {
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        EXPECT_TRUE(standin::isMapped(standin::library(GetParam())));
        EXPECT_TRUE(standin::logHas("Using type LDC Suunto Vyper on /dev/ttyFAKE0"));
    }
    EXPECT_FALSE(standin::isMapped(standin::library(GetParam())));
    const auto trace = session.trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2], "descriptor_free Vyper");
    EXPECT_EQ(trace.back(), "context_free");
}

// The library's own log level follows the agent's.
TEST_P(LibdcSession, LibraryLogLevel) {
    // Agent levels map to library levels: DEBUG 4, INFO 3, WARNING 2, ERROR and CRITICAL 1, and
    // VERBOSE 2.
    const std::pair<const char*, int> cases[] = {{"DEBUG", 4}, {"INFO", 3},     {"WARNING", 2},
                                                 {"ERROR", 1}, {"CRITICAL", 1}, {"VERBOSE", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Session session(GetParam(),
                        "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A\n"
                        "log error \"first %s\"\nlog debug \"second\"\n");
        Logger::setLogLevel(c.first);
        ComputerLibdc computer("LDC Suunto Vyper", "/dev/ttyFAKE0");
        EXPECT_EQ(session.traced("loglevel " + std::to_string(c.second)), 1);
        std::string memory;
        computer._dump(memory);
        // At DEBUG and VERBOSE the error message reaches the log under "LDC", its "%s" untouched.
        // The debug message appears only at level 4.
        if (c.second == 4 || std::string(c.first) == "VERBOSE") {
            // Every library message is written as "LDC", whatever its severity.
            EXPECT_EQ(
                standin::logHas("LDC      - standin.c @ ") && standin::logHas("In device_new: first %s"),
                true);
            EXPECT_EQ(standin::logHas("In device_new: second"), c.second == 4);
        }
    }
}

// The name function turns "0.6" into "v06", since parameter names may not contain a dot.
INSTANTIATE_TEST_SUITE_P(Generations, LibdcSession, ::testing::Values("0.6", "0.8", "0.9"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = "v" + info.param;
                             name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                             return name;
                         });

}  // namespace
