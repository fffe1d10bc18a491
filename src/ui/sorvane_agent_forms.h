#pragma once
// The layouts of the agent's four dialogs, in the shape a form designer writes
// them: each base class creates its controls, lays them out in box sizers, sets
// colours and fonts and connects the control events to virtual handlers that
// only let the event go on. The working classes derive from these and override
// the handlers.

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/sorvane_agent_images.h"

class MainDialogBase : public wxDialog {
protected:
    wxPanel* loginPanel;
    wxStaticBitmap* logoBitmap;
    wxStaticText* emailLabel;
    wxTextCtrl* emailText;
    wxStaticText* passwordLabel;
    wxTextCtrl* passwordText;
    wxButton* loginButton;
    wxBitmapButton* FBconnectButton;
    wxPanel* uploadDivesPanel;
    wxStaticBitmap* userPictureBitmap;
    wxStaticText* loggedInAsText;
    wxStaticLine* separatorLine;
    wxStaticText* selectMakeLabel;
    wxChoice* selectMakeChoice;
    wxStaticText* selectModelLabel;
    wxChoice* selectModelChoice;
    wxPanel* selectPortPanel;
    wxStaticText* selectPortLabel;
    wxChoice* selectPortChoice;
    wxButton* scanButton;
    wxCheckBox* selectPortManualCheck;
    wxStaticText* hintText;
    wxButton* uploadDivesButton;

    // Virtual event handlers; the working class overrides them.
    virtual void loginButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
    virtual void loginButtonOnUpdateUI(wxUpdateUIEvent& event) { event.Skip(); }
    virtual void FBconnectButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
    virtual void FBconnectButtonOnUpdateUI(wxUpdateUIEvent& event) { event.Skip(); }
    virtual void selectMakeChoiceOnChoice(wxCommandEvent& event) { event.Skip(); }
    virtual void selectModelChoiceOnChoice(wxCommandEvent& event) { event.Skip(); }
    virtual void scanButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
    virtual void uploadDivesButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }

public:
    MainDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                   const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                   long style = wxDEFAULT_DIALOG_STYLE);
    ~MainDialogBase() override;
};

class UploadDivesProgressDialogBase : public wxDialog {
protected:
    wxPanel* progressPanel;
    wxStaticText* statusText;
    wxGauge* progressGauge;
    wxStaticText* percentText;
    wxButton* actionButton;
    wxButton* doneButton;

    // Virtual event handlers; the working class overrides them.
    virtual void actionButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }
    virtual void doneButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }

public:
    UploadDivesProgressDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY,
                                  const wxString& title = wxEmptyString,
                                  const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                  long style = wxDEFAULT_DIALOG_STYLE);
    ~UploadDivesProgressDialogBase() override;
};

class AboutDialogBase : public wxDialog {
protected:
    wxPanel* aboutPanel;
    wxStaticBitmap* iconBitmap;
    wxStaticText* titleText;
    wxStaticText* aboutText;
    wxHyperlinkCtrl* siteLink;
    wxButton* okButton;

    // Virtual event handlers; the working class overrides them.
    virtual void okButtonOnButtonClick(wxCommandEvent& event) { event.Skip(); }

public:
    AboutDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                    long style = wxDEFAULT_DIALOG_STYLE);
    ~AboutDialogBase() override;
};

class LogDialogBase : public wxDialog {
protected:
    wxPanel* logPanel;
    wxStaticText* titleText;
    wxStaticText* emailLabel;
    wxTextCtrl* emailText;
    wxStaticText* subjectLabel;
    wxTextCtrl* subjectText;
    wxStaticText* messageLabel;
    wxTextCtrl* messageText;
    wxButton* sendLogButton;

    // Virtual event handlers; the working class overrides them.
    virtual void OnClickSendLog(wxCommandEvent& event) { event.Skip(); }

public:
    LogDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                  const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                  long style = wxDEFAULT_DIALOG_STYLE);
    ~LogDialogBase() override;
};
