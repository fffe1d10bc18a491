#pragma once
// Windows of other processes on the test display, through Xlib.

#include <sys/types.h>

#include <string>
#include <vector>

namespace app_test {

// Asks every window on screen that the process owns (_NET_WM_PID) to close,
// as a window manager's close button does; the number asked.
int closeWindowsOf(pid_t pid);
// How many top-level windows the process has on screen.
int viewableWindowsOf(pid_t pid);

// A top-level window as a taskbar or window switcher sees it.
struct WindowLook {
    std::string title;       // _NET_WM_NAME (UTF-8), else WM_NAME
    std::vector<int> icons;  // the widths of the pictures in _NET_WM_ICON
};
// The process's top-level windows on screen.
std::vector<WindowLook> windowLooksOf(pid_t pid);

}  // namespace app_test
