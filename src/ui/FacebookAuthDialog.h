#pragma once

#include <wx/dialog.h>

#include <string>

class wxWebView;
class wxWebViewEvent;

// Facebook sign-in: Facebook's OAuth dialog in an embedded web view, with the
// client-side ("token") flow. The access token is taken from the address that
// Facebook sends the web view to once the diver has agreed; the dialog ends
// with wxID_OK when the next page has loaded. It never logs the token.
class FacbookAuthDialog : public wxDialog {
public:
    FacbookAuthDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                      long style = wxDEFAULT_DIALOG_STYLE);
    ~FacbookAuthDialog() override;

    // The token seen last; empty when none was seen or the diver closed the dialog first.
    std::string Token() const;

private:
    void OnInitDialog(wxInitDialogEvent& event);
    void OnNaviagting(wxWebViewEvent& event);
    void OnLoaded(wxWebViewEvent& event);
    void OnError(wxWebViewEvent& event);

    wxWebView* _webview = nullptr;
    std::string _token;
};
