#pragma once
// User actions as the controls report them. Without GoogleTest, so that the
// benches press the same buttons as the tests.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

namespace ui_test {

inline void click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

inline void pressEnter(wxTextCtrl* text) {
    wxCommandEvent event(wxEVT_TEXT_ENTER, text->GetId());
    event.SetEventObject(text);
    event.SetString(text->GetValue());
    text->ProcessWindowEvent(event);
}

inline void choose(wxChoice* choice, int index) {
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(index);
    event.SetString(choice->GetString(static_cast<unsigned>(index)));
    choice->ProcessWindowEvent(event);
}

}  // namespace ui_test
