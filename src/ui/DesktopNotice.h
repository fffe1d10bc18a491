#pragma once

#include <string>

// Tells the diver something on the desktop, through the desktop's own
// notification server (org.freedesktop.Notifications on the session bus),
// with the agent's icon. The notice always goes to the log as well; without a
// notification server the log is all it reaches. Never waits for the server.
// With `openAddress`, a server that shows actions offers "Open", which opens
// that web address in the browser.
void showDesktopNotice(const std::string& title, const std::string& text,
                       const std::string& openAddress = "");
