#pragma once

#include "ui/sorvane_agent_forms.h"

// The support-ticket form: e-mail, subject and message go to the ticket
// service with the agent's whole log attached. Each "Send Log" of the tray
// makes a new one; it hides itself once the ticket has been sent.
class LogDialog : public LogDialogBase {
public:
    LogDialog();

    // The form deletes itself once closed or sent, so that each "Send Log" of
    // the tray does not leave a hidden window behind.
    void destroyWhenDone();

protected:
    void OnClickSendLog(wxCommandEvent& event) override;

private:
    void onClose(wxCloseEvent& event);

    bool destroyWhenDone_ = false;
};
