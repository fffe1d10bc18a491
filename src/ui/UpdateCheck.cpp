/*
 * Runs the check on the calling thread and answers with a modal box. check_update throws on
 * failure, returns an empty address when the agent is current, and otherwise returns the address
 * to download from, which opens in the browser only on Yes.
 */
#include "ui/UpdateCheck.h"

#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <exception>
#include <iostream>

#include "agent/SorvaneAgent.h"
#include "ui/SorvaneAgentApp.h"

void runUpdateCheck() {
    std::string address;
    try {
        address = SorvaneAgent::instance().check_update();
    } catch (const std::exception& e) {
        // Neither "current" nor "new version": the diver learns the check failed.
        wxMessageDialog box(nullptr, wxString::FromUTF8(std::string("The update check failed:\n") + e.what()),
                            wxT("Update"), wxOK | wxICON_ERROR);
        box.ShowModal();
        return;
    }
    if (address.empty()) {
        wxMessageDialog box(nullptr, wxT("You already have the most recent agent version :)"), wxT("Update"),
                            wxOK | wxICON_QUESTION);
        box.ShowModal();
        return;
    }
    wxMessageDialog box(nullptr, wxT("A new version can be downloaded, do you want to download it?"),
                        wxT("Question"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    // No is the default button, so Enter declines the download.
    if (box.ShowModal() == wxID_YES) openInBrowser(address);
    std::cout << "check for update" << address << std::endl;
}
