#include "ui/LogDialog.h"
#include "agent/ProfileStore.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include "agent/SorvaneAgent.h"
#include "agent/SupportTicket.h"
#include "foundation/Logger.h"

namespace {

void tellUser(wxWindow* parent, const wxString& text) {
    wxMessageDialog box(parent, text, wxT("Sorvane agent"), wxOK | wxCENTRE);
    box.ShowModal();
}

}  // namespace

LogDialog::LogDialog()
    : LogDialogBase(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(450, 400),
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    const std::string email = ProfileStore::current().read("login_email");
    if (!email.empty()) emailText->ChangeValue(wxString::FromUTF8(email));
    Bind(wxEVT_CLOSE_WINDOW, &LogDialog::onClose, this);
}

void LogDialog::destroyWhenDone() {
    destroyWhenDone_ = true;
}

void LogDialog::onClose(wxCloseEvent& event) {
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
    if (!problem.empty()) {
        tellUser(this, wxString::FromUTF8(problem));
        return;
    }
    SorvaneAgent& agent = SorvaneAgent::instance();
    const int status =
        agent.send_log(makeTicketForm(email, subject, message, agent.getLogedUserId(), Logger::toString()));
    if (status == 200) {
        Hide();
        tellUser(this, wxString::FromUTF8("Your report has been sent\n We\u2019ll be in touch soon !"));
        if (destroyWhenDone_) Destroy();
        return;
    }
    // The form stays as typed, so the diver can press "Send Log" again.
    const std::string why = agent.ticketProblem();
    if (why.empty())
        wxLogError("%s", "Your report cannot be sent yet.");
    else
        wxLogError("%s", wxString::FromUTF8("Your report cannot be sent yet: " + why + "."));
}
