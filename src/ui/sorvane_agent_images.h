#pragma once
// The dialogs' pictures, compiled in as PNG files (sorvane_agent_images.cpp,
// written by scripts/gen_ui_images.py). Each converter builds its bitmap on the
// first call and returns that same bitmap ever after; callers never free it.

#include <wx/bitmap.h>

#include <cstddef>

extern const unsigned char FBloginbutton_png[];  // 145 x 32, the Facebook sign-in button
extern const std::size_t FBloginbutton_png_size;
extern const unsigned char full_sorvane_grey_png[];  // 200 x 26, the service's logo in grey
extern const std::size_t full_sorvane_grey_png_size;
extern const unsigned char icon_about_png[];  // 128 x 128, the agent's icon in colour
extern const std::size_t icon_about_png_size;
extern const unsigned char icon_bw_png[];  // 128 x 128, the agent's icon in black and white
extern const std::size_t icon_bw_png_size;

// The tray icon, drawn for each size a tray asks for (16 to 128 px square),
// smallest first: a clear shape at a panel's size, not a shrunk picture.
struct TrayIconPicture {
    int size;
    const unsigned char* png;
    std::size_t pngSize;
};
extern const TrayIconPicture tray_icon_pngs[];
extern const std::size_t tray_icon_pngs_count;

wxBitmap* FBloginbutton_png_to_wx_bitmap();
wxBitmap* full_sorvane_grey_png_to_wx_bitmap();
wxBitmap* icon_about_png_to_wx_bitmap();
wxBitmap* icon_bw_png_to_wx_bitmap();
