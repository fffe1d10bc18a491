// Every text of every window is readable on what it is drawn on, under a light
// and a dark desktop theme: the WCAG contrast ratio of its colour to its
// background is at least 4.5.
//
// The theme is fixed when GTK starts, so each theme's check runs in a child
// process of this program, started with GTK_THEME set; the child runs only the
// probe below, registered in that child alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "ui/AboutDialog.h"
#include "ui/FacebookAuthDialog.h"
#include "ui/LogDialog.h"
#include "ui_support/UiTest.h"
#include "ui_windows/WindowProbes.h"

namespace {

using namespace ui_test;

const double kMinimumRatio = 4.5;
// The parts of a control (a gauge's bar, its trough's edge): WCAG's 1.4.11.
const double kMinimumPartRatio = 3.0;
const char kProbeVariable[] = "SORVANE_CONTRAST_PROBE";

double linear(unsigned char channel) {
    const double c = channel / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const wxColour& c) {
    return 0.2126 * linear(c.Red()) + 0.7152 * linear(c.Green()) + 0.0722 * linear(c.Blue());
}

double contrastRatio(const wxColour& a, const wxColour& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(ContrastRatio, FollowsTheWcagFormula) {
    const struct {
        wxColour a, b;
        double ratio;
    } cases[] = {
        {*wxBLACK, *wxWHITE, 21.0},
        {*wxWHITE, *wxBLACK, 21.0},                                 // either order
        {wxColour(119, 119, 119), *wxWHITE, 4.478},                 // the classic grey just below 4.5
        {wxColour(118, 118, 118), *wxWHITE, 4.542},                 // and the one just above
        {wxColour(8, 8, 8), *wxBLACK, 1.049},                       // in the straight part of the curve
        {wxColour(238, 238, 236), wxColour(251, 221, 161), 1.133},  // a dark theme's text on the panel
        {wxColour(251, 221, 161), wxColour(251, 221, 161), 1.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(contrastRatio(c.a, c.b), c.ratio, 0.005)
            << c.a.GetAsString(wxC2S_HTML_SYNTAX).utf8_string() << " on "
            << c.b.GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
}

// ---- the probe, in the child ----

std::string html(const wxColour& c) {
    return c.GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
}

// The background a control's text is drawn on. A control given a colour of
// its own paints it. Buttons, fields and choices otherwise paint the theme's
// colour for their kind (their class's default; wx reports the parent's for
// them). Labels, check boxes and links paint nothing: they are drawn on the
// nearest ancestor given a colour, or on the window's theme colour.
wxColour backgroundOf(wxWindow* control, const wxColour& themeOwn = wxNullColour) {
    if (control->UseBackgroundColour()) return control->GetBackgroundColour();
    if (themeOwn.IsOk()) return themeOwn;
    for (wxWindow* w = control->GetParent(); w; w = w->GetParent())
        if (w->UseBackgroundColour() || w->IsTopLevel()) return w->GetBackgroundColour();
    return control->GetBackgroundColour();
}

struct Reading {
    std::string control;  // class and text
    wxColour text, background;
};

std::string nameOf(wxWindow* w, const wxString& text) {
    wxString shown = text;
    shown.Replace("\n", " ");
    if (shown.length() > 40) shown = shown.Left(40) + "...";
    return (wxString(w->GetClassInfo()->GetClassName()) + " '" + shown + "'").utf8_string();
}

// The colours of every text under the window, shown or not.
void readTexts(wxWindow* window, std::vector<Reading>& readings) {
    for (wxWindow* w : window->GetChildren()) {
        if (auto* link = dynamic_cast<wxHyperlinkCtrlBase*>(w)) {
            // A link given a text colour draws every state in it, otherwise
            // each state in the theme's colour for it.
            const bool own = link->UseForegroundColour();
            const wxColour behind = backgroundOf(link);
            const std::string name = nameOf(w, link->GetLabel());
            readings.push_back(
                {name + " (link)", own ? link->GetForegroundColour() : link->GetNormalColour(), behind});
            readings.push_back(
                {name + " (visited)", own ? link->GetForegroundColour() : link->GetVisitedColour(), behind});
            continue;  // the link's own parts are the link
        }
        if (dynamic_cast<wxStaticText*>(w) || dynamic_cast<wxCheckBox*>(w)) {
            if (!w->GetLabel().empty())
                readings.push_back({nameOf(w, w->GetLabel()), w->GetForegroundColour(), backgroundOf(w)});
        } else if (dynamic_cast<wxButton*>(w)) {
            if (!w->GetLabel().empty())  // a picture button has no text
                readings.push_back({nameOf(w, w->GetLabel()), w->GetForegroundColour(),
                                    backgroundOf(w, wxButton::GetClassDefaultAttributes().colBg)});
        } else if (auto* field = dynamic_cast<wxTextCtrl*>(w)) {
            readings.push_back({nameOf(w, field->GetValue()), w->GetForegroundColour(),
                                backgroundOf(w, wxTextCtrl::GetClassDefaultAttributes().colBg)});
        } else if (auto* choice = dynamic_cast<wxChoice*>(w)) {
            readings.push_back({nameOf(w, choice->GetStringSelection()), w->GetForegroundColour(),
                                backgroundOf(w, wxChoice::GetClassDefaultAttributes().colBg)});
        }
        readTexts(w, readings);
    }
}


// A window on a fixed background must fix its texts' colour with it: the
// theme's text colour is made for the theme's background, not for ours.
void fixedBackgroundsWithoutTextColour(wxWindow* window, std::vector<std::string>& found) {
    for (wxWindow* w : window->GetChildren()) {
        const bool drawnOnParent = dynamic_cast<wxStaticText*>(w) || dynamic_cast<wxCheckBox*>(w) ||
                                   dynamic_cast<wxHyperlinkCtrlBase*>(w);
        if (drawnOnParent && !w->UseForegroundColour()) {
            for (wxWindow* p = w->GetParent(); p; p = p->GetParent()) {
                if (p->UseBackgroundColour()) {
                    found.push_back(nameOf(w, w->GetLabel()));
                    break;
                }
            }
        }
        fixedBackgroundsWithoutTextColour(w, found);
    }
}

struct WindowState {
    const char* name;
    std::function<wxTopLevelWindow*()> open;
    size_t texts;  // how many texts the window holds (a check of the walk itself)
    size_t gauges = 0;  // how many gauges it shows
};

// The gauges under the window that are shown.
void shownGauges(wxWindow* window, std::vector<wxGauge*>& found) {
    for (wxWindow* w : window->GetChildren()) {
        if (auto* gauge = dynamic_cast<wxGauge*>(w); gauge && gauge->IsShownOnScreen())
            found.push_back(gauge);
        shownGauges(w, found);
    }
}

// A gauge as the screen shows it, read back: its bar stands out from its
// trough, and the trough's edge from what the gauge is drawn on.
void checkGauge(const char* state, wxGauge* gauge) {
    const wxRect r = gauge->GetScreenRect();
    ASSERT_GT(r.width, 20);
    ASSERT_GT(r.height, 4);
    wxBitmap shot(r.width, r.height);
    {
        wxMemoryDC memory(shot);
        wxScreenDC screen;
        memory.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
    }
    const wxImage image = shot.ConvertToImage();
    const auto at = [&](int x, int y) {
        return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    };
    const wxColour behind = backgroundOf(gauge);
    // Down a column of the empty part: the background, the trough's edge,
    // then its inside; along that row, the bar near the start.
    const int filledX = r.width * gauge->GetValue() / gauge->GetRange() / 2;
    const int emptyX = r.width - (r.width - r.width * gauge->GetValue() / gauge->GetRange()) / 2;
    int y = 0;
    while (y < r.height && at(emptyX, y) == behind) ++y;
    ASSERT_LT(y, r.height) << "no trough drawn";
    const wxColour edge = at(emptyX, y);
    while (y < r.height && at(emptyX, y) == edge) ++y;
    ASSERT_LT(y, r.height) << "a trough without inside";
    const wxColour trough = at(emptyX, y), bar = at(filledX, y);
    const struct {
        const char* part;
        wxColour a, b;
    } parts[] = {{"bar on trough", bar, trough}, {"trough's edge on the panel", edge, behind}};
    for (const auto& p : parts) {
        const double ratio = contrastRatio(p.a, p.b);
        std::printf("%-36s %-58s %s on %s: %.2f\n", state, (std::string("wxGauge ") + p.part).c_str(),
                    html(p.a).c_str(), html(p.b).c_str(), ratio);
        EXPECT_GE(ratio, kMinimumPartRatio)
            << "the gauge's " << p.part << ": " << html(p.a) << " on " << html(p.b);
    }
}

windows_test::MainProbe* mainWindow() {
    return new windows_test::MainProbe;
}

windows_test::MainProbe* uploadPanel() {
    // The port list shown: every control of the panel is on screen.
    ProfileStore::current().write(profile_keys::kSelectPortManual, "1");
    auto* main = new windows_test::MainProbe;
    main->loadUploadDivesPanel();
    ProfileStore::current().write(profile_keys::kSelectPortManual, "0");
    return main;
}

windows_test::ProgressProbe* progress(bool finished) {
    auto* dialog = new windows_test::ProgressProbe;
    dialog->enableMonitoring();
    dialog->disableMonitoring();  // no job behind it: the states are set here
    if (finished) {
        // The longest outcome the dialog shows, with its one button.
        dialog->statusText->SetLabel(
            "Sorvane did not answer: it may have received your dives.\nThey were kept under \"Pending "
            "uploads\" in the tray menu.\nCheck your uploads on Sorvane before you send them again.\n");
        dialog->doneButton->SetLabel("Finalize on Pending uploads");
        dialog->doneButton->Show();
        dialog->actionButton->Hide();
        dialog->hideProgressGauge();
    } else {
        dialog->progressGauge->SetValue(45);
        dialog->percentText->SetLabel("45 %");
    }
    dialog->GetSizer()->Fit(dialog);
    return dialog;
}

const WindowState kStates[] = {
    // E-mail, password and their labels, Login; Logged in as, three labels and
    // choices, Scan, the check box, the hint, Upload Dives; where to get libdivecomputer.
    {"main window, login panel", [] { return mainWindow(); }, 17},
    {"main window, upload and port panels", [] { return uploadPanel(); }, 17},
    // Status, percentage, Cancel, Finalize.
    {"progress dialog, downloading", [] { return progress(false); }, 4, 1},
    {"progress dialog, finished", [] { return progress(true); }, 4},
    // Title, text, link (new and visited), Ok.
    {"About dialog", [] { return new AboutDilog; }, 5},
    // Title, three labels with their fields, Send Log.
    {"ticket form", [] { return new LogDialog; }, 8},
    // The web page only: no text of the agent's own.
    {"Facebook dialog",
     [] {
         return new FacbookAuthDialog(nullptr, wxID_ANY, "Facebook Authorization", wxDefaultPosition,
                                      wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
     },
     0},
};

class ContrastProbe : public UiTest {
    void TestBody() override {
        for (const WindowState& state : kStates) {
            SCOPED_TRACE(state.name);
            wxTopLevelWindow* window = state.open();
            window->Show();
            EXPECT_TRUE(cameOnScreen(window));
            pumpFor(500ms);

            std::vector<Reading> readings;
            readTexts(window, readings);
            EXPECT_EQ(readings.size(), state.texts);
            for (const Reading& r : readings) {
                const double ratio = contrastRatio(r.text, r.background);
                std::printf("%-36s %-58s %s on %s: %.2f\n", state.name, r.control.c_str(),
                            html(r.text).c_str(), html(r.background).c_str(), ratio);
                EXPECT_GE(ratio, kMinimumRatio)
                    << r.control << ": " << html(r.text) << " on " << html(r.background);
            }
            std::vector<wxGauge*> gauges;
            shownGauges(window, gauges);
            EXPECT_EQ(gauges.size(), state.gauges);
            for (wxGauge* gauge : gauges) checkGauge(state.name, gauge);
            std::vector<std::string> unfixed;
            fixedBackgroundsWithoutTextColour(window, unfixed);
            for (const std::string& control : unfixed)
                ADD_FAILURE() << control << " keeps the theme's text colour on a fixed background";

            window->Destroy();
            pumpFor(50ms);
        }
    }
};

// Only in the child: ctest never lists it, and the parent never runs it.
const bool probeRegistered = [] {
    if (!getenv(kProbeVariable)) return false;
    ::testing::RegisterTest("ContrastProbe", "EveryWindowState", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new ContrastProbe; });
    return true;
}();

// ---- the themes, in the parent ----

struct Outcome {
    int status = -1;  // the child's exit status, -1 when it did not end by itself
    std::string output;
};

// This program again, with the theme, running only the probe.
Outcome runProbe(const std::string& theme, std::chrono::seconds limit) {
    Outcome outcome;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return outcome;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        setenv("GTK_THEME", theme.c_str(), 1);
        setenv(kProbeVariable, "1", 1);
        // The Facebook dialog loads its page from a closed local port, not from the network.
        setenv("SORVANE_FB_DIALOG_URL", "http://127.0.0.1:9/", 1);
        execl("/proc/self/exe", "ui_contrast_tests", "--gtest_filter=ContrastProbe.*",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            outcome.output += "\n(killed after " + std::to_string(limit.count()) + " s)";
            break;
        }
        pollfd p{pipeEnds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    return outcome;
}

struct Theme {
    const char* name;
    const char* gtkTheme;
};

void PrintTo(const Theme& theme, std::ostream* out) {
    *out << theme.gtkTheme;
}

class ThemeContrast : public ::testing::TestWithParam<Theme> {};

TEST_P(ThemeContrast, EveryTextIsReadableOnItsBackground) {
    if (getenv(kProbeVariable)) GTEST_SKIP() << "inside the probe";
    const Outcome outcome = runProbe(GetParam().gtkTheme, std::chrono::seconds(120));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    // The probe ran, over every window.
    EXPECT_NE(outcome.output.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeContrast,
                         ::testing::Values(Theme{"Light", "Adwaita"}, Theme{"Dark", "Adwaita:dark"}),
                         [](const ::testing::TestParamInfo<Theme>& info) { return info.param.name; });

}  // namespace
