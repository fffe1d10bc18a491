// The Facebook sign-in dialog in a real web view (WebKit), on the OAuth dialog
// of the development service, which stands in for Facebook and for the
// service's redirect page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/webview.h>

#include <memory>

#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "cli_job/JobHarness.h"
#include "foundation/Logger.h"
#include "ui/FacebookAuthDialog.h"
#include "ui_support/AgentService.h"
#include "ui_support/UiTest.h"
#include "support/TestPaths.h"

namespace {

using namespace ui_test;
using job_harness::DevService;
using job_harness::httpRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service, and the agent's settings pointing at it, before anything asks
// the agent for its settings.
class ServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        service = std::make_unique<DevService>(SORVANE_DEVSERVER,
                                               std::vector<std::string>{"--fb-app-id", kFacebookAppId});
        pointAgentAt(*service);
    }
    void TearDown() override { service.reset(); }

    std::unique_ptr<DevService> service;
};

ServiceEnvironment* const environment =
    static_cast<ServiceEnvironment*>(::testing::AddGlobalTestEnvironment(new ServiceEnvironment));

wxWebView* webViewOf(wxWindow* dialog) {
    return dynamic_cast<wxWebView*>(wxWindow::FindWindowByName("wxWebView", dialog));
}

class FacebookDialog : public UiTest {
protected:
    const std::string base = environment->service->base();

    std::unique_ptr<FacbookAuthDialog> makeDialog() {
        auto dialog = std::make_unique<FacbookAuthDialog>(nullptr, wxID_ANY, "Facebook Authorization",
                                                          wxDefaultPosition, wxDefaultSize,
                                                          wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
        wxWebView* view = webViewOf(dialog.get());
        if (!view) return dialog;
        // Every address the view goes to, and every finished load, as the
        // dialog sees them (these handlers run first and let the event go on).
        view->Bind(wxEVT_WEBVIEW_NAVIGATING, [this](wxWebViewEvent& e) {
            navigated.push_back(utf8(e.GetURL()));
            e.Skip();
        });
        view->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent& e) {
            loaded.push_back(utf8(e.GetURL()));
            e.Skip();
        });
        return dialog;
    }

    bool loadedSomething(const std::string& part) const {
        for (const std::string& url : loaded)
            if (url.find(part) != std::string::npos) return true;
        return false;
    }

    // Inside the modal run: the OAuth page has loaded.
    bool waitForTheOAuthPage() {
        return pumpUntil([&] { return loadedSomething("/dialog/oauth"); });
    }

    // Inside the modal run: waits until the dialog has had the load event of a
    // page whose address holds `part`, and a little longer, then says whether
    // the dialog is still open.
    bool stillOpenAfterLoading(wxDialog* dialog, const std::string& part) {
        if (!pumpUntil([&] { return loadedSomething(part); })) {
            ADD_FAILURE() << "never loaded " << part;
            return false;
        }
        pumpFor(300ms);
        return dialog->IsModal();
    }

    // Who the service says the token belongs to ("" when it refuses it).
    std::string ownerOf(const std::string& token) {
        const auto reply = httpRequest("GET", base + "me?access_token=" + token);
        return reply.status == 200 ? reply.body : "";
    }

    std::vector<std::string> navigated;
    std::vector<std::string> loaded;
};

TEST_F(FacebookDialog, AllowCapturesTheTokenAndEndsWithOk) {
    auto dialog = makeDialog();
    ASSERT_NE(webViewOf(dialog.get()), nullptr);
    EXPECT_EQ(dialog->GetMinSize().GetWidth(), 400);
    std::string page;
    modals().onDialog([&](wxDialog* shown) {
        ASSERT_TRUE(waitForTheOAuthPage());
        wxString text;
        webViewOf(shown)->RunScript("document.body.innerText", &text);
        page = utf8(text);
        EXPECT_TRUE(dialog->Token().empty());
        webViewOf(shown)->RunScript("document.querySelector('button[value=allow]').click();");
    });
    Logger::clear();
    EXPECT_EQ(dialog->ShowModal(), wxID_OK);

    ASSERT_FALSE(navigated.empty());
    EXPECT_EQ(navigated.front(), base + "dialog/oauth?client_id=" + kFacebookAppId +
                                     "&response_type=token&redirect_uri=" + base +
                                     "connect/login_success.html");
    EXPECT_THAT(page, HasSubstr("Log in with Facebook"));  // the service accepted the request
    const std::string token = dialog->Token();
    EXPECT_THAT(token, StartsWith("EAAB"));
    EXPECT_EQ(token.size(), 68u);
    EXPECT_THAT(ownerOf(token), HasSubstr("\"name\":\"ann\""));
    // It closed on the redirect page, and never wrote the token down.
    EXPECT_TRUE(loadedSomething("/connect/login_success.html"));
    EXPECT_EQ(Logger::toString().find(token), std::string::npos);
}

// Pages after which the dialog must stay open without a token; the diver then
// closes it.
TEST_F(FacebookDialog, NoUsableTokenLeavesTheDialogOpen) {
    struct Case {
        const char* what;
        std::string script;   // run on the OAuth page
        std::string landing;  // part of the address of the page that then loads
    };
    const std::string page = "connect/login_success.html";
    const Case cases[] = {
        {"the token as the last parameter", "location.href = '" + base + page + "#access_token=EAABlast';",
         page + "#access_token=EAABlast"},
        {"an empty token", "location.href = '" + base + page + "#access_token=&expires_in=60';",
         page + "#access_token=&expires_in=60"},
        {"the diver refuses", "document.querySelector('button[value=deny]').click();", "error=access_denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loaded.clear();
        auto dialog = makeDialog();
        bool open = false;
        modals().onDialog([&](wxDialog* shown) {
            ASSERT_TRUE(waitForTheOAuthPage());
            webViewOf(shown)->RunScript(c.script);
            open = stillOpenAfterLoading(shown, c.landing);
            shown->Close();
        });
        EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
        EXPECT_TRUE(open);
        EXPECT_EQ(dialog->Token(), "");
    }
}

TEST_F(FacebookDialog, ClosingEarlyLeavesNoTokenAndEachShowingStartsAfresh) {
    auto dialog = makeDialog();
    modals().onDialog([&](wxDialog* shown) {
        ASSERT_TRUE(waitForTheOAuthPage());
        webViewOf(shown)->RunScript("document.querySelector('button[value=allow]').click();");
    });
    ASSERT_EQ(dialog->ShowModal(), wxID_OK);
    ASSERT_FALSE(dialog->Token().empty());

    loaded.clear();
    modals().onDialog([&](wxDialog* shown) {
        ASSERT_TRUE(waitForTheOAuthPage());
        shown->Close();
    });
    EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
    EXPECT_EQ(dialog->Token(), "");
}

// The rule for taking the token out of an address, on the events the web view
// sends, one address after the other in one dialog.
TEST_F(FacebookDialog, TokenRuleOnNavigationEvents) {
    auto dialog = makeDialog();
    wxWebView* view = webViewOf(dialog.get());
    ASSERT_NE(view, nullptr);
    struct Step {
        wxEventType type;
        std::string address;
        std::string token;  // the token after this step
    };
    const std::string page = "https://h.example/connect/login_success.html";
    const Step steps[] = {
        {wxEVT_WEBVIEW_NAVIGATING, page, ""},
        {wxEVT_WEBVIEW_NAVIGATING, page + "#access_token=last", ""},
        {wxEVT_WEBVIEW_NAVIGATING, page + "#access_token=ABC&expires_in=5183999", "ABC"},
        {wxEVT_WEBVIEW_NAVIGATING, page + "#access_token=", "ABC"},
        {wxEVT_WEBVIEW_NAVIGATED, page + "#expires_in=1&access_token=DEF&x", "DEF"},
        {wxEVT_WEBVIEW_NAVIGATING, page + "?a=1&access_token=GHI&access_token=JKL&", "GHI"},
        {wxEVT_WEBVIEW_NAVIGATED, page + "#access_token=&expires_in=60", ""},
        {wxEVT_WEBVIEW_NAVIGATING, page + "#access_token=%C3%BC&", "%C3%BC"},
    };
    for (const Step& s : steps) {
        wxWebViewEvent event(s.type, view->GetId(), wxString::FromUTF8(s.address), "");
        event.SetEventObject(view);
        view->ProcessWindowEvent(event);
        EXPECT_EQ(dialog->Token(), s.token) << s.address;
    }
    // A finished load with a token ends only a modal run; this dialog is not in one.
    wxWebViewEvent load(wxEVT_WEBVIEW_LOADED, view->GetId(), wxString::FromUTF8(page), "");
    view->ProcessWindowEvent(load);
    EXPECT_FALSE(dialog->IsModal());
}

}  // namespace
