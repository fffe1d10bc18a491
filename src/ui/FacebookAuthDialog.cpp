#include "ui/FacebookAuthDialog.h"

#include <wx/sizer.h>
#include <wx/webview.h>

#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
#include "ui/WindowLook.h"

namespace {

const char kTokenKey[] = "access_token=";

// Facebook's OAuth dialog for this application, sending the diver back to the
// service's sign-in page. The redirect address goes into the query as it is.
std::string oauthDialogAddress(const Settings& settings) {
    return settings.fbDialogRoot() + "dialog/oauth?client_id=" + settings.fbAppId +
           "&response_type=token&redirect_uri=" + settings.webRoot() + "/connect/login_success.html";
}

}  // namespace

FacbookAuthDialog::FacbookAuthDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                     const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog") {
    SetSizeHints(wxSize(400, -1), wxDefaultSize);
    dressWindow(this);

    // The toolkit's default engine: WebKit2GTK here.
    _webview = wxWebView::New(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(800, 600),
                              wxWebViewBackendDefault, 0, "wxWebView");
    if (!_webview) {
        SV_LOG("ERROR", "%s", "No web view is available for the Facebook sign-in");
    } else {
        Bind(wxEVT_WEBVIEW_LOADED, &FacbookAuthDialog::OnLoaded, this, _webview->GetId());
        Bind(wxEVT_WEBVIEW_NAVIGATING, &FacbookAuthDialog::OnNaviagting, this, _webview->GetId());
        Bind(wxEVT_WEBVIEW_NAVIGATED, &FacbookAuthDialog::OnNaviagting, this, _webview->GetId());
        Bind(wxEVT_WEBVIEW_ERROR, &FacbookAuthDialog::OnError, this, _webview->GetId());
    }
    Bind(wxEVT_INIT_DIALOG, &FacbookAuthDialog::OnInitDialog, this, GetId());

    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    if (_webview) sizer->Add(_webview, 3, wxALL, 1);
    SetSizer(sizer);
    Layout();
    sizer->Fit(this);
    Centre(wxBOTH);
}

FacbookAuthDialog::~FacbookAuthDialog() = default;

std::string FacbookAuthDialog::Token() const {
    return _token;
}

void FacbookAuthDialog::OnInitDialog(wxInitDialogEvent& event) {
    _token.clear();
    if (_webview)
        _webview->LoadURL(wxString::FromUTF8(oauthDialogAddress(SorvaneAgent::instance().settings())));
    event.Skip();  // the standard transfer of data to the controls
}

void FacbookAuthDialog::OnNaviagting(wxWebViewEvent& event) {
    // Facebook puts the token into the redirect address's fragment, followed by
    // further parameters such as its lifetime.
    const std::string address = event.GetURL().utf8_string();
    const std::size_t key = address.find(kTokenKey);
    if (key == std::string::npos) return;
    const std::size_t from = key + sizeof kTokenKey - 1;
    const std::size_t end = address.find('&', from);
    if (end == std::string::npos) return;
    _token = address.substr(from, end - from);
}

void FacbookAuthDialog::OnLoaded(wxWebViewEvent&) {
    if (!_token.empty() && IsModal()) EndModal(wxID_OK);
}

void FacbookAuthDialog::OnError(wxWebViewEvent&) {
    // The page says what went wrong, if anything; the diver closes the dialog.
}
