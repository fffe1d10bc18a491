/*
 * Reads another process's windows from the X server, each public function opening its own Xlib
 * connection and closing it before returning, with an empty or zero result when no display opens.
 * viewableWindows walks the whole window tree from the root and keeps each viewable window whose
 * _NET_WM_PID equals the pid. windowLooksOf and viewableWindowsOf then keep only direct children
 * of the root. windowLooksOf also reads each kept window's title and icon widths. closeWindowsOf
 * sends WM_DELETE_WINDOW to every window found, top-level or not.
 */
#include "ui_app/XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace app_test {

namespace {

// The windows on screen that the process owns (_NET_WM_PID).
std::vector<Window> viewableWindows(Display* display, pid_t pid) {
    // With only_if_exists set, an atom no client has interned yet comes back as None, and the loop
    // never runs, so the result is empty.
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    std::vector<Window> found;
    std::vector<Window> pending{DefaultRootWindow(display)};
    while (pidAtom != None && !pending.empty()) {
        const Window window = pending.back();
        pending.pop_back();
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        // Children are queued before the property is read, so descendants are still visited when
        // this window is not owned or its property read fails.
        if (XQueryTree(display, window, &root, &parent, &children, &count)) {
            pending.insert(pending.end(), children, children + count);
            if (children) XFree(children);
        }
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) != Success)
            continue;
        // Xlib hands back format-32 data as an array of C longs, so one unsigned long holds the
        // pid.
        const bool owned = data && format == 32 && items == 1 &&
                           *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
        if (data) XFree(data);
        XWindowAttributes attributes;
        if (owned && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            found.push_back(window);
    }
    return found;
}

std::string textProperty(Display* display, Window window, const char* name, Atom type) {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) return std::string();
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts 32-bit units, so up to 16 KiB of text is read; a property of another
    // format leaves the text empty.
    if (XGetWindowProperty(display, window, atom, 0, 4096, False, type, &actual, &format, &items, &after,
                           &data) == Success &&
        data && format == 8)
        text.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    return text;
}

std::vector<int> iconWidths(Display* display, Window window) {
    std::vector<int> widths;
    const Atom atom = XInternAtom(display, "_NET_WM_ICON", True);
    if (atom == None) return widths;
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A window with a 16x16 and a 48x48 picture has items = 2+256 + 2+2304 = 2564, giving widths
    // {16, 48}.
    if (XGetWindowProperty(display, window, atom, 0, 1L << 20, False, XA_CARDINAL, &actual, &format, &items,
                           &after, &data) == Success &&
        data && format == 32) {
        // Width, height, then width times height pixels, one after the other.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i + 2 <= items;) {
            const unsigned long width = values[i], height = values[i + 1];
            // A zero size or an entry running past the data stops the walk, keeping the widths
            // already read.
            if (width == 0 || height == 0 || i + 2 + width * height > items) break;
            widths.push_back(static_cast<int>(width));
            i += 2 + width * height;
        }
    }
    if (data) XFree(data);
    return widths;
}

bool topLevel(Display* display, Window window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    // A window embedded in another window, such as a tray icon in its host, has a non-root parent
    // and fails this.
    return parent == root;
}

}  // namespace

std::vector<WindowLook> windowLooksOf(pid_t pid) {
    std::vector<WindowLook> looks;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return looks;
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (const Window window : viewableWindows(display, pid)) {
        if (!topLevel(display, window)) continue;
        WindowLook look;
        look.title = textProperty(display, window, "_NET_WM_NAME", utf8);
        // The fallback accepts any type, but textProperty still keeps only format-8 data.
        if (look.title.empty()) look.title = textProperty(display, window, "WM_NAME", AnyPropertyType);
        look.icons = iconWidths(display, window);
        looks.push_back(look);
    }
    XCloseDisplay(display);
    return looks;
}

int viewableWindowsOf(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    // Top-level windows only: a tray icon lives inside the tray host's window.
    int count = 0;
    for (const Window window : viewableWindows(display, pid)) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        // The same direct-child-of-root test as topLevel; a window whose tree query fails is not
        // counted.
        if (!XQueryTree(display, window, &root, &parent, &children, &n)) continue;
        if (children) XFree(children);
        if (parent == root) ++count;
    }
    XCloseDisplay(display);
    return count;
}

int closeWindowsOf(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    int asked = 0;
    for (const Window window : viewableWindows(display, pid)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask and no propagation, the message goes to the client that created
        // the window.
        XSendEvent(display, window, False, NoEventMask, &event);
        ++asked;
    }
    // Waits until the server has processed every send before the connection closes.
    XSync(display, False);
    XCloseDisplay(display);
    return asked;
}

}  // namespace app_test
