/*
 * Asks the diver for a Bluetooth pairing PIN in a modal text box on the window thread. A download
 * thread posts the question with CallAfter and checks the future every 100 ms.
 * stopAskingBluetoothPins sets the shared flag, which releases any waiting thread with an empty
 * answer. useBluetoothLE passes askBluetoothPin to the drivers' access codes.
 */
#include "ui/BluetoothPin.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/textdlg.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "agent/BleAccessCodes.h"
#include "computers/ComputerLibdc.h"
#include "foundation/Logger.h"
#include "platform/Bluetooth.h"
#include "ui/SorvaneAgentApp.h"
#include "ui/WindowLook.h"

namespace {

// Read by both threads; once set it is never cleared, so every later ask returns an empty PIN.
std::atomic<bool> g_stopped{false};

std::string askHere(const std::string& address) {
    // Over the dialog the diver is looking at (the progress of the download), if any.
    wxWindow* parent = currentDialog && currentDialog->IsShown() ? currentDialog : nullptr;
    wxTextEntryDialog box(parent,
                          wxString::FromUTF8("The dive computer at " + address +
                                             " shows a PIN. Enter it to pair the computer with this agent:"),
                          "Bluetooth pairing", wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    dressWindow(&box);
    if (box.ShowModal() != wxID_OK) {
        Logger::append("No PIN given for the dive computer at " + address);
        return std::string();
    }
    wxString pin = box.GetValue();
    // Spaces are trimmed at both ends; OK on an empty box also returns an empty PIN.
    pin.Trim(true).Trim(false);
    return pin.utf8_string();
}

}  // namespace

std::string askBluetoothPin(const std::string& address) {
    if (g_stopped || !wxTheApp) return std::string();
    // On the window thread the question is asked directly, because a posted call would only run
    // after this wait had returned.
    if (wxIsMainThread()) return askHere(address);
    // Held by a shared pointer because the posted call may run after this function has returned on
    // stop.
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = answer->get_future();
    wxTheApp->CallAfter([answer, address] {
        try {
            // The flag is checked again when the call runs: a question queued before the end shows
            // no box.
            answer->set_value(g_stopped ? std::string() : askHere(address));
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
    });
    // The window thread may be ending, and then never answers.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (g_stopped) return std::string();
    try {
        return future.get();
    } catch (const std::exception& e) {
        Logger::append(std::string("The PIN could not be asked: ") + e.what());
        return std::string();
    }
}

void stopAskingBluetoothPins() {
    g_stopped = true;
}

void useBluetoothLE() {
    ComputerLibdc::setBluetoothLE(platform::openBleLink, ble_access_codes::credentials(askBluetoothPin));
}
