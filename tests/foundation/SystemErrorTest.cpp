// The platform's words for its error numbers: the system's own texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/SystemError.h"

namespace {

// Each error number must give the system's own text, and describeError joins the context and that
// text with ": ".
TEST(SystemError, ErrorNumbersInTheSystemsWords) {
    struct Case {
        int error;
        const char* text;
    };
    // The last case uses a number with no assigned meaning and expects "Unknown error" followed by
    // that number.
    const Case cases[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EPERM, "Operation not permitted"},
        {EBUSY, "Device or resource busy"},
        {ENOTTY, "Inappropriate ioctl for device"},
        {EIO, "Input/output error"},
        {EINVAL, "Invalid argument"},
        {ENXIO, "No such device or address"},
        {ENODEV, "No such device"},
        {99999, "Unknown error 99999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::errorText(c.error), c.text) << c.error;
        EXPECT_EQ(platform::describeError("Cannot open /dev/ttyUSB9", c.error),
                  std::string("Cannot open /dev/ttyUSB9: ") + c.text);
    }
}

}  // namespace
