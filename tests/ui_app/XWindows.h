#pragma once
// Windows of other processes on the test display, through Xlib.

#include <sys/types.h>

namespace app_test {

// Asks every window on screen that the process owns (_NET_WM_PID) to close,
// as a window manager's close button does; the number asked.
int closeWindowsOf(pid_t pid);
// How many top-level windows the process has on screen.
int viewableWindowsOf(pid_t pid);

}  // namespace app_test
