#pragma once

#include "ui/sorvane_agent_forms.h"

// The support-ticket form: e-mail, subject and message go to the ticket
// service with the agent's whole log attached. Each "Send Log" of the tray
// makes a new one; it hides itself once the ticket has been sent.
class LogDialog : public LogDialogBase {
public:
    LogDialog();

protected:
    void OnClickSendLog(wxCommandEvent& event) override;
};
