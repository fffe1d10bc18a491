/*
 * Fills the About box's controls with the agent's version and notice text and with a link to the
 * configured web root. It then refits and centres the dialog and applies the agent's window look.
 */
#include "ui/AboutDialog.h"

#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "ui/WindowLook.h"

AboutDilog::AboutDilog()
    : AboutDialogBase(nullptr, -1, wxT("About SorvaneAgent"), wxDefaultPosition, wxDefaultSize,
                      wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    aboutText->SetLabel(
        wxT("Version 1.0.3 build #20141029\n"
            "Copyright (C) 2014 Sorvane\n"
            "\n"
            "SorvaneAgent is based on the libdivecomputer library\n"
            "https://www.libdivecomputer.org/\n"
            "\n"));
    // The link's label and its target are the same text: the configured web root with a trailing
    // slash.
    const wxString site = wxString::FromUTF8(SorvaneAgent::instance().settings().webRoot() + "/");
    siteLink->SetLabel(site);
    siteLink->SetURL(site);
    // The new texts are longer than the layout's own: fit the dialog to them.
    GetSizer()->Fit(this);
    Centre(wxBOTH);
    dressWindow(this);
}
