#pragma once
// What every top-level window of the agent shares: the application's name and
// icon (a taskbar or window switcher may be the diver's only way back to a
// window), and a place inside the screen's work area.

#include <wx/iconbndl.h>
#include <wx/string.h>

class wxColour;
class wxGauge;
class wxTopLevelWindow;

// The application's icon at the sizes desktops ask for, made once.
const wxIconBundle& appIcons();
// Gives the window the application's icon, and `title` when it is not empty.
void dressWindow(wxTopLevelWindow* window, const wxString& title = wxString());
// Makes the application's icon the one of every window the toolkit makes
// without one of its own (message boxes among them). Once, at start.
void useAppIconEverywhere();
// Fits the window to its sizer's content, then moves it as little as needed
// to keep it inside the work area of the monitor it is on.
void fitOnScreen(wxTopLevelWindow* window);
// Moves the window as little as needed to keep it inside that work area.
void keepOnScreen(wxTopLevelWindow* window);
// Draws the gauge's bar in `fill` on a trough of `trough` edged with `edge`,
// whatever the desktop's theme: on a window of fixed colours a dark theme's
// bar would hardly stand out.
void paintGauge(wxGauge* gauge, const wxColour& fill, const wxColour& trough, const wxColour& edge);
