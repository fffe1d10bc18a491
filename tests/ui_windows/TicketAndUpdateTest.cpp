// The support-ticket form and the tray's update check, against the development service.
#include <gtest/gtest.h>
#include <wx/log.h>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Base64.h"
#include "foundation/Logger.h"
#include "ui/LogDialog.h"
#include "ui/UpdateCheck.h"
#include "ui_windows/WindowsHarness.h"

namespace windows_test {
namespace {

using TicketForm = TicketProbe;

unsigned ticketCount() {
    return service().state()["tickets"].Size();
}

class Ticket : public WindowsTest {};

TEST_F(Ticket, EmailIsPrefilledFromTheLastSignIn) {
    {
        // Built while the profile is still empty, because WindowsTest::SetUp removes the config
        // file; the inner scope destroys this form before an email is written.
        TicketForm empty;
        EXPECT_EQ(utf8(empty.emailText->GetValue()), "");
        EXPECT_EQ(empty.GetSize(), wxSize(450, 400));
        EXPECT_EQ(utf8(empty.GetTitle()), "Send Log");
    }
    // Stores the email a sign-in leaves in the profile, so the form built next must read it.
    ProfileStore::current().write("login_email", "ann@example.com");
    TicketForm form;
    EXPECT_EQ(utf8(form.emailText->GetValue()), "ann@example.com");
    // Filling in the stored email does not count as a user edit, so the control is not marked as
    // modified.
    EXPECT_FALSE(form.emailText->IsModified());
}

TEST_F(Ticket, FirstMissingFieldIsShownAndNothingIsSent) {
    struct Case {
        const char* email;
        const char* subject;
        const char* message;
        const char* shown;
    };
    // The rows follow the form's order of checks: email, then subject, then message. The second
    // row shows the email is reported even when the rest is valid. The fourth row has nine digits,
    // one fewer than the ten the successful send uses. The fifth row has nine accented characters,
    // which are eighteen UTF-8 bytes; it must still be rejected, so the length is counted in
    // characters, not bytes.
    const Case cases[] = {
        {"", "", "", "Please specify an email"},
        {"", "Crash", "0123456789", "Please specify an email"},
        {"ann@example.com", "", "0123456789", "Please specify a subject"},
        {"ann@example.com", "Crash", "012345678", "Please specify a message or type a more longer message"},
        {"ann@example.com", "Crash", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "Please specify a message or type a more longer message"},
    };
    const unsigned before = ticketCount();
    for (const Case& c : cases) {
        // Clears the boxes recorded for the previous row, so each row sees exactly its own.
        modals().reset();
        TicketForm form;
        form.Show();
        form.emailText->ChangeValue(wxString::FromUTF8(c.email));
        form.subjectText->ChangeValue(wxString::FromUTF8(c.subject));
        form.messageText->ChangeValue(wxString::FromUTF8(c.message));
        // The click runs the form's checks synchronously, so the message box is already recorded
        // when the next line reads it.
        click(form.sendLogButton);
        const auto boxes = modals().messageBoxes();
        // On failure, the expected text is streamed to show which row went wrong.
        ASSERT_EQ(boxes.size(), 1u) << c.shown;
        EXPECT_EQ(boxes[0].message, c.shown);
        EXPECT_EQ(boxes[0].title, "SorvaneAgent");
        EXPECT_TRUE(boxes[0].style & wxCENTRE);
        // A rejected form stays open so the user can correct it.
        EXPECT_TRUE(form.IsShown());
    }
    // Checked once after all rows: not one of them reached the service.
    EXPECT_EQ(ticketCount(), before);
}

TEST_F(Ticket, SentTicketCarriesTheLogAndTheUserAndHidesTheForm) {
    // Signs in, so the sent message gets the user id appended.
    signIn();
    const std::string userId = SorvaneAgent::instance().getLogedUserId();
    ASSERT_FALSE(userId.empty());
    const unsigned before = ticketCount();
    TicketForm form;
    form.Show();
    form.emailText->ChangeValue("ann@example.com");
    form.subjectText->ChangeValue(wxString::FromUTF8("Download stops \u00e0 dive 3"));
    // Ten characters is the shortest message accepted; the nine-character rows above are refused.
    form.messageText->ChangeValue("0123456789");  // exactly ten characters
    SV_LOG("INFO", "%s", "line the support team must see \xc3\xa9");
    // The log is captured after the line above is written and before the click, so the attachment
    // must equal this snapshot.
    const std::string log = Logger::toString();
    click(form.sendLogButton);

    const auto state = service().state();
    ASSERT_EQ(state["tickets"].Size(), before + 1);
    // New tickets are appended, so with three tickets before, the new one is at index 3.
    const auto& ticket = state["tickets"][before];
    EXPECT_STREQ(ticket["email"].GetString(), "ann@example.com");
    EXPECT_STREQ(ticket["subject"].GetString(), "Download stops \u00e0 dive 3");
    // The typed text is followed by a newline, a space and "User_id = " with the signed-in id.
    EXPECT_EQ(std::string(ticket["message"].GetString()), "0123456789\n User_id = " + userId);
    ASSERT_EQ(ticket["attachments"].Size(), 1u);
    const auto& attachment = ticket["attachments"][0];
    EXPECT_STREQ(attachment["name"].GetString(), "log.txt");
    EXPECT_STREQ(attachment["content_type"].GetString(), "text/plain");
    // Compared using the stored length, so the whole string is checked rather than stopping at a
    // zero byte.
    EXPECT_EQ(std::string(attachment["data"].GetString(), attachment["data"].GetStringLength()), log);

    // A successful send hides the form and confirms with a single box.
    EXPECT_FALSE(form.IsShown());
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Your report has been sent.\nWe'll be in touch soon!");
    EXPECT_EQ(boxes[0].title, "SorvaneAgent");
}

// A ticket that cannot be sent says why and what to do, and the form stays as typed.
TEST_F(Ticket, UnsentTicketSaysWhyAndKeepsTheFormAsTyped) {
    // Counted before the loop, to show that neither failing send records a ticket.
    const unsigned before = ticketCount();
    const struct {
        const char* fault;
        const char* shown;
    } cases[] = {
        {"500",
         "Your report could not be sent: the support service answered with an error (HTTP 500).\nPress "
         "\"Send Log\" again in a few minutes; what you wrote is kept."},
        {"drop",
         "Your report could not be sent: the support service could not be reached.\nCheck your internet "
         "connection and press \"Send Log\" again; what you wrote is kept."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        modals().reset();
        service().clearFaults();
        // Only the tickets path is faulted. Clearing first keeps the previous row's fault from
        // also applying.
        service().addFault(std::string(c.fault) + ",path=/api/v1/tickets.json");
        TicketForm form;
        form.Show();
        form.emailText->ChangeValue("ann@example.com");
        form.subjectText->ChangeValue("Subject");
        form.messageText->ChangeValue("A message long enough");
        click(form.sendLogButton);
        const auto boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message, c.shown);
        EXPECT_EQ(boxes[0].title, "SorvaneAgent");
        EXPECT_TRUE(boxes[0].style & wxICON_ERROR);
        EXPECT_TRUE(form.IsShown());
        // The typed text survives the failure, as the message promises.
        EXPECT_EQ(utf8(form.messageText->GetValue()), "A message long enough");
        EXPECT_EQ(utf8(form.subjectText->GetValue()), "Subject");
    }
    service().clearFaults();
    EXPECT_EQ(ticketCount(), before);
}

// The tray's forms delete themselves when closed or sent.
TEST_F(Ticket, TrayFormIsDeletedOnceClosedOrSent) {
    for (const bool send : {false, true}) {
        // Allocated with new and never deleted here: after destroyWhenDone, the form must remove
        // itself, and the destroy handler below detects it.
        auto* form = new TicketForm;
        form->destroyWhenDone();
        bool deleted = false;
        form->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& e) {
            // Comparing the event object means only the form's own destruction sets the flag; Skip
            // lets normal destruction go on.
            if (e.GetEventObject() == form) deleted = true;
            e.Skip();
        });
        form->Show();
        if (send) {
            form->emailText->ChangeValue("ann@example.com");
            form->subjectText->ChangeValue("Subject");
            form->messageText->ChangeValue("A message long enough");
            click(form->sendLogButton);
        } else {
            form->Close();
        }
        // Deletion does not happen inside Close or the click, so events are pumped for up to five
        // seconds. The streamed flag shows which round failed.
        EXPECT_TRUE(pumpUntil([&] { return deleted; }, 5s)) << send;
    }
    // Across both rounds there is one box in total: the confirmation from the sending round.
    // Closing without sending shows none.
    EXPECT_EQ(modals().messageBoxes().size(), 1u);
}

class UpdateCheck : public WindowsTest {};

TEST_F(UpdateCheck, CurrentAgentIsToldSoAndNothingIsOpened) {
    // Stdout is captured because the check prints a line only when it offers a download.
    testing::internal::CaptureStdout();
    runUpdateCheck();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto boxes = modals().messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "You already have the most recent agent version :)");
    EXPECT_EQ(boxes[0].title, "Update");
    EXPECT_TRUE(boxes[0].style & wxICON_QUESTION);
    EXPECT_TRUE(openedInBrowser().empty());
}

TEST_F(UpdateCheck, NewVersionIsOfferedAndOpenedOnlyOnYes) {
    // Restarts the service with a far later agent version, so the check finds an update.
    // restartService keeps the same address, so the agent needs no new settings.
    restartService({"--agent-version", "20990101"});
    const std::string address = service().base() + "downloads/agent_win32";
    // The question is answered No first, then Yes; only the Yes round may open the browser.
    for (const int answer : {wxID_NO, wxID_YES}) {
        modals().reset();
        modals().answerMessagesWith(answer);
        testing::internal::CaptureStdout();
        runUpdateCheck();
        // The address follows "check for update" with no space between them.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "check for update" + address + "\n");
        const auto boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message, "A new version can be downloaded, do you want to download it?");
        EXPECT_EQ(boxes[0].title, "Question");
        EXPECT_TRUE(boxes[0].style & wxYES_NO);
        EXPECT_TRUE(boxes[0].style & wxNO_DEFAULT);
    }
    // The browser script appends to its record file outside this process, so the test waits.
    // Exactly one line proves that the No answer opened nothing.
    EXPECT_TRUE(pumpUntil([&] { return openedInBrowser().size() == 1; }, 10s));
    EXPECT_EQ(openedInBrowser(), std::vector<std::string>{address});
    // Restores the default service for the tests that follow.
    restartService({});
}

TEST_F(UpdateCheck, FailedCheckIsNeitherAnswer) {
    for (const char* fault : {"500", "badjson", "wrongtype", "drop"}) {
        modals().reset();
        service().clearFaults();
        // Each fault makes the version request fail in a different way.
        service().addFault(std::string(fault) + ",path=/api/version");
        testing::internal::CaptureStdout();
        runUpdateCheck();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << fault;
        const auto boxes = modals().messageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << fault;
        EXPECT_EQ(boxes[0].title, "Update") << fault;
        // rfind starting at position 0 tests for a prefix; the detail after the prefix differs by
        // fault.
        EXPECT_EQ(boxes[0].message.rfind("The update check failed:\n", 0), 0u) << boxes[0].message;
        EXPECT_TRUE(boxes[0].style & wxICON_ERROR) << fault;
    }
    service().clearFaults();
    EXPECT_TRUE(openedInBrowser().empty());
}

}  // namespace
}  // namespace windows_test
