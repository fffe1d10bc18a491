// The compiled-in pictures: the generator's output is the committed source, each
// array is a PNG of the listed size and kind, and each converter hands out one
// shared bitmap.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "ui/sorvane_agent_images.h"
#include "ui_support/UiTest.h"
#include "support/TestPaths.h"

namespace {

using namespace ui_test;

// One compiled-in picture: its bytes and length, the function that turns it into a bitmap, and the
// header values its PNG must carry.
struct Picture {
    const char* name;
    const unsigned char* png;
    std::size_t size;
    wxBitmap* (*convert)();
    unsigned width;
    unsigned height;
    int colourType;  // PNG: 6 RGBA, 4 grey with alpha
};

// Every picture in the images header that should be checked needs a row here with its expected
// width, height and colour type.
const Picture kPictures[] = {
    {"FBloginbutton_png", FBloginbutton_png, FBloginbutton_png_size, FBloginbutton_png_to_wx_bitmap, 145, 32,
     6},
    {"full_sorvane_grey_png", full_sorvane_grey_png, full_sorvane_grey_png_size,
     full_sorvane_grey_png_to_wx_bitmap, 200, 26, 6},
    {"icon_about_png", icon_about_png, icon_about_png_size, icon_about_png_to_wx_bitmap, 128, 128, 6},
    {"icon_bw_png", icon_bw_png, icon_bw_png_size, icon_bw_png_to_wx_bitmap, 128, 128, 4},
};

// Reads four bytes as an unsigned big-endian integer, the byte order PNG uses for IHDR width and
// height; bytes 00 00 00 91 give 145.
unsigned bigEndian(const unsigned char* p) {
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
}

class Images : public UiTest {};

// Runs the generator in check mode through a shell with stderr merged into stdout, so any
// complaint shows in the failure message; it passes only with exit status 0 and exactly "up to
// date\n".
TEST_F(Images, GeneratedSourceIsUpToDate) {
    const std::string command =
        std::string("python3 '") + SORVANE_SOURCE_DIR + "/scripts/gen_ui_images.py' --check 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose returns a wait status, hence WIFEXITED and WEXITSTATUS; a script ended by a signal
    // fails the first check.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "up to date\n");
}

TEST_F(Images, EachArrayIsAPngOfItsSizeAndKind) {
    for (const Picture& p : kPictures) {
        SCOPED_TRACE(p.name);
        // More than 33 bytes: the 8-byte signature plus the 25-byte IHDR chunk (length, type, 13
        // data bytes, CRC), which covers every header offset read below.
        ASSERT_GT(p.size, 33u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.png), 8), "\x89PNG\r\n\x1a\n");
        // Bytes 8 to 11 hold the first chunk's length, so its type sits at offset 12 and its data
        // from offset 16.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.png) + 12, 4), "IHDR");
        EXPECT_EQ(bigEndian(p.png + 16), p.width);
        EXPECT_EQ(bigEndian(p.png + 20), p.height);
        EXPECT_EQ(p.png[24], 8);  // bits per channel
        EXPECT_EQ(p.png[25], p.colourType);

        wxBitmap* bitmap = p.convert();
        ASSERT_NE(bitmap, nullptr);
        ASSERT_TRUE(bitmap->IsOk());
        EXPECT_EQ(bitmap->GetSize(), wxSize(int(p.width), int(p.height)));
        const wxImage image = bitmap->ConvertToImage();
        EXPECT_TRUE(image.HasAlpha());
        // Round pictures: the corners are see-through, the middle is not.
        if (p.width == p.height) {
            EXPECT_EQ(image.GetAlpha(0, 0), 0);
            EXPECT_EQ(image.GetAlpha(p.width / 2, p.height / 2), 255);
        }
    }
}

// Two calls must give the same pointer, so every caller shares one bitmap instead of each
// receiving its own.
TEST_F(Images, ConvertersHandOutOneSharedBitmap) {
    for (const Picture& p : kPictures) {
        wxBitmap* first = p.convert();
        EXPECT_EQ(p.convert(), first) << p.name;
    }
}

TEST_F(Images, ColoursOfTheirRoles) {
    const wxImage button = FBloginbutton_png_to_wx_bitmap()->ConvertToImage();
    // Blue behind the caption: far more blue than red.
    const int x = 100, y = 4;
    EXPECT_GT(button.GetBlue(x, y), button.GetRed(x, y) + 60);
    const wxImage logo = full_sorvane_grey_png_to_wx_bitmap()->ConvertToImage();
    // Every pixel that shows at all must have equal red, green and blue; fully transparent pixels
    // are skipped, and ASSERT stops at the first bad pixel rather than reporting each one.
    for (int i = 0; i < logo.GetWidth(); ++i)
        for (int j = 0; j < logo.GetHeight(); ++j)
            if (logo.GetAlpha(i, j) > 0) {
                ASSERT_EQ(logo.GetRed(i, j), logo.GetGreen(i, j));
                ASSERT_EQ(logo.GetGreen(i, j), logo.GetBlue(i, j));
            }
    const wxImage colour = icon_about_png_to_wx_bitmap()->ConvertToImage();
    // Yellow ground near the rim.
    EXPECT_GT(colour.GetRed(64, 118), 200);
    EXPECT_GT(colour.GetGreen(64, 118), 150);
    EXPECT_LT(colour.GetBlue(64, 118), 80);
}

}  // namespace
