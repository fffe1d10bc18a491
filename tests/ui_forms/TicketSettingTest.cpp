// A ticket address that would carry the agent's log in clear over the network
// (plain http:// to another machine, as this program's settings give it): the
// form sends nothing, and its box says which setting must change and how.
#include <gtest/gtest.h>

#include "agent/Settings.h"
#include "agent/SorvaneAgent.h"
#include "ui_support/UiTest.h"
#include "ui_windows/WindowProbes.h"

namespace ui_test {
namespace {

using TicketForm = windows_test::TicketProbe;

class TicketSetting : public UiTest {};

TEST_F(TicketSetting, TheBoxSaysWhichSettingStopsTheTicket) {
    ASSERT_EQ(SorvaneAgent::instance().settings().ticketUrl, "http://tickets.example.org/");
    TicketForm form;
    form.Show();
    form.emailText->ChangeValue("ann@example.com");
    form.subjectText->ChangeValue("Subject");
    form.messageText->ChangeValue("A message long enough");
    click(form.sendLogButton);
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(
        boxes[0].message,
        "Your report cannot be sent: the setting ticket_url (http://tickets.example.org/) must be an "
        "https:// address (plain http:// only on this machine: localhost, 127.x.x.x, [::1]).\nChange that "
        "setting, start SorvaneAgent again and press \"Send Log\" once more.");
    EXPECT_EQ(boxes[0].title, "SorvaneAgent");
    EXPECT_TRUE(form.IsShown());
    EXPECT_EQ(utf8(form.messageText->GetValue()), "A message long enough");
}

}  // namespace
}  // namespace ui_test
