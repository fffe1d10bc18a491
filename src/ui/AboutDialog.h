#pragma once

#include "ui/sorvane_agent_forms.h"

// The About box: the agent's icon, name, version and notices, and a link to
// the service's web site. Its "Ok" button carries wxID_OK, so the dialog's
// standard handling closes it.
class AboutDilog : public AboutDialogBase {
public:
    AboutDilog();
};
