/*
 * Checks and sends a support ticket: the typed e-mail, subject and message are validated by
 * checkTicketForm, then sent through the agent with the signed-in user's id and the whole log. A
 * 200 status hides the form and thanks the diver; any other status keeps the form and explains
 * why. With destroyWhenDone set, both closing and a successful send destroy the window.
 */
#include "ui/LogDialog.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/SupportTicket.h"
#include "foundation/Logger.h"
#include "ui/WindowLook.h"

namespace {

// The box is modal and titled with the program's name; `icon` is added to the flags, so the
// default 0 shows no extra icon.
void tellUser(wxWindow* parent, const wxString& text, long icon = 0) {
    wxMessageDialog box(parent, text, wxString::FromUTF8(SorvaneAgent::AppName()), wxOK | wxCENTRE | icon);
    box.ShowModal();
}

// Why the ticket did not go and what the diver can do about it.
std::string unsentText(int status, const std::string& settingProblem) {
    // A setting problem is checked first, so it is reported even when the status is 0.
    if (!settingProblem.empty())
        return "Your report cannot be sent: " + settingProblem +
               ".\nChange that setting, start SorvaneAgent again and press \"Send Log\" once more.";
    // Status 0 is read as no answer at all; any other status is quoted, e.g. 503 gives "(HTTP
    // 503)".
    if (status == 0)
        return "Your report could not be sent: the support service could not be reached.\nCheck your "
               "internet connection and press \"Send Log\" again; what you wrote is kept.";
    return "Your report could not be sent: the support service answered with an error (HTTP " +
           std::to_string(status) + ").\nPress \"Send Log\" again in a few minutes; what you wrote is kept.";
}

}  // namespace

LogDialog::LogDialog()
    : LogDialogBase(nullptr, wxID_ANY, wxT("Send Log"), wxDefaultPosition, wxSize(450, 400),
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    // The e-mail saved at sign-in pre-fills the field; ChangeValue raises no text-change event.
    const std::string email = ProfileStore::current().read("login_email");
    if (!email.empty()) emailText->ChangeValue(wxString::FromUTF8(email));
    Bind(wxEVT_CLOSE_WINDOW, &LogDialog::onClose, this);
    dressWindow(this);
}

void LogDialog::destroyWhenDone() {
    destroyWhenDone_ = true;
}

void LogDialog::onClose(wxCloseEvent& event) {
    // Otherwise Skip lets the toolkit's default close handling run.
    if (destroyWhenDone_)
        Destroy();
    else
        event.Skip();
}

void LogDialog::OnClickSendLog(wxCommandEvent& /*event*/) {
    // Typed text goes out as UTF-8, the desktop's own encoding here, so that
    // no character the diver typed is lost on the way.
    const std::string email = emailText->GetValue().utf8_string();
    const std::string subject = subjectText->GetValue().utf8_string();
    const std::string message = messageText->GetValue().utf8_string();
    const std::string problem = checkTicketForm(email, subject, message);
    // A non-empty text names what is wrong; nothing is sent.
    if (!problem.empty()) {
        tellUser(this, wxString::FromUTF8(problem));
        return;
    }
    SorvaneAgent& agent = SorvaneAgent::instance();
    const int status =
        agent.send_log(makeTicketForm(email, subject, message, agent.getLogedUserId(), Logger::toString()));
    if (status == 200) {
        // The form is hidden before the message and destroyed only after the modal box has
        // returned, because that box uses it as its parent.
        Hide();
        tellUser(this, wxString::FromUTF8("Your report has been sent.\nWe'll be in touch soon!"));
        if (destroyWhenDone_) Destroy();
        return;
    }
    // The form stays as typed, so the diver can press "Send Log" again.
    const std::string text = unsentText(status, agent.ticketProblem());
    tellUser(this, wxString::FromUTF8(text), wxICON_ERROR);
}
