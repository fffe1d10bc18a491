/*
 * Builds the base classes of the agent's four dialogs (login and upload, upload progress, about,
 * log sending) as fixed trees of box sizers, where a dialog of one colour holds a paler panel and
 * the panel holds rows of controls. Each constructor goes the same way: it turns off the sizer
 * flag checks, sets the minimum size and background, builds each panel's sizer from the inside out
 * and fits it, and lays out the dialog. It then fits the dialog (all but the log dialog), centres
 * it, and connects control events to handlers that derived classes override, as the progress
 * dialog does. Each destructor disconnects exactly what its constructor connected. Texts get fixed
 * colours, and the check box and the link pass through LabelColoured so that the colour reaches
 * their inner GTK label.
 */
#include "ui/sorvane_agent_forms.h"

#include <dlfcn.h>

#include "ui/WindowLook.h"

namespace {

// The dialogs' outer colour, seen in the margin around each panel; panelColour is the paler inner
// shade, and the two together form the fixed background the text colours below are chosen against.
wxColour dialogColour() {
    return wxColour(251, 175, 23);
}
wxColour panelColour() {
    return wxColour(251, 221, 161);
}
// Texts on these fixed backgrounds get fixed colours with them: the desktop
// theme's own text colour is made for the theme's background, and a dark
// theme's near-white is unreadable here. The text colour is the light theme's
// own (Adwaita), so that the windows look as before there; the link is a
// darker blue than the theme's, which is too light on the panel.
wxColour textColour() {
    return wxColour(46, 52, 54);
}
wxColour linkColour() {
    return wxColour(21, 83, 158);
}

// GTK draws the text of a check box and of a link in a label inside the
// control. A colour given to the control reaches the check box's mark too (dark
// on the theme's blue), and never reaches the link's text (the theme's link
// colour wins): the text colour goes to the label alone.
template <typename Control>
class LabelColoured : public Control {
public:
    using Control::Control;

    // Shadows the control's SetLabel so that each later label change, not only the one made at
    // construction, ends with the widget style applied again to the new inner label.
    void SetLabel(const wxString& label) override {
        Control::SetLabel(label);
        // GTK's link puts a new label in, without the colour.
        this->GTKApplyWidgetStyle();
    }

protected:
    // wx calls this whenever it applies the control's style, such as after SetForegroundColour.
    // Sending the style to the child label alone keeps the colour off a check box's mark and lets
    // it win over a link's theme colour.
    void DoApplyWidgetStyle(GtkRcStyle* style) override {
        // GTK is loaded with wx, but its headers are not on the build's path.
        using ChildOf = GtkWidget* (*)(GtkWidget*);
        // Looked up once for each Control type the template is used with, since the static belongs
        // to that instantiation. When the symbol is not found it stays null, and the control is
        // styled whole, as wx would do.
        static const auto childOf = reinterpret_cast<ChildOf>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
        // A control whose GTK widget has no child also falls back to the toolkit's own styling, so
        // nothing is ever applied to a null label.
        GtkWidget* label = childOf ? childOf(static_cast<GtkWidget*>(this->GetHandle())) : nullptr;
        if (label)
            this->GTKApplyStyle(label, style);
        else
            Control::DoApplyWidgetStyle(style);
    }
};

// The layouts keep flags that wxWidgets 3 ignores (an alignment along a box's
// own direction, or beside wxEXPAND); they change nothing on screen, so the
// toolkit's debug check of sizer flags is switched off instead of the flags.
void acceptIgnoredSizerFlags() {
    // A process-wide switch, so it holds for every sizer filled after it, whichever dialog is
    // built first; each later call leaves it as it was.
    wxSizerFlags::DisableConsistencyChecks();
}

}  // namespace

///////////////////////////////////////////////////////////////////////////

MainDialogBase::MainDialogBase(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                               const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    // Called before any item is added, because the checks run as items are added to a sizer; every
    // other dialog constructor below starts the same way.
    acceptIgnoredSizerFlags();
    // The dialog cannot be made smaller than 500 by 450, whatever Fit below computes from its
    // content; no maximum is set.
    this->SetSizeHints(wxSize(500, 450), wxDefaultSize);
    this->SetBackgroundColour(dialogColour());

    wxBoxSizer* mainSizer;
    mainSizer = new wxBoxSizer(wxVERTICAL);

    // A stretch spacer, matched by the one after the upload panel. Each spacer has proportion 1
    // and the panels 0, so the two spacers split any spare height and keep the shown panel centred
    // from top to bottom.
    mainSizer->Add(0, 0, 1, 0, 5);

    // The login panel and the upload panel below are both children of the dialog. The upload panel
    // starts hidden, and a hidden window's sizer item takes no room, so the first Fit sizes the
    // dialog around the login panel alone.
    loginPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    loginPanel->SetBackgroundColour(panelColour());

    wxBoxSizer* loginSizer;
    loginSizer = new wxBoxSizer(wxVERTICAL);

    logoBitmap = new wxStaticBitmap(loginPanel, wxID_ANY, *full_sorvane_grey_png_to_wx_bitmap(),
                                    wxDefaultPosition, wxDefaultSize, 0);
    loginSizer->Add(logoBitmap, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 20);

    wxBoxSizer* loginFieldsRow;
    loginFieldsRow = new wxBoxSizer(wxHORIZONTAL);

    // Fixed 20-pixel spacers, here and after the fields column, keep the fields 20 pixels in from
    // the panel's left and right edges.
    loginFieldsRow->Add(20, 0, 0, wxEXPAND, 5);

    wxBoxSizer* loginFieldsColumn;
    loginFieldsColumn = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* emailRow;
    emailRow = new wxBoxSizer(wxHORIZONTAL);

    emailLabel = new wxStaticText(loginPanel, wxID_ANY, wxT("E-Mail:"), wxDefaultPosition, wxDefaultSize, 0);
    emailLabel->Wrap(-1);
    emailLabel->SetForegroundColour(textColour());
    // Label and field share the row's spare width 1 to 3, so the field grows three times as fast;
    // the password row below uses the same split.
    emailRow->Add(emailLabel, 1, wxALL | wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT, 5);

    emailText = new wxTextCtrl(loginPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    // A maximum length of 0 leaves the field without a length limit.
    emailText->SetMaxLength(0);
    // A fixed 13-point font for this field and the password field, whatever the desktop's font
    // size.
    emailText->SetFont(
        wxFont(13, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, wxEmptyString));
    emailRow->Add(emailText, 3, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    loginFieldsColumn->Add(emailRow, 1, wxEXPAND, 5);

    wxBoxSizer* passwordRow;
    passwordRow = new wxBoxSizer(wxHORIZONTAL);

    passwordLabel =
        new wxStaticText(loginPanel, wxID_ANY, wxT("Password:"), wxDefaultPosition, wxDefaultSize, 0);
    passwordLabel->Wrap(-1);
    passwordLabel->SetForegroundColour(textColour());
    passwordRow->Add(passwordLabel, 1, wxALL | wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT, 5);

    // wxTE_PROCESS_ENTER makes Enter in the password field raise a text-enter event instead of
    // leaving the key to the dialog; that event is connected below to the Login handler.
    passwordText = new wxTextCtrl(loginPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_PROCESS_ENTER | wxTE_PASSWORD);
    passwordText->SetMaxLength(0);
    passwordText->SetFont(
        wxFont(13, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, wxEmptyString));
    passwordRow->Add(passwordText, 3, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    loginFieldsColumn->Add(passwordRow, 1, wxEXPAND, 5);

    wxBoxSizer* loginButtonsRow;
    loginButtonsRow = new wxBoxSizer(wxHORIZONTAL);

    // The Login and connect buttons are each 40 pixels high and share the row's spare width
    // equally.
    loginButton = new wxButton(loginPanel, wxID_ANY, wxT("Login"), wxDefaultPosition, wxSize(-1, 40), 0);
    loginButtonsRow->Add(loginButton, 1, wxALL | wxALIGN_RIGHT, 5);

    FBconnectButton = new wxBitmapButton(loginPanel, wxID_ANY, *FBloginbutton_png_to_wx_bitmap(),
                                         wxDefaultPosition, wxSize(-1, 40), wxBU_AUTODRAW);
    loginButtonsRow->Add(FBconnectButton, 1, wxALL, 5);

    // wxEXPAND stretches the buttons' row across the column, with a 10-pixel margin under it.
    loginFieldsColumn->Add(loginButtonsRow, 1, wxEXPAND | wxBOTTOM, 10);

    loginFieldsRow->Add(loginFieldsColumn, 1, wxEXPAND, 5);

    loginFieldsRow->Add(20, 0, 0, wxEXPAND, 5);

    loginSizer->Add(loginFieldsRow, 1, wxEXPAND, 5);

    loginPanel->SetSizer(loginSizer);
    loginPanel->Layout();
    loginSizer->Fit(loginPanel);
    // Proportion 0 keeps the panel at its fitted height, and wxALIGN_CENTER centres it across the
    // dialog's width inside a 20-pixel margin of dialog colour.
    mainSizer->Add(loginPanel, 0, wxALL | wxALIGN_CENTER, 20);

    // Built in full now, though hidden; once it is shown, the dialog needs a new layout before its
    // sizer gives it room.
    uploadDivesPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    uploadDivesPanel->SetBackgroundColour(panelColour());
    uploadDivesPanel->Hide();

    wxBoxSizer* uploadSizer;
    uploadSizer = new wxBoxSizer(wxHORIZONTAL);

    wxBoxSizer* accountColumn;
    accountColumn = new wxBoxSizer(wxVERTICAL);

    // The picture at the control's size: the account picture replaces it later.
    userPictureBitmap = new wxStaticBitmap(
        uploadDivesPanel, wxID_ANY,
        wxBitmap(icon_about_png_to_wx_bitmap()->ConvertToImage().Scale(100, 100, wxIMAGE_QUALITY_HIGH)),
        wxDefaultPosition, wxSize(100, 100), 0);
    // wxEXPAND lets the picture's item take the column's width, with 5-pixel margins above, below
    // and to the right.
    accountColumn->Add(userPictureBitmap, 0, wxEXPAND | wxTOP | wxBOTTOM | wxRIGHT, 5);

    loggedInAsText = new wxStaticText(uploadDivesPanel, wxID_ANY, wxT("Logged in as..."), wxDefaultPosition,
                                      wxDefaultSize, 0);
    loggedInAsText->Wrap(-1);
    loggedInAsText->SetForegroundColour(textColour());
    accountColumn->Add(loggedInAsText, 0, wxEXPAND | wxALL, 5);

    uploadSizer->Add(accountColumn, 0, wxLEFT | wxTOP, 10);

    separatorLine =
        new wxStaticLine(uploadDivesPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL);
    uploadSizer->Add(separatorLine, 0, wxALL, 5);

    wxBoxSizer* computerColumn;
    computerColumn = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* makeRow;
    makeRow = new wxBoxSizer(wxHORIZONTAL);

    // The make, model and port rows are each at least 35 pixels high, so they keep the same
    // spacing whatever their controls ask for.
    makeRow->SetMinSize(wxSize(-1, 35));
    selectMakeLabel = new wxStaticText(uploadDivesPanel, wxID_ANY, wxT("Select Make:  "), wxDefaultPosition,
                                       wxDefaultSize, 0);
    selectMakeLabel->Wrap(-1);
    selectMakeLabel->SetForegroundColour(textColour());
    makeRow->Add(selectMakeLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    wxArrayString selectMakeChoiceChoices;
    selectMakeChoice = new wxChoice(uploadDivesPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    selectMakeChoiceChoices, 0);
    selectMakeChoice->SetSelection(0);
    // wxEXPAND beside wxALIGN_CENTER_VERTICAL is one of the pairs acceptIgnoredSizerFlags lets
    // through; with proportion 1 the choice takes all of the row's spare width.
    makeRow->Add(selectMakeChoice, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

    computerColumn->Add(makeRow, 0, wxEXPAND | wxALIGN_CENTER_HORIZONTAL, 5);

    wxBoxSizer* modelRow;
    modelRow = new wxBoxSizer(wxHORIZONTAL);

    modelRow->SetMinSize(wxSize(-1, 35));
    selectModelLabel = new wxStaticText(uploadDivesPanel, wxID_ANY, wxT("Select Model:"), wxDefaultPosition,
                                        wxDefaultSize, 0);
    selectModelLabel->Wrap(-1);
    selectModelLabel->SetForegroundColour(textColour());
    modelRow->Add(selectModelLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    wxArrayString selectModelChoiceChoices;
    selectModelChoice = new wxChoice(uploadDivesPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                     selectModelChoiceChoices, 0);
    selectModelChoice->SetSelection(0);
    modelRow->Add(selectModelChoice, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

    computerColumn->Add(modelRow, 0, wxEXPAND, 5);

    // The port row and its check box sit in a panel of their own, so hiding this one panel hides
    // both.
    selectPortPanel =
        new wxPanel(uploadDivesPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    selectPortPanel->SetBackgroundColour(panelColour());

    wxBoxSizer* portSizer;
    portSizer = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* portRow;
    portRow = new wxBoxSizer(wxHORIZONTAL);

    portRow->SetMinSize(wxSize(-1, 35));
    selectPortLabel =
        new wxStaticText(selectPortPanel, wxID_ANY, wxT("Select port:"), wxDefaultPosition, wxDefaultSize, 0);
    selectPortLabel->Wrap(-1);
    selectPortLabel->SetForegroundColour(textColour());
    portRow->Add(selectPortLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT, 5);

    wxArrayString selectPortChoiceChoices;
    selectPortChoice =
        new wxChoice(selectPortPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, selectPortChoiceChoices, 0);
    selectPortChoice->SetSelection(0);
    // Proportion 3 against the label's 0, so all the spare width goes to the port choice.
    portRow->Add(selectPortChoice, 3, wxEXPAND | wxALL, 5);

    // Only for models reached over Bluetooth: the working class shows it.
    scanButton = new wxButton(selectPortPanel, wxID_ANY, wxT("Scan"), wxDefaultPosition, wxDefaultSize, 0);
    // Hidden at build, so the fitted panel leaves no room for it; showing it needs a new layout of
    // the port row before the button gets its place.
    scanButton->Hide();
    portRow->Add(scanButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    portSizer->Add(portRow, 0, wxEXPAND, 5);

    // LabelColoured carries the text colour set next to the check box's inner label only, leaving
    // the mark in the theme's colours.
    selectPortManualCheck = new LabelColoured<wxCheckBox>(
        selectPortPanel, wxID_ANY, wxT("Always select port manually"), wxDefaultPosition, wxDefaultSize, 0);
    selectPortManualCheck->SetForegroundColour(textColour());
    portSizer->Add(selectPortManualCheck, 1, wxALL, 5);

    selectPortPanel->SetSizer(portSizer);
    selectPortPanel->Layout();
    portSizer->Fit(selectPortPanel);
    computerColumn->Add(selectPortPanel, 1, wxEXPAND | wxALL, 5);

    hintText =
        new wxStaticText(uploadDivesPanel, wxID_ANY,
                         wxT("Connect your dive computer to your PC, put it in \"PC\" mode and then you "
                             "are ready to hit \"Upload dives\"\nbutton."),
                         wxDefaultPosition, wxDefaultSize, 0);
    // Wrap(-1) turns wrapping off, so the text breaks only at its own line break and is as wide as
    // its longest line.
    hintText->Wrap(-1);
    hintText->SetForegroundColour(textColour());
    computerColumn->Add(hintText, 0, wxALL, 5);

    // Twenty-pixel gaps above and below the Upload Dives button set it apart from the hint text
    // and from the column's end.
    computerColumn->Add(0, 20, 0, wxEXPAND, 5);

    uploadDivesButton =
        new wxButton(uploadDivesPanel, wxID_ANY, wxT("Upload Dives"), wxDefaultPosition, wxDefaultSize, 0);
    computerColumn->Add(uploadDivesButton, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    computerColumn->Add(0, 20, 0, wxEXPAND, 5);

    // The computer column is centred from top to bottom beside the account column, which stays at
    // the top.
    uploadSizer->Add(computerColumn, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxRIGHT, 10);

    uploadDivesPanel->SetSizer(uploadSizer);
    uploadDivesPanel->Layout();
    uploadSizer->Fit(uploadDivesPanel);
    mainSizer->Add(uploadDivesPanel, 0, wxALL | wxALIGN_CENTER, 20);

    mainSizer->Add(0, 0, 1, 0, 5);

    this->SetSizer(mainSizer);
    this->Layout();
    // Layout places the children, then Fit sizes the dialog to what its visible content asks for,
    // held to the minimum set at the start.
    mainSizer->Fit(this);

    // Centred after Fit, so centring uses the final size.
    this->Centre(wxBOTH);

    // Connect Events
    passwordText->Connect(wxEVT_TEXT_ENTER, wxCommandEventHandler(MainDialogBase::loginButtonOnButtonClick),
                          nullptr, this);
    // Enter in the password field, connected just above, and a click on Login both reach the same
    // handler.
    loginButton->Connect(wxEVT_BUTTON, wxCommandEventHandler(MainDialogBase::loginButtonOnButtonClick),
                         nullptr, this);
    // wxEVT_UPDATE_UI reaches the Login and connect buttons in the toolkit's idle time, so their
    // update handlers can set each button's state without being called from elsewhere.
    loginButton->Connect(wxEVT_UPDATE_UI, wxUpdateUIEventHandler(MainDialogBase::loginButtonOnUpdateUI),
                         nullptr, this);
    FBconnectButton->Connect(
        wxEVT_BUTTON, wxCommandEventHandler(MainDialogBase::FBconnectButtonOnButtonClick), nullptr, this);
    FBconnectButton->Connect(
        wxEVT_UPDATE_UI, wxUpdateUIEventHandler(MainDialogBase::FBconnectButtonOnUpdateUI), nullptr, this);
    selectMakeChoice->Connect(wxEVT_CHOICE, wxCommandEventHandler(MainDialogBase::selectMakeChoiceOnChoice),
                              nullptr, this);
    selectModelChoice->Connect(wxEVT_CHOICE, wxCommandEventHandler(MainDialogBase::selectModelChoiceOnChoice),
                               nullptr, this);
    scanButton->Connect(wxEVT_BUTTON, wxCommandEventHandler(MainDialogBase::scanButtonOnButtonClick), nullptr,
                        this);
    uploadDivesButton->Connect(
        wxEVT_BUTTON, wxCommandEventHandler(MainDialogBase::uploadDivesButtonOnButtonClick), nullptr, this);
}

// Disconnects the same nine events, each with the handler and sink it was connected with. wx
// removes an entry only when these match, so this list and the constructor's must be changed
// together.
MainDialogBase::~MainDialogBase() {
    // Disconnect Events
    passwordText->Disconnect(wxEVT_TEXT_ENTER,
                             wxCommandEventHandler(MainDialogBase::loginButtonOnButtonClick), nullptr, this);
    loginButton->Disconnect(wxEVT_BUTTON, wxCommandEventHandler(MainDialogBase::loginButtonOnButtonClick),
                            nullptr, this);
    loginButton->Disconnect(wxEVT_UPDATE_UI, wxUpdateUIEventHandler(MainDialogBase::loginButtonOnUpdateUI),
                            nullptr, this);
    FBconnectButton->Disconnect(
        wxEVT_BUTTON, wxCommandEventHandler(MainDialogBase::FBconnectButtonOnButtonClick), nullptr, this);
    FBconnectButton->Disconnect(
        wxEVT_UPDATE_UI, wxUpdateUIEventHandler(MainDialogBase::FBconnectButtonOnUpdateUI), nullptr, this);
    selectMakeChoice->Disconnect(
        wxEVT_CHOICE, wxCommandEventHandler(MainDialogBase::selectMakeChoiceOnChoice), nullptr, this);
    selectModelChoice->Disconnect(
        wxEVT_CHOICE, wxCommandEventHandler(MainDialogBase::selectModelChoiceOnChoice), nullptr, this);
    scanButton->Disconnect(wxEVT_BUTTON, wxCommandEventHandler(MainDialogBase::scanButtonOnButtonClick), nullptr,
                           this);
    uploadDivesButton->Disconnect(
        wxEVT_BUTTON, wxCommandEventHandler(MainDialogBase::uploadDivesButtonOnButtonClick), nullptr, this);
}

///////////////////////////////////////////////////////////////////////////

UploadDivesProgressDialogBase::UploadDivesProgressDialogBase(wxWindow* parent, wxWindowID id,
                                                             const wxString& title, const wxPoint& pos,
                                                             const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    acceptIgnoredSizerFlags();
    // Only a minimum width of 450 is set; the height follows what Fit computes from the content.
    this->SetSizeHints(wxSize(450, -1), wxDefaultSize);
    this->SetBackgroundColour(dialogColour());

    wxBoxSizer* mainSizer;
    mainSizer = new wxBoxSizer(wxVERTICAL);

    progressPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    progressPanel->SetBackgroundColour(panelColour());

    wxBoxSizer* progressSizer;
    progressSizer = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* statusBox;
    statusBox = new wxBoxSizer(wxVERTICAL);

    statusBox->Add(0, 0, 1, wxEXPAND, 5);

    statusText =
        new wxStaticText(progressPanel, wxID_ANY, wxT("Status:"), wxDefaultPosition, wxDefaultSize, 0);
    statusText->Wrap(-1);
    statusText->SetForegroundColour(textColour());
    statusBox->Add(statusText, 1, wxEXPAND | wxALIGN_BOTTOM | wxLEFT | wxRIGHT, 10);

    // The status box takes four shares of the panel's spare height against one each for the gauge,
    // action and done rows; inside the box, the spacer and the status text split that share
    // equally.
    progressSizer->Add(statusBox, 4, wxEXPAND, 5);

    wxBoxSizer* gaugeRow;
    gaugeRow = new wxBoxSizer(wxHORIZONTAL);

    // Range 100, so the gauge's values are percentages; the derived dialog sets the same range
    // again.
    progressGauge =
        new wxGauge(progressPanel, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    // The bar starts empty while the text beside it reads 100%; the derived dialog sets both
    // together when it starts following a job.
    progressGauge->SetValue(0);
    // The bar in the link's dark blue on a white trough edged in the text's
    // colour: it stands out on the panel under a light and a dark theme alike.
    paintGauge(progressGauge, linkColour(), *wxWHITE, textColour());
    // Eight shares of the row's spare width go to the bar and one to the percentage text, which is
    // at least 50 pixels wide.
    gaugeRow->Add(progressGauge, 8, wxEXPAND | wxALL, 5);

    percentText =
        new wxStaticText(progressPanel, wxID_ANY, wxT("100%"), wxDefaultPosition, wxSize(50, -1), 0);
    percentText->Wrap(-1);
    percentText->SetForegroundColour(textColour());
    gaugeRow->Add(percentText, 1, wxALL | wxALIGN_RIGHT, 5);

    progressSizer->Add(gaugeRow, 1, wxEXPAND, 5);

    wxBoxSizer* actionBox;
    actionBox = new wxBoxSizer(wxVERTICAL);

    actionBox->Add(0, 0, 1, wxEXPAND, 5);

    actionButton = new wxButton(progressPanel, wxID_ANY, wxT("Cancel"), wxDefaultPosition, wxDefaultSize, 0);
    actionBox->Add(actionButton, 0, wxALL | wxALIGN_RIGHT, 5);

    progressSizer->Add(actionBox, 1, wxEXPAND, 5);

    wxBoxSizer* doneRow;
    doneRow = new wxBoxSizer(wxHORIZONTAL);

    doneRow->Add(0, 0, 1, wxEXPAND, 5);

    // Both the action button and the done button are built visible. The derived dialog shows the
    // action button while it follows a job and swaps in this one when the job ends.
    doneButton = new wxButton(progressPanel, wxID_ANY, wxT("Finalize on Sorvane"), wxDefaultPosition,
                              wxDefaultSize, 0);
    doneRow->Add(doneButton, 0, wxALL | wxALIGN_RIGHT, 5);

    progressSizer->Add(doneRow, 1, wxEXPAND, 5);

    progressPanel->SetSizer(progressSizer);
    progressPanel->Layout();
    progressSizer->Fit(progressPanel);
    // The panel fills the dialog except for a 20-pixel margin of dialog colour all round.
    mainSizer->Add(progressPanel, 1, wxEXPAND | wxALL, 20);

    this->SetSizer(mainSizer);
    this->Layout();
    mainSizer->Fit(this);

    this->Centre(wxBOTH);

    // Connect Events
    actionButton->Connect(wxEVT_BUTTON,
                          wxCommandEventHandler(UploadDivesProgressDialogBase::actionButtonOnButtonClick),
                          nullptr, this);
    // Each button has its own handler, and the derived progress dialog overrides both.
    doneButton->Connect(wxEVT_BUTTON,
                        wxCommandEventHandler(UploadDivesProgressDialogBase::doneButtonOnButtonClick),
                        nullptr, this);
}

// Mirrors the two connections of the constructor, handler for handler.
UploadDivesProgressDialogBase::~UploadDivesProgressDialogBase() {
    // Disconnect Events
    actionButton->Disconnect(wxEVT_BUTTON,
                             wxCommandEventHandler(UploadDivesProgressDialogBase::actionButtonOnButtonClick),
                             nullptr, this);
    doneButton->Disconnect(wxEVT_BUTTON,
                           wxCommandEventHandler(UploadDivesProgressDialogBase::doneButtonOnButtonClick),
                           nullptr, this);
}

///////////////////////////////////////////////////////////////////////////

AboutDialogBase::AboutDialogBase(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                 const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    acceptIgnoredSizerFlags();
    // Only a minimum width of 400 is set; the height comes from the content.
    this->SetSizeHints(wxSize(400, -1), wxDefaultSize);
    this->SetBackgroundColour(dialogColour());

    wxBoxSizer* mainSizer;
    mainSizer = new wxBoxSizer(wxVERTICAL);

    aboutPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    aboutPanel->SetBackgroundColour(panelColour());

    wxBoxSizer* aboutSizer;
    aboutSizer = new wxBoxSizer(wxVERTICAL);

    iconBitmap = new wxStaticBitmap(aboutPanel, wxID_ANY, *icon_bw_png_to_wx_bitmap(), wxDefaultPosition,
                                    wxDefaultSize, 0);
    aboutSizer->Add(iconBitmap, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    titleText = new wxStaticText(aboutPanel, wxID_ANY, wxT("SorvaneAgent"), wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE);
    titleText->Wrap(-1);
    titleText->SetForegroundColour(textColour());
    // Bold at the default font's point size, so the title follows the desktop's font size.
    titleText->SetFont(wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL,
                              wxFONTWEIGHT_BOLD, false, wxEmptyString));
    aboutSizer->Add(titleText, 1, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    aboutText = new wxStaticText(aboutPanel, wxID_ANY,
                                 wxT("Version\nCopyright (C) 2014 Sorvane\nSorvaneAgent sends the dives of "
                                     "your dive computer to Sorvane."),
                                 wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE);
    aboutText->Wrap(-1);
    aboutText->SetForegroundColour(textColour());
    aboutSizer->Add(aboutText, 0, wxALL, 5);

    // LabelColoured again: without it, the link colour set next would lose to the theme's, and its
    // SetLabel keeps that colour after a label change. The link's label and target are the same
    // address.
    siteLink = new LabelColoured<wxHyperlinkCtrl>(aboutPanel, wxID_ANY, wxT("https://www.sorvane.com/"),
                                                  wxT("https://www.sorvane.com/"), wxDefaultPosition,
                                                  wxDefaultSize, wxHL_DEFAULT_STYLE);
    siteLink->SetForegroundColour(linkColour());
    aboutSizer->Add(siteLink, 0, wxALL, 5);

    // wxID_OK, and SetDefault below makes it the button that Enter presses.
    okButton = new wxButton(aboutPanel, wxID_OK, wxT("Ok"), wxDefaultPosition, wxDefaultSize, 0);

    okButton->SetDefault();
    // Proportion 1 gives the button's item a share of the spare height, and wxALIGN_RIGHT puts the
    // button at the panel's right edge.
    aboutSizer->Add(okButton, 1, wxALL | wxALIGN_RIGHT, 5);

    aboutPanel->SetSizer(aboutSizer);
    aboutPanel->Layout();
    aboutSizer->Fit(aboutPanel);
    mainSizer->Add(aboutPanel, 1, wxEXPAND | wxALL, 20);

    this->SetSizer(mainSizer);
    this->Layout();
    mainSizer->Fit(this);

    this->Centre(wxBOTH);

    // Connect Events
    okButton->Connect(wxEVT_BUTTON, wxCommandEventHandler(AboutDialogBase::okButtonOnButtonClick), nullptr,
                      this);
}

// Mirrors the single connection of the constructor.
AboutDialogBase::~AboutDialogBase() {
    // Disconnect Events
    okButton->Disconnect(wxEVT_BUTTON, wxCommandEventHandler(AboutDialogBase::okButtonOnButtonClick), nullptr,
                         this);
}

///////////////////////////////////////////////////////////////////////////

LogDialogBase::LogDialogBase(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                             const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    acceptIgnoredSizerFlags();
    // No size hints, and unlike the other dialogs there is no Fit at the end, so the dialog keeps
    // the size it is created with and Layout only places the content inside it.
    this->SetSizeHints(wxDefaultSize, wxDefaultSize);
    this->SetBackgroundColour(dialogColour());

    wxBoxSizer* mainSizer;
    mainSizer = new wxBoxSizer(wxVERTICAL);

    // Stretch spacers go above and below the panel, which has proportion 1 itself, so the three
    // split the spare height equally.
    mainSizer->Add(0, 0, 1, 0, 5);

    logPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    logPanel->SetBackgroundColour(panelColour());

    wxBoxSizer* logSizer;
    logSizer = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* titleRow;
    titleRow = new wxBoxSizer(wxHORIZONTAL);

    // Spacers on both sides centre the title in its row.
    titleRow->Add(0, 0, 1, wxEXPAND, 5);

    titleText = new wxStaticText(logPanel, wxID_ANY, wxT("Send Log"), wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE);
    titleText->Wrap(-1);
    titleText->SetForegroundColour(textColour());
    // A fixed 20-point bold title, whatever the desktop's font size.
    titleText->SetFont(
        wxFont(20, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false, wxEmptyString));
    titleRow->Add(titleText, 0, wxALL, 5);

    titleRow->Add(0, 0, 1, wxEXPAND, 5);

    logSizer->Add(titleRow, 1, wxEXPAND, 5);

    wxBoxSizer* emailRow;
    emailRow = new wxBoxSizer(wxHORIZONTAL);

    emailLabel = new wxStaticText(logPanel, wxID_ANY, wxT("Email"), wxDefaultPosition, wxDefaultSize, 0);
    emailLabel->Wrap(-1);
    emailLabel->SetForegroundColour(textColour());
    emailRow->Add(emailLabel, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    emailText = new wxTextCtrl(logPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    // The email and subject fields get neither a set font nor a length setting, unlike the main
    // dialog's sign-in fields.
    emailRow->Add(emailText, 3, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    logSizer->Add(emailRow, 1, wxEXPAND, 5);

    wxBoxSizer* subjectRow;
    subjectRow = new wxBoxSizer(wxHORIZONTAL);

    subjectLabel = new wxStaticText(logPanel, wxID_ANY, wxT("Subject"), wxDefaultPosition, wxDefaultSize, 0);
    subjectLabel->Wrap(-1);
    subjectLabel->SetForegroundColour(textColour());
    subjectRow->Add(subjectLabel, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    subjectText = new wxTextCtrl(logPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    subjectRow->Add(subjectText, 3, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    logSizer->Add(subjectRow, 1, wxEXPAND, 5);

    wxBoxSizer* messageRow;
    messageRow = new wxBoxSizer(wxHORIZONTAL);

    messageLabel = new wxStaticText(logPanel, wxID_ANY, wxT("Message"), wxDefaultPosition, wxDefaultSize, 0);
    messageLabel->Wrap(-1);
    messageLabel->SetForegroundColour(textColour());
    messageRow->Add(messageLabel, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    messageText =
        new wxTextCtrl(logPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
    // wxEXPAND lets the multi-line message field take its row's full height, so it grows with the
    // dialog.
    messageRow->Add(messageText, 3, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 5);

    logSizer->Add(messageRow, 1, wxEXPAND, 5);

    wxBoxSizer* sendRow;
    sendRow = new wxBoxSizer(wxHORIZONTAL);

    sendRow->Add(0, 0, 1, wxEXPAND, 5);

    // The spacer before it pushes the Send Log button to the row's right end.
    sendLogButton = new wxButton(logPanel, wxID_ANY, wxT("Send Log"), wxDefaultPosition, wxDefaultSize, 0);
    sendRow->Add(sendLogButton, 0, wxALL, 5);

    logSizer->Add(sendRow, 1, wxEXPAND, 5);

    logPanel->SetSizer(logSizer);
    logPanel->Layout();
    logSizer->Fit(logPanel);
    mainSizer->Add(logPanel, 1, wxEXPAND | wxALL, 10);

    mainSizer->Add(0, 0, 1, wxEXPAND, 5);

    this->SetSizer(mainSizer);
    this->Layout();

    // Centred at the size it was created with, since no Fit changed it.
    this->Centre(wxBOTH);

    // Connect Events
    sendLogButton->Connect(wxEVT_BUTTON, wxCommandEventHandler(LogDialogBase::OnClickSendLog), nullptr, this);
}

// Mirrors the constructor's one connection.
LogDialogBase::~LogDialogBase() {
    // Disconnect Events
    sendLogButton->Disconnect(wxEVT_BUTTON, wxCommandEventHandler(LogDialogBase::OnClickSendLog), nullptr,
                              this);
}
