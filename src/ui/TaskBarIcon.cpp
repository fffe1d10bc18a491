// Placeholder until the tray menu lands: an icon with an empty menu.
#include "ui/TaskBarIcon.h"

wxBEGIN_EVENT_TABLE(SorvaneAgentTaskBarIcon, wxTaskBarIcon)
wxEND_EVENT_TABLE()

SorvaneAgentTaskBarIcon::SorvaneAgentTaskBarIcon(wxTaskBarIconType iconType) : wxTaskBarIcon(iconType) {}

wxMenu* SorvaneAgentTaskBarIcon::CreatePopupMenu() {
    m_menu = new wxMenu;
    return m_menu;
}

bool SorvaneAgentTaskBarIcon::haveQuitMenuFromSystem() {
    return false;
}

void SorvaneAgentTaskBarIcon::SureProcessToForeground() {}
