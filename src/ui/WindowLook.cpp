#include "ui/WindowLook.h"

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <vector>

#ifdef __WXGTK__
#include <dlfcn.h>
#include <glib-object.h>
#include <glib.h>
#endif

#include "ui/sorvane_agent_images.h"

namespace {

// The sizes taskbars, window switchers and title bars pick from.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128};

#ifdef __WXGTK__
// GTK is loaded with the toolkit; its headers are not installed, only its
// run-time library, so the few calls the toolkit lacks are looked up.
template <typename Function>
Function gtkFunction(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}
#endif

}  // namespace

const wxIconBundle& appIcons() {
    static const wxIconBundle bundle = [] {
        wxIconBundle icons;
        wxMemoryInputStream stream(icon_about_png, icon_about_png_size);
        const wxImage picture(stream, wxBITMAP_TYPE_PNG);
        if (!picture.IsOk()) return icons;
        for (const int size : kIconSizes) {
            wxIcon icon;
            icon.CopyFromBitmap(wxBitmap(picture.Scale(size, size, wxIMAGE_QUALITY_HIGH)));
            if (icon.IsOk()) icons.AddIcon(icon);
        }
        return icons;
    }();
    return bundle;
}

void dressWindow(wxTopLevelWindow* window, const wxString& title) {
    if (!window) return;
    if (!title.empty()) window->SetTitle(title);
    if (!appIcons().IsEmpty()) window->SetIcons(appIcons());
}

void useAppIconEverywhere() {
#ifdef __WXGTK__
    // The toolkit's message boxes are GTK's own dialogs, which take GTK's
    // default icon; wx has no call for it.
    const auto setDefault = gtkFunction<void (*)(GList*)>("gtk_window_set_default_icon_list");
    if (!setDefault) return;
    // GTK takes its own references to the pictures while the bitmaps live.
    std::vector<wxBitmap> bitmaps;
    for (const int size : kIconSizes) {
        const wxIcon icon = appIcons().GetIcon(wxSize(size, size), wxIconBundle::FALLBACK_NONE);
        if (!icon.IsOk()) continue;
        bitmaps.emplace_back();
        bitmaps.back().CopyFromIcon(icon);
    }
    GList* list = nullptr;
    for (const wxBitmap& bitmap : bitmaps)
        if (GdkPixbuf* pixbuf = bitmap.GetPixbuf()) list = g_list_append(list, pixbuf);
    if (list) setDefault(list);
    g_list_free(list);
#endif
}

void keepOnScreen(wxTopLevelWindow* window) {
    if (!window) return;
    const int index = wxDisplay::GetFromWindow(window);
    const wxDisplay display(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index));
    const wxRect area = display.GetClientArea();
    const wxRect rect = window->GetRect();
    if (area.IsEmpty()) return;
    // The right and bottom edges first; a window larger than the area keeps
    // its top left corner (title bar and close box) inside.
    int x = std::min(rect.x, area.GetRight() + 1 - rect.width);
    int y = std::min(rect.y, area.GetBottom() + 1 - rect.height);
    x = std::max(x, area.x);
    y = std::max(y, area.y);
    if (x != rect.x || y != rect.y) window->Move(x, y);
}

void fitOnScreen(wxTopLevelWindow* window) {
    if (!window) return;
    if (wxSizer* sizer = window->GetSizer()) sizer->Fit(window);
    keepOnScreen(window);
}

void paintGauge(wxGauge* gauge, const wxColour& fill, const wxColour& trough, const wxColour& edge) {
    if (!gauge) return;
#ifdef __WXGTK__
    const auto newProvider = gtkFunction<void* (*)()>("gtk_css_provider_new");
    const auto loadData =
        gtkFunction<int (*)(void*, const char*, long, GError**)>("gtk_css_provider_load_from_data");
    const auto contextOf = gtkFunction<void* (*)(void*)>("gtk_widget_get_style_context");
    const auto addProvider = gtkFunction<void (*)(void*, void*, unsigned)>("gtk_style_context_add_provider");
    if (!newProvider || !loadData || !contextOf || !addProvider || !gauge->GetHandle()) return;
    const wxString css = wxString::Format(
        "progressbar trough, trough { background-color: %s; background-image: none; border: 1px solid %s; "
        "min-height: 8px; }\n"
        "progressbar progress, progress { background-color: %s; background-image: none; "
        "border: 1px solid %s; min-height: 8px; }\n",
        trough.GetAsString(wxC2S_HTML_SYNTAX), edge.GetAsString(wxC2S_HTML_SYNTAX),
        fill.GetAsString(wxC2S_HTML_SYNTAX), fill.GetAsString(wxC2S_HTML_SYNTAX));
    void* provider = newProvider();
    if (!provider) return;
    const wxScopedCharBuffer text = css.utf8_str();
    if (loadData(provider, text.data(), static_cast<long>(text.length()), nullptr)) {
        constexpr unsigned kApplicationPriority = 600;  // GTK_STYLE_PROVIDER_PRIORITY_APPLICATION
        addProvider(contextOf(gauge->GetHandle()), provider, kApplicationPriority);
    }
    g_object_unref(provider);
#else
    (void)fill;
    (void)trough;
    (void)edge;
#endif
}
