// The main window against the development service, the stand-in
// libdivecomputer and fake device trees: sign-in, the choices of make, model
// and port, port detection and the start of real jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <wx/mstream.h>
#include <wx/webview.h>

#include <filesystem>
#include <thread>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "computers/ComputerFactory.h"
#include "foundation/Logger.h"
#include "ui/SorvaneAgentApp.h"
#include "ui_windows/WindowsHarness.h"

namespace windows_test {
namespace {

using job_harness::DevService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace profile_keys;

// The text the diver sees in the box when detection finds no port. The log keeps its own wording
// of the same message, so the box and the log are checked against separate strings, each matched
// exactly.
const char kNoPortDetected[] =
    "Unable to detect port automatically.\nPlease select it manually and try again.";
const char kNoPortDetectedLog[] =
    "Unable to detect port autmaticaly.\nPlease, select it manualy and try again.";
// Shown in a box and also logged as a whole line when a sign-in is tried while an upload runs.
// Both sign-in paths, e-mail and Facebook, are expected to give this same text.
const char kRefusedDuringJob[] =
    "Login errors:  The command is disabled while uploading dives is in progress";
const char kNotSignedIn[] = "User is not logged in or login is expired.\nPlease, try to login.";

// Compares whole log lines for equality, not substrings. A line with anything added before or
// after does not count; use Logger::toString with HasSubstr for partial matches.
bool logHas(const std::string& line) {
    for (const std::string& l : Logger::lines())
        if (l == line) return true;
    return false;
}

// The plain lines of the window, in the order they were logged.
std::vector<std::string> windowLines(const std::vector<std::string>& wanted) {
    // Walks the log once, in logged order, and keeps each line that equals one of `wanted`. A line
    // logged twice appears twice, so ElementsAre also proves each one was logged only once. For
    // example, a log of "Init Login panel", "x", "Load user info" with three wanted lines gives
    // two entries, and the expectation fails.
    std::vector<std::string> seen;
    for (const std::string& l : Logger::lines())
        for (const std::string& w : wanted)
            if (l == w) seen.push_back(l);
    return seen;
}

// Adds helpers over the harness's `main`, `progress`, `currentDialog` and modal recorder. They
// state the two end states a press of Upload Dives can leave: the job handed to the progress
// dialog, or nothing started.
class MainWindow : public WindowsTest {
protected:
    // Exactly one message box was shown, with this text and title.
    static void expectOnlyBox(const std::string& text, const std::string& title) {
        // ASSERT inside a void helper ends only this helper, not the calling test. When the count
        // is wrong, the test goes on to its next line.
        const auto boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message, text);
        EXPECT_EQ(boxes[0].title, title);
    }

    // The make goes through `choose`, which refills the model list, so the model index must be
    // looked up only after it. The model is set with SetSelection, which raises no wx event, so
    // only the selection itself changes.
    void chooseComputer(const std::string& make, const std::string& model) {
        const int m = indexOfLabel(main->selectMakeChoice, make);
        ASSERT_GE(m, 0) << make;
        choose(main->selectMakeChoice, m);
        const int n = indexOfLabel(main->selectModelChoice, model);
        ASSERT_GE(n, 0) << model;
        main->selectModelChoice->SetSelection(n);
    }

    // The id stored with the selected item, such as a device path or a "ble:" address, rather than
    // its label.
    std::string selectedPortId() const {
        return idOf(main->selectPortChoice, main->selectPortChoice->GetSelection());
    }

    // The window gave the screen to the progress dialog, which follows the
    // job. Runs the event loop until the dialog is on the display.
    void expectHandedOver() {
        // The job has started: the progress dialog is current and monitoring, sign-in is disabled,
        // and the main window is hidden. cameOnScreen is last because it runs the event loop until
        // the dialog is mapped.
        EXPECT_EQ(currentDialog, progress.get());
        EXPECT_FALSE(isLoginEnable);
        EXPECT_TRUE(progress->_monitoring);
        EXPECT_FALSE(onScreen(main.get()));
        EXPECT_TRUE(cameOnScreen(progress.get()));
    }

    // The window is still in front and nothing runs.
    void expectNoJob() {
        // The opposite of expectHandedOver: the main window is current and shown, sign-in is
        // allowed, and the agent reports no upload running.
        EXPECT_TRUE(cameOnScreen(main.get()));
        EXPECT_FALSE(onScreen(progress.get()));
        EXPECT_FALSE(progress->_monitoring);
        EXPECT_EQ(currentDialog, main.get());
        EXPECT_TRUE(isLoginEnable);
        EXPECT_FALSE(SorvaneAgent::instance().isUploadDivesRuning());
    }

    void expectSent() {
        // Waits with the harness's default limit; if the job has not ended, the rest of this
        // helper is skipped. The status must start with the success sentence, which proves the
        // upload ended without errors.
        ASSERT_TRUE(waitForTheJobToEnd());
        EXPECT_EQ(SorvaneAgent::instance().getErrors(), "");
        EXPECT_THAT(utf8(progress->statusText->GetLabel()),
                    StartsWith("Your dive computer data have been successfully sent to Sorvane."));
    }
};

// ---- sign-in ----

TEST_F(MainWindow, RestoredLoginOpensTheUploadPanel) {
    // A saved session before the windows open makes the window start at the upload panel instead
    // of the login panel.
    signIn();
    openWindows();
    EXPECT_FALSE(main->loginPanel->IsShown());
    EXPECT_TRUE(main->uploadDivesPanel->IsShown());
    EXPECT_EQ(utf8(main->loggedInAsText->GetLabel()), "Logged in as: ann");
    // The service's picture is 100 by 100, as large as its place.
    EXPECT_EQ(main->userPictureBitmap->GetBitmap().GetSize(), wxSize(100, 100));
    // Only these three lines are picked from the log, and they must come in this order, each
    // exactly once.
    EXPECT_THAT(windowLines({"Init Login panel", "User already logged in", "Load user info"}),
                ElementsAre("Init Login panel", "User already logged in", "Load user info"));
    EXPECT_THAT(modals().records(), IsEmpty());
}

TEST_F(MainWindow, WithoutSessionTheLoginPanelHasTheLastEmail) {
    // Written before openWindows because the login panel reads the last e-mail when it is built.
    ProfileStore::current().write(kLoginEmail, "diver@example.org");
    openWindows();
    EXPECT_TRUE(main->loginPanel->IsShown());
    EXPECT_FALSE(main->uploadDivesPanel->IsShown());
    EXPECT_EQ(utf8(main->emailText->GetValue()), "diver@example.org");
    EXPECT_EQ(utf8(main->passwordText->GetValue()), "");
    EXPECT_TRUE(main->FBconnectButton->IsShown());  // an application id is set for these tests
    EXPECT_FALSE(logHas("User already logged in"));
    // The window opens at least 500 by 450, large enough for the login panel.
    EXPECT_GE(main->GetSize().GetWidth(), 500);
    EXPECT_GE(main->GetSize().GetHeight(), 450);
    EXPECT_THAT(modals().records(), IsEmpty());
}

// The button and Enter in the password field sign in alike.
class EmailSignIn : public MainWindow, public ::testing::WithParamInterface<bool> {};

// The parameter picks the way to submit: true presses Enter in the password field, false clicks
// the button.
TEST_P(EmailSignIn, OpensTheUploadPanelAndKeepsTheAddress) {
    openWindows();
    // ChangeValue sets the text without sending a text event, as if the field had simply been
    // filled.
    main->emailText->ChangeValue(DevService::kEmail);
    main->passwordText->ChangeValue(DevService::kPassword);
    if (GetParam())
        pressEnter(main->passwordText);
    else
        click(main->loginButton);
    EXPECT_TRUE(main->uploadDivesPanel->IsShown());
    EXPECT_FALSE(main->loginPanel->IsShown());
    EXPECT_EQ(utf8(main->loggedInAsText->GetLabel()), "Logged in as: ann");
    // The address is saved only after a successful sign-in; the refused case below leaves this key
    // empty.
    EXPECT_EQ(profile(kLoginEmail), DevService::kEmail);
    EXPECT_THAT(windowLines({"Click on login button", "Success login", "Load user info"}),
                ElementsAre("Click on login button", "Success login", "Load user info"));
    EXPECT_THAT(modals().records(), IsEmpty());
}

// Names the two instances "Button" and "Enter" in gtest's output.
INSTANTIATE_TEST_SUITE_P(ButtonOrEnter, EmailSignIn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Enter" : "Button"; });

TEST_F(MainWindow, RefusedSignInShowsTheServicesMessage) {
    openWindows();
    main->emailText->ChangeValue(DevService::kEmail);
    main->passwordText->ChangeValue("not-the-password");
    // The service refuses the wrong password, and its reason is shown in the box as it is.
    click(main->loginButton);
    // The service's reason, as a diver's mistake and not an unexpected error.
    expectOnlyBox("Wrong e-mail address or password", "SorvaneAgent");
    ASSERT_EQ(modals().messageBoxes().size(), 1u);
    // Only the OK and centre bits are compared, so other style flags on the box do not matter.
    EXPECT_EQ(modals().messageBoxes()[0].style & (wxOK | wxCENTRE), wxOK | wxCENTRE);
    EXPECT_TRUE(main->loginPanel->IsShown());
    EXPECT_FALSE(main->uploadDivesPanel->IsShown());
    EXPECT_EQ(profile(kLoginEmail), "");
}

TEST_F(MainWindow, SignInDuringAJobIsRefused) {
    // A scenario under which the job started below is still running when the sign-in is tried.
    useScenario("wait_cancel\n");
    openWindows();
    // Started through the agent directly, not through the window, so only the agent's running job
    // can make the window refuse the sign-in.
    SorvaneAgent::instance().startUploadDives("LDC Suunto Vyper", portName("ttyUSB0"));
    ASSERT_TRUE(SorvaneAgent::instance().isUploadDivesRuning());
    main->emailText->ChangeValue(DevService::kEmail);
    main->passwordText->ChangeValue(DevService::kPassword);
    click(main->loginButton);
    expectOnlyBox(kRefusedDuringJob, "SorvaneAgent");
    EXPECT_TRUE(logHas(kRefusedDuringJob));
    EXPECT_TRUE(main->loginPanel->IsShown());
    EXPECT_EQ(profile(kLoginEmail), "");
}

// The Facebook dialog in a real web view, on the service's stand-in for
// Facebook's OAuth page.
class FacebookSignIn : public MainWindow {
protected:
    // Searches the dialog's children by the name "wxWebView"; it returns null when none is found
    // or the found window is no web view.
    static wxWebView* webViewOf(wxWindow* dialog) {
        return dynamic_cast<wxWebView*>(wxWindow::FindWindowByName("wxWebView", dialog));
    }
    // Inside the modal run: the service's OAuth page, with its buttons, is
    // there. If not, the test fails with what the page says and the dialog closes.
    static bool waitForTheOAuthPage(wxDialog* shown) {
        // The page counts as ready only when three things hold: the URL is the OAuth path, the
        // view is no longer loading, and a script finds the Allow button. RunScript must succeed
        // and give back the text "true".
        wxWebView* view = webViewOf(shown);
        const bool there =
            view && pumpUntil([&] {
                wxString found;
                return view->GetCurrentURL().Contains("/dialog/oauth") && !view->IsBusy() &&
                       view->RunScript("document.querySelector('button[value=allow]') !== null", &found) &&
                       found == "true";
            });
        // Closing the dialog ends its modal run; without this, the click that opened it would
        // never return and the test would hang.
        if (!there) {
            wxString text;
            if (view) view->RunScript("document.body.innerText", &text);
            ADD_FAILURE() << "no OAuth page: " << utf8(text);
            shown->Close();
        }
        return there;
    }
};

TEST_F(FacebookSignIn, AllowSignsInThroughTheService) {
    openWindows();
    // The callback runs inside the dialog's modal loop, so the page is driven while the dialog is
    // up.
    modals().onDialog([](wxDialog* shown) {
        if (waitForTheOAuthPage(shown))
            webViewOf(shown)->RunScript("document.querySelector('button[value=allow]').click();");
    });
    click(main->FBconnectButton);
    ASSERT_EQ(modals().records().size(), 1u);
    EXPECT_EQ(modals().records()[0].title, "Facebook Authorization");
    EXPECT_THAT(modals().messageBoxes(), IsEmpty());
    EXPECT_TRUE(main->uploadDivesPanel->IsShown());
    EXPECT_EQ(utf8(main->loggedInAsText->GetLabel()), "Logged in as: ann");
    EXPECT_THAT(windowLines({"Click on facebook login button", "Success facebook login"}),
                ElementsAre("Click on facebook login button", "Success facebook login"));
    // A Facebook sign-in stores no e-mail address.
    EXPECT_EQ(profile(kLoginEmail), "");
}

TEST_F(FacebookSignIn, SignInDuringAJobIsRefused) {
    useScenario("wait_cancel\n");
    openWindows();
    SorvaneAgent::instance().startUploadDives("LDC Suunto Vyper", portName("ttyUSB0"));
    modals().onDialog([](wxDialog* shown) {
        if (waitForTheOAuthPage(shown))
            webViewOf(shown)->RunScript("document.querySelector('button[value=allow]').click();");
    });
    click(main->FBconnectButton);
    expectOnlyBox(kRefusedDuringJob, "SorvaneAgent");
    EXPECT_TRUE(logHas(kRefusedDuringJob));
    EXPECT_TRUE(main->loginPanel->IsShown());
}

// The dialog is closed after the page loads but before any answer, which the window reports as an
// unfinished login.
TEST_F(FacebookSignIn, ClosingTheDialogEarlyLeavesTheLoginPanel) {
    openWindows();
    modals().onDialog([](wxDialog* shown) {
        if (waitForTheOAuthPage(shown)) shown->Close();
    });
    click(main->FBconnectButton);
    expectOnlyBox("Login have not been completed.", "SorvaneAgent");
    EXPECT_TRUE(logHas("Login have not been completed"));
    EXPECT_TRUE(main->loginPanel->IsShown());
    EXPECT_FALSE(main->uploadDivesPanel->IsShown());
}

// ---- choices ----

struct ChoiceCase {
    // A label for SCOPED_TRACE, followed by three values written to the profile and the three
    // selections the lists are expected to show.
    const char* name;
    const char* make;  // saved values
    const char* model;
    const char* port;
    const char* shownMake;  // what the lists then select
    const char* shownModel;
    const char* shownPort;
};

// The "letter case" case shows that saved values match the list items without regard to letter
// case. The "no match" case shows that every list falls back to its first item: Mares, its first
// model, and "Gadget", which is first because ttyUSB0 sorts before ttyUSB1.
TEST_F(MainWindow, ChoicesComeFromTheProfile) {
    const ChoiceCase cases[] = {
        {"nothing saved", "", "", "", "Mares", "M2 (Sorvane internal driver)", "Gadget"},
        {"letter case", "suunto", "VYPER", "suunto usb serial port", "Suunto", "Vyper",
         "Suunto USB Serial Port"},
        {"no match", "Scubapro", "Vyper", "COM1", "Mares", "M2 (Sorvane internal driver)", "Gadget"},
        {"exact", "Mares", "M2 Emulator", "Gadget", "Mares", "M2 Emulator", "Gadget"},
    };
    sysfs.addUsbSerial("ttyUSB1", 1, "0403", "f680");
    sysfs.addUsbSerial("ttyUSB0", 2, "1234", "5678", "Gadget");
    signIn();
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileStore::current().write(kDiveComputerMake, c.make);
        ProfileStore::current().write(kDiveComputerModel, c.model);
        ProfileStore::current().write(kDiveComputerPort, c.port);
        openWindows();
        EXPECT_EQ(utf8(main->selectMakeChoice->GetStringSelection()), c.shownMake);
        EXPECT_EQ(utf8(main->selectModelChoice->GetStringSelection()), c.shownModel);
        EXPECT_EQ(utf8(main->selectPortChoice->GetStringSelection()), c.shownPort);
        // Dropping the windows lets the next openWindows build new ones, which read the profile
        // again for the next case.
        currentDialog = nullptr;
        main.reset();
        progress.reset();
    }
}

// itemsOf gives "label=id"; makes carry no id. Ports are ordered by device name, with the USB
// device that is itself a computer listed after the serial ports and identified by "usbhid:" with
// its vendor and product ids.
TEST_F(MainWindow, ListsOfMakesModelsAndPorts) {
    sysfs.addUsbSerial("ttyUSB1", 1, "0403", "f680");
    sysfs.addUsbSerial("ttyUSB0", 2, "1234", "5678", "Gadget");
    sysfs.addUsbDevice(3, "1493", "0030", "EON Steel");  // a dive computer that is a USB device itself
    signIn();
    openWindows();
    EXPECT_THAT(itemsOf(main->selectMakeChoice), ElementsAre("Mares=(no id)", "Suunto=(no id)"));
    EXPECT_THAT(itemsOf(main->selectPortChoice),
                ElementsAre("Gadget=" + portName("ttyUSB0"), "Suunto USB Serial Port=" + portName("ttyUSB1"),
                            "Suunto EON Steel (USB)=usbhid:1493:0030"));
    EXPECT_THAT(itemsOf(main->selectModelChoice),
                ElementsAre("M2 (Sorvane internal driver)=MARES", "M2 Emulator=MARES EMU"));
    // The library's "Emulator" and the agent's own give one item, the later one's.
    choose(main->selectMakeChoice, indexOfLabel(main->selectMakeChoice, "Suunto"));
    // One "Emulator" entry remains for Suunto, and its id is the agent's own ("SUUNTO EMU").
    EXPECT_THAT(itemsOf(main->selectModelChoice), ElementsAre("Emulator=SUUNTO EMU", "Vyper=LDC Suunto Vyper",
                                                              "Vyper (Sorvane internal driver)=SUUNTO"));
}

// Without the library the window says where its models come from, under the
// model choice; with it, nothing is added.
TEST_F(MainWindow, MissingLibraryIsToldUnderTheModelChoice) {
    signIn();
    // Kept so that the real library path can be put back after the window is opened without it.
    const std::string library = std::getenv("SORVANE_LIBDIVECOMPUTER");
    setenv("SORVANE_LIBDIVECOMPUTER", "/nonexistent/libdivecomputer.so.0", 1);
    // An empty reason means the factory's list was already built in this process and the broken
    // path is never read. In that case the test skips, before any window opens.
    const bool listKept = ComputerFactory().libdcUnavailable().empty();
    if (!listKept) openWindows();
    // Restored before any check, so a failed assertion cannot leave the broken path set for later
    // code.
    setenv("SORVANE_LIBDIVECOMPUTER", library.c_str(), 1);
    // The library's list is built once per process; ctest runs each test alone.
    if (listKept) GTEST_SKIP() << "this process listed the library's models before";
    ASSERT_NE(main->_libdc_hint_text, nullptr);
    std::string shown = utf8(main->_libdc_hint_text->GetLabel());
    // The label wraps to the window width, so newlines are turned into spaces before it is
    // compared with the unwrapped hint.
    std::replace(shown.begin(), shown.end(), '\n', ' ');  // wrapped to the window's width
    // What the library adds, and the command that installs it, from a source checkout here.
    std::string hint = libdcInstallHint();
    std::replace(hint.begin(), hint.end(), '\n', ' ');
    EXPECT_EQ(shown, hint);
    EXPECT_THAT(shown, HasSubstr("Shearwater"));
    EXPECT_THAT(shown, HasSubstr("scripts/install-libdivecomputer libdivecomputer-0.9.0.tar.gz "));
    EXPECT_THAT(shown, Not(HasSubstr("README")));
    EXPECT_THAT(itemsOf(main->selectMakeChoice), ElementsAre("Mares=(no id)", "Suunto=(no id)"));
    ASSERT_TRUE(cameOnScreen(main.get()));
    EXPECT_TRUE(main->_libdc_hint_text->IsShownOnScreen());
    // The hint must lie below the model choice and above the general hint text.
    const int top = main->_libdc_hint_text->GetScreenPosition().y;
    EXPECT_GT(top, main->selectModelChoice->GetScreenPosition().y);
    EXPECT_LT(top, main->hintText->GetScreenPosition().y);

    // New windows with the path restored: the hint widget is not created at all.
    currentDialog = nullptr;
    main.reset();
    progress.reset();
    openWindows();
    EXPECT_EQ(main->_libdc_hint_text, nullptr);
}

// The test drives the refresh by calling tick itself, so the timer is stopped first.
TEST_F(MainWindow, PortListRefreshesOnTheTenthTickAndKeepsTheSelectedPort) {
    signIn();
    openWindows();
    ASSERT_NE(main->_ports_timer, nullptr);
    main->_ports_timer->Stop();  // the ticks come from the test
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre("No serial port found="));

    sysfs.addUsbSerial("ttyUSB1", 1, "0403", "f680");
    sysfs.addUsbSerial("ttyUSB0", 2, "1234", "5678", "Gadget");
    // Nine ticks leave the list as it was; the tenth re-reads the ports. A selection of 0 then
    // means the first port, Gadget on ttyUSB0.
    for (int i = 0; i < 9; ++i) main->tick();
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre("No serial port found="));
    main->tick();
    EXPECT_THAT(
        itemsOf(main->selectPortChoice),
        ElementsAre("Gadget=" + portName("ttyUSB0"), "Suunto USB Serial Port=" + portName("ttyUSB1")));
    EXPECT_EQ(main->selectPortChoice->GetSelection(), 0);

    // Worked example: index 1 is ttyUSB1. ttyACM0 sorts ahead of both USB ports, so after the
    // refresh the list reads ttyACM0, ttyUSB0, ttyUSB1, and the kept port moves from index 1 to
    // index 2.
    main->selectPortChoice->SetSelection(1);
    sysfs.addUsbSerial("ttyACM0", 3, "1234", "9999", "Modem");  // listed before the others
    for (int i = 0; i < 10; ++i) main->tick();
    ASSERT_EQ(main->selectPortChoice->GetCount(), 3u);
    EXPECT_EQ(selectedPortId(), portName("ttyUSB1"));
    EXPECT_EQ(main->selectPortChoice->GetSelection(), 2);

    // Signing out and in again keeps the one timer, running every second.
    wxTimer* const timer = main->_ports_timer;
    SorvaneAgent::instance().logoff();
    main->InitLoginPanel();
    signIn();
    main->loadUploadDivesPanel();
    EXPECT_EQ(main->_ports_timer, timer);
    EXPECT_TRUE(timer->IsRunning());
    EXPECT_EQ(timer->GetInterval(), 1000);
    EXPECT_EQ(timer->GetId(), 200);
}

// A system whose serial ports cannot be listed (no /sys/class/tty): the
// lists are filled all the same, with no port, and the refresh keeps going.
TEST_F(MainWindow, PortsThatCannotBeListedCountAsNone) {
    // With no tty class folder the listing fails. The window must still fill its make and model
    // lists, show "No serial port found", and log the error on each refresh.
    std::filesystem::remove_all(sysfs.root() + "/class/tty");
    signIn();
    openWindows();
    EXPECT_THAT(modals().records(), IsEmpty());
    EXPECT_TRUE(main->uploadDivesPanel->IsShown());
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre("No serial port found="));
    EXPECT_EQ(main->selectMakeChoice->GetCount(), 2u);
    EXPECT_EQ(main->selectModelChoice->GetCount(), 2u);
    for (int i = 0; i < 10; ++i) main->tick();
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre("No serial port found="));
    EXPECT_THAT(Logger::toString(), HasSubstr("Error listing serial ports"));
}

// ---- the account picture ----

// Serves pictures on loopback for the saved session to point at.
class PictureServer {
public:
    // Port 0 lets the system choose a free port, which is kept for url(). The loop waits up to
    // 2500 times 2 ms, that is 5 seconds, for the listening thread to be up; if it never is,
    // construction still returns.
    PictureServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 2500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // stop makes listen return on the server thread, which lets join finish; the order matters.
    ~PictureServer() {
        server_.stop();
        thread_.join();
    }
    // `bytes` at /name.
    void serve(const std::string& name, const std::string& bytes) {
        // The bytes are captured by value, so the route keeps serving them after the caller's
        // string is gone.
        server_.Get("/" + name, [bytes](const httplib::Request&, httplib::Response& res) {
            res.set_content(bytes, "image/png");
        });
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A single-colour image of the given size, encoded as PNG in memory; its bytes are copied into a
// string of exactly the stream's size.
std::string pngOf(int width, int height) {
    wxImage image(width, height);
    image.SetRGB(wxRect(0, 0, width, height), 30, 90, 200);
    wxMemoryOutputStream out;
    image.SaveFile(out, wxBITMAP_TYPE_PNG);
    std::string bytes(out.GetSize(), '\0');
    out.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

// The saved session with another picture address (and expiry, if given).
void changeSavedSession(const std::string& pictureUrl, const std::string& expiration = "") {
    // Reads the saved session as JSON from secure storage, replaces only the fields given as
    // non-empty arguments, and writes it back compactly. An empty argument leaves that field as it
    // was.
    rapidjson::Document session;
    session.Parse(ProfileStore::current().readSecure(kUserInfo).c_str());
    ASSERT_TRUE(session.IsObject());
    auto& alloc = session.GetAllocator();
    if (!pictureUrl.empty()) session["user_picture_url"].SetString(pictureUrl.c_str(), alloc);
    if (!expiration.empty()) session["expiration"].SetString(expiration.c_str(), alloc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    session.Accept(writer);
    ProfileStore::current().writeSecure(kUserInfo, buffer.GetString());
}

// Names only, without recursion into subfolders.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// The temporary folder is pointed at an empty folder of the test's own, so any file the picture
// download leaves behind would show up in the last check.
TEST_F(MainWindow, PictureFitsItsPlaceAndLeavesNoFileBehind) {
    PictureServer pictures;
    pictures.serve("wide.png", pngOf(200, 100));
    pictures.serve("small.png", pngOf(50, 50));
    pictures.serve("junk.png", "these bytes are no picture");
    job_harness::TempDir temp;
    const std::string oldTemp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", temp.path().c_str(), 1);

    signIn();
    changeSavedSession(pictures.url("wide.png"));
    openWindows();
    // Worked example: 200 by 100 is scaled to fit a 100 by 100 place while keeping its shape,
    // which gives 100 by 50.
    EXPECT_EQ(main->userPictureBitmap->GetBitmap().GetSize(), wxSize(100, 50));
    // Signed in again with a smaller picture: enlarged to its whole place.
    changeSavedSession(pictures.url("small.png"));
    main->InitLoginPanel();
    // 50 by 50 is enlarged to 100 by 100; InitLoginPanel reloads the picture from the changed
    // session.
    EXPECT_EQ(main->userPictureBitmap->GetBitmap().GetSize(), wxSize(100, 100));
    EXPECT_THAT(modals().records(), IsEmpty());

    changeSavedSession(pictures.url("junk.png"));
    main->InitLoginPanel();
    // Bytes that are no image give an error box and a log line, yet the upload panel stays.
    expectOnlyBox("Unexpected error:\nunable to display user picture", "SorvaneAgent");
    EXPECT_TRUE(logHas("Unable to display user picture"));
    EXPECT_TRUE(main->uploadDivesPanel->IsShown());

    EXPECT_THAT(filesIn(temp.path()), IsEmpty());
    // Puts back the caller's temporary folder, or none, so later tests do not write into the
    // removed folder.
    if (oldTemp.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", oldTemp.c_str(), 1);
}

TEST_F(MainWindow, DamagedSavedSessionIsReportedOnTheLoginPanel) {
    signIn();
    // An expiration that cannot be parsed as a date. The window reports it and falls back to the
    // login panel.
    changeSavedSession("", "next Tuesday");
    openWindows();
    expectOnlyBox("Unexpected error:\nreading saved login info: unable to parese expiration date",
                  "SorvaneAgent");
    EXPECT_TRUE(main->loginPanel->IsShown());
    EXPECT_FALSE(main->uploadDivesPanel->IsShown());
}

// ---- uploads ----

TEST_F(MainWindow, UploadFindsTheCablesPortAndHandsOverToTheProgressDialog) {
    useScenario(kThreeDives);
    sysfs.addUsbSerial("ttyUSB0", 1, "1234", "5678", "Gadget");
    sysfs.addUsbSerial("ttyUSB1", 2, "0403", "f680");
    signIn();
    openWindows();
    chooseComputer("Suunto", "Vyper");
    // Before the press, the first port (Gadget) is selected. Detection replaces it with ttyUSB1,
    // whose ids are those of the model's cable.
    ASSERT_EQ(selectedPortId(), portName("ttyUSB0"));
    const unsigned uploads = service().uploadCount();

    click(main->uploadDivesButton);
    EXPECT_THAT(modals().records(), IsEmpty());
    EXPECT_EQ(selectedPortId(), portName("ttyUSB1"));
    EXPECT_FALSE(main->selectPortPanel->IsShown());
    // The port is saved by its description, not its device path. Make, model, and an unticked
    // manual box ("0") are saved too.
    EXPECT_EQ(profile(kDiveComputerPort), "Suunto USB Serial Port");
    EXPECT_EQ(profile(kDiveComputerMake), "Suunto");
    EXPECT_EQ(profile(kDiveComputerModel), "Vyper");
    EXPECT_EQ(profile(kSelectPortManual), "0");
    EXPECT_EQ(utf8(progress->statusText->GetLabel()), "Downloading dives\u2026");
    EXPECT_EQ(utf8(progress->percentText->GetLabel()), "0 %");
    EXPECT_TRUE(progress->actionButton->IsShown());
    EXPECT_FALSE(progress->doneButton->IsShown());
    expectHandedOver();

    expectSent();
    EXPECT_EQ(service().uploadCount(), uploads + 1);
    EXPECT_THAT(Logger::toString(), HasSubstr("Using backend on " + portName("ttyUSB1")));
}

// An upload of the computer's dives that its program never recorded: the
// window asks before it sends them again, and starts nothing unless the diver
// says yes.
TEST_F(MainWindow, UploadLeftUnderWayIsSentAgainOnlyWhenTheDiverSaysSo) {
    useScenario(kThreeDives);
    sysfs.addUsbSerial("ttyUSB1", 2, "0403", "f680");
    signIn();
    openWindows();
    chooseComputer("Suunto", "Vyper");
    // The model's code, under which the agent keeps a note of an upload whose outcome was not
    // recorded.
    const std::string code = "LDC Suunto Vyper";
    const std::string note = "uploadUnderWay_LDC-20Suunto-20Vyper";
    // The profile key below holds that note; uploadUnderWay reads it back for the code, which
    // proves the note is seen before any press.
    ProfileStore::current().write(note, "123456\t2024-05-03 10:00:00|A3\t00ff");
    ASSERT_THAT(SorvaneAgent::uploadUnderWay(code), HasSubstr("Sorvane may have received them already"));
    const unsigned uploads = service().uploadCount();
    // First No, which must start nothing and send nothing; then Yes, whose job is checked after
    // the loop. The modals are reset each round so that exactly one box counts per press.
    for (const int answer : {wxID_NO, wxID_YES}) {
        modals().reset();
        modals().answerMessagesWith(answer);
        click(main->uploadDivesButton);
        const auto boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << answer;
        EXPECT_EQ(
            boxes[0].message,
            "An upload of the dives of LDC Suunto Vyper up to 2024-05-03 10:00 was under way when the agent "
            "ended, before its outcome was recorded: Sorvane may have received them already. Check your "
            "uploads on Sorvane before sending them again.\n\nSend them again?");
        // The box offers Yes and No, with No as the default button.
        EXPECT_EQ(boxes[0].style & (wxYES_NO | wxNO_DEFAULT), wxYES_NO | wxNO_DEFAULT);
        if (answer == wxID_NO) {
            expectNoJob();
            EXPECT_EQ(service().uploadCount(), uploads);
        }
    }
    expectHandedOver();
    expectSent();
    EXPECT_EQ(service().uploadCount(), uploads + 1);
    // A finished upload clears the note.
    EXPECT_EQ(profile(note), "");
}

// The main window back on the screen during a job (by whatever means): its
// button neither cancels the job under way nor starts another.
TEST_F(MainWindow, SecondUploadDuringAJobLeavesTheJobRunning) {
    useScenario("wait_cancel\n");
    sysfs.addUsbSerial("ttyUSB1", 2, "0403", "f680");
    signIn();
    openWindows();
    chooseComputer("Suunto", "Vyper");
    click(main->uploadDivesButton);
    SorvaneAgent& agent = SorvaneAgent::instance();
    ASSERT_TRUE(agent.isUploadDivesRuning());
    // The job's progress before the second press, so the next check can show the job went on
    // undisturbed.
    const ComputerStatus before = agent.uploadDivesStatus();
    // The window is shown again by hand, as it might come back some other way during a job.
    main->Show();
    click(main->uploadDivesButton);
    pumpFor(500ms);
    EXPECT_TRUE(agent.isUploadDivesRuning()) << "the second press cancelled the job";
    EXPECT_EQ(job_harness::countOf(Logger::toString(), "Start uploading dives"), 1);
    EXPECT_TRUE(logHas("An upload is running already: no second one started"));
    EXPECT_EQ(currentDialog, static_cast<wxDialog*>(progress.get()));
    // The job is neither restarted nor reset: the same dive is current as before the second press.
    EXPECT_EQ(agent.uploadDivesStatus().current_dive, before.current_dive);
    // Ends the waiting job so it does not outlive the test.
    agent.cancelUploadDives();
}

TEST_F(MainWindow, FailedDetectionOffersThePortsThenUsesTheChosenOne) {
    useScenario(kThreeDives);
    // Two adapters, neither with the Vyper cable's ids, so detection finds nothing.
    sysfs.addUsbSerial("ttyUSB0", 1, "1234", "5678", "Gadget");
    sysfs.addUsbSerial("ttyUSB2", 2, "1234", "5679", "Widget");
    signIn();
    openWindows();
    chooseComputer("Suunto", "Vyper");
    EXPECT_FALSE(main->selectPortPanel->IsShown());
    const wxSize before = main->GetSize();

    click(main->uploadDivesButton);
    expectOnlyBox(kNoPortDetected, "SorvaneAgent");
    EXPECT_TRUE(logHas(kNoPortDetectedLog));
    EXPECT_TRUE(laidOutInside(main->selectPortPanel));
    EXPECT_TRUE(main->_manual_port_offered);
    // Nothing is saved when detection fails.
    EXPECT_EQ(profile(kDiveComputerMake), "");
    expectNoJob();

    main->selectPortChoice->SetSelection(indexOfLabel(main->selectPortChoice, "Widget"));
    Logger::clear();
    // The modals are not reset, so a count of one means this press showed no new box. The missing
    // "Checking" line shows detection was skipped for the port the diver chose.
    click(main->uploadDivesButton);
    EXPECT_EQ(modals().messageBoxes().size(), 1u);
    EXPECT_THAT(Logger::toString(), Not(HasSubstr("Checking for interesting ports")));
    EXPECT_FALSE(main->_manual_port_offered);
    // With the box unticked, the port panel offered after the failure is hidden again and the
    // window returns to its earlier size.
    EXPECT_FALSE(main->selectPortPanel->IsShown());  // the box is not ticked
    EXPECT_EQ(main->GetSize(), before);
    EXPECT_EQ(profile(kDiveComputerPort), "Widget");
    expectHandedOver();
    expectSent();
    EXPECT_THAT(Logger::toString(), HasSubstr("Using backend on " + portName("ttyUSB2")));
}

TEST_F(MainWindow, TickedBoxUsesTheChosenPortWithoutDetection) {
    useScenario(kThreeDives);
    // A saved "1" ticks the manual box, so the port panel is shown as soon as the window opens.
    ProfileStore::current().write(kSelectPortManual, "1");
    sysfs.addUsbSerial("ttyUSB0", 1, "1234", "5678", "Gadget");
    sysfs.addUsbSerial("ttyUSB1", 2, "0403", "f680");
    signIn();
    openWindows();
    EXPECT_TRUE(laidOutInside(main->selectPortPanel));
    EXPECT_TRUE(main->selectPortManualCheck->IsChecked());
    chooseComputer("Suunto", "Vyper");
    main->selectPortChoice->SetSelection(indexOfLabel(main->selectPortChoice, "Gadget"));
    Logger::clear();

    click(main->uploadDivesButton);
    EXPECT_THAT(modals().records(), IsEmpty());
    EXPECT_THAT(Logger::toString(), Not(HasSubstr("Checking for interesting ports")));
    EXPECT_TRUE(main->selectPortPanel->IsShown());
    EXPECT_EQ(profile(kSelectPortManual), "1");
    EXPECT_EQ(profile(kDiveComputerPort), "Gadget");
    expectHandedOver();
    expectSent();
    EXPECT_THAT(Logger::toString(), HasSubstr("Using backend on " + portName("ttyUSB0")));
}

// A model that needs no serial port starts on the first press with the port
// left to the agent, with or without serial ports around: no detection, no
// port list put in front of the diver, and the serial port the diver chose
// for a cable stays saved.
struct PortlessCase {
    // Make and model of a model that needs no serial port, and whether any serial port exists.
    const char* name;
    const char* make;
    const char* model;
    bool portPresent;
};

// Lets gtest print a case by its name in failure messages instead of its raw bytes.
void PrintTo(const PortlessCase& c, std::ostream* out) {
    *out << c.name;
}

class PortlessModel : public MainWindow, public ::testing::WithParamInterface<PortlessCase> {};

TEST_P(PortlessModel, StartsOnTheFirstPress) {
    const PortlessCase& c = GetParam();
    if (c.portPresent) sysfs.addUsbSerial("ttyUSB0", 1, "1234", "5678", "Gadget");
    // The port saved for a cable must survive an upload that uses no port.
    ProfileStore::current().write(kDiveComputerPort, "Gadget");
    signIn();
    openWindows();
    chooseComputer(c.make, c.model);
    const unsigned uploads = service().uploadCount();
    Logger::clear();
    click(main->uploadDivesButton);
    EXPECT_THAT(modals().records(), IsEmpty());
    EXPECT_THAT(Logger::toString(), Not(HasSubstr("Checking for interesting ports")));
    EXPECT_FALSE(main->_manual_port_offered);
    EXPECT_FALSE(main->selectPortPanel->IsShown());
    expectHandedOver();
    expectSent();
    EXPECT_EQ(service().uploadCount(), uploads + 1);
    EXPECT_EQ(profile(kDiveComputerModel), c.model);
    EXPECT_EQ(profile(kDiveComputerPort), "Gadget");
}

// Instances are named by each case's `name` field.
INSTANTIATE_TEST_SUITE_P(Emulators, PortlessModel,
                         ::testing::Values(PortlessCase{"MaresWithAPort", "Mares", "M2 Emulator", true},
                                           PortlessCase{"SuuntoWithoutPorts", "Suunto", "Emulator", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every entry of the port choice reads as something: a port without a
// description by its device path, no port at all as such.
TEST_F(MainWindow, EveryPortEntryHasAName) {
    signIn();
    openWindows();
    main->_ports_timer->Stop();  // the ticks come from the test
    EXPECT_THAT(itemsOf(main->selectPortChoice), ElementsAre("No serial port found="));
    // With no product name and ids matching no known adapter, the entry is labelled by its device
    // path.
    sysfs.addUsbSerial("ttyUSB3", 1, "1234", "0000");  // no product name, no known adapter
    sysfs.addUsbSerial("ttyUSB0", 2, "1234", "5678", "Gadget");
    for (int i = 0; i < 10; ++i) main->tick();
    EXPECT_THAT(
        itemsOf(main->selectPortChoice),
        ElementsAre("Gadget=" + portName("ttyUSB0"), portName("ttyUSB3") + "=" + portName("ttyUSB3")));
}

// Signed out, or signed in long ago: only the message, nothing saved, no job.
class UploadWithoutSession : public MainWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(UploadWithoutSession, OnlyAsksToSignIn) {
    // false: never signed in. true: a saved session whose expiration has long passed, so the
    // upload panel is shown but the session is no longer valid.
    const bool expired = GetParam();
    if (expired) {
        signIn();
        changeSavedSession("", "2001-01-01T00:00:00Z");
    }
    openWindows();
    EXPECT_EQ(main->uploadDivesPanel->IsShown(), expired);
    click(main->uploadDivesButton);
    expectOnlyBox(kNotSignedIn, "SorvaneAgent");
    EXPECT_TRUE(logHas("User is not logged in or login is expired"));
    // None of the choices is saved when the press is refused.
    for (const char* key : {kDiveComputerPort, kDiveComputerMake, kDiveComputerModel, kSelectPortManual})
        EXPECT_EQ(profile(key), "") << key;
    expectNoJob();
}

INSTANTIATE_TEST_SUITE_P(SignedOutOrExpired, UploadWithoutSession, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Expired" : "SignedOut"; });

// A driver that cannot be made: its message, the window stays, no job.
TEST_F(MainWindow, JobThatCannotStartIsReportedAndChangesNothing) {
    // The port is listed, but its device node is missing, so the internal driver's open fails.
    sysfs.addUsbSerial("ttyUSB1", 1, "0403", "f680");  // the cable, without its device node
    signIn();
    openWindows();

    chooseComputer("Suunto", "Vyper (Sorvane internal driver)");
    click(main->uploadDivesButton);
    auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].message, StartsWith("Unexpected error:\nCannot open " + portName("ttyUSB1") +
                                                 ": No such file or directory"));
    EXPECT_EQ(boxes[0].title, "SorvaneAgent");
    // The port was saved before the driver failed.
    EXPECT_EQ(profile(kDiveComputerPort), "Suunto USB Serial Port");
    expectNoJob();

    // The library has gone since the window listed its models.
    modals().reset();
    const std::string library = std::getenv("SORVANE_LIBDIVECOMPUTER");
    // The library's models were listed while it was present; only the job's start sees the broken
    // path, which is restored right after the press.
    setenv("SORVANE_LIBDIVECOMPUTER", "/nonexistent/libdivecomputer.so.0", 1);
    chooseComputer("Suunto", "Vyper");
    click(main->uploadDivesButton);
    setenv("SORVANE_LIBDIVECOMPUTER", library.c_str(), 1);
    boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].message, StartsWith("Unexpected error:\nCannot load libdivecomputer from "
                                                 "/nonexistent/libdivecomputer.so.0: "));
    expectNoJob();
}

TEST_F(MainWindow, ClosingOnlyHides) {
    openWindows();
    ASSERT_TRUE(cameOnScreen(main.get()));
    // Close returns true, yet the window is only hidden: after the event loop runs, it is still
    // not being deleted and can be shown again.
    EXPECT_TRUE(main->Close());
    EXPECT_FALSE(onScreen(main.get()));
    pumpFor(100ms);
    EXPECT_FALSE(main->IsBeingDeleted());
    setCurrentDialog(main.get(), true);
    EXPECT_TRUE(cameOnScreen(main.get()));
}

}  // namespace
}  // namespace windows_test
