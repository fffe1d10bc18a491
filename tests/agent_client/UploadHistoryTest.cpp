/*
 * Exercises UploadHistory, which keeps two numbered sets of entries in the profile: upload records
 * (pending or sent, each with a completion address) and offline slots holding the dives, session
 * token and log of an upload not yet delivered. A record names its slot through `offlineSlotN`;
 * records written without that link fall back to the slot given by `kMaximumNumberOffline`.
 * `sendPending` reads the slot and hands it to an injected Sender. On a successful answer it marks
 * every record sharing that slot as sent, stores the completion address and empties the slot's
 * document and log. An unanswered send leaves the records marked possibly received, and they are
 * sent again only when the caller passes the retry flag.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestServer.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "agent/UploadHistory.h"
#include "foundation/SVException.h"

using namespace profile_keys;

namespace {

class UploadHistoryTest : public ::testing::Test {
protected:
    // Reduces records to their numbers so the order a listing returns can be compared directly.
    static std::vector<long> numbers(const std::vector<UploadHistory::Record>& records) {
        std::vector<long> n;
        for (const auto& r : records) n.push_back(r.number);
        return n;
    }
    // Token, document and log all carry the tag, so a test can tell which slot was read or sent.
    // The user id is "42" in every upload built here.
    static OfflineUpload upload(const std::string& tag) {
        return {"42",
                "token-" + tag,
                "Rk5hNiJc1AtRe4Wo",
                "<dives>" + tag + "</dives>",
                "log " + tag,
                "SorvaneAgent v1.0.1",
                "SUUNTO"};
    }

    static PostResult answer(int status, const std::string& body) {
        return {PostResult::Answered, status, body};
    }
    // The session the profile holds, as a sign-in saves it.
    static void saveSession(const std::string& token, const std::string& userId, const std::string& email = "") {
        // `user_id` is what a pending upload's own user id is compared with when this session's
        // token stands in for an expired one.
        std::string json = R"({"token":")" + token + R"(","user":"Ann","user_id":")" + userId +
                           R"(","user_picture_url":"http://127.0.0.1:1/p.png","expiration":"2030-01-01T00:00:00Z")";
        if (!email.empty()) json += R"(,"email":")" + email + "\"";
        // Stored sealed under `kUserInfo`. Tests later copy this sealed value into another entry
        // to get a token that cannot be opened.
        ProfileStore::current().writeSecure(kUserInfo, json + "}");
    }

    TempHome home;
    // Every upload handed to the sender, refused ones included, so its size counts the requests
    // made.
    std::vector<OfflineUpload> sent;
    // The service: accepts every upload, or only those with the token in
    // `validToken` when set; gives no reply at all while `delivery` says so.
    PostResult::Delivery delivery = PostResult::Answered;
    std::string validToken;
    // Each call is recorded first. While `delivery` is not Answered it returns a status-less
    // result. A token other than a non-empty `validToken` gets a 401 with a session message.
    // Otherwise it returns 200 with a completion address that embeds the document, so the stored
    // address shows which slot went out.
    UploadHistory::Sender send = [this](const OfflineUpload& u) {
        sent.push_back(u);
        if (delivery != PostResult::Answered) return PostResult{delivery, 0, std::string()};
        if (!validToken.empty() && u.authToken != validToken)
            return answer(401, R"({"success":false,"message":"Your session has expired, please sign in again"})");
        return answer(200, R"({"success":true,"completion_form_url":"http://sorvane.test/done/)" + u.document +
                               "\"}");
    };
    static constexpr auto kSent = UploadHistory::SendResult::Sent;
};

TEST_F(UploadHistoryTest, RecordsAreNumberedAndFormatted) {
    // Pins the time zone so the record's formatted local time does not depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // The first record gets number 0. A sent record sets `kCheckLastUpload` and leaves the pending
    // flag untouched.
    EXPECT_EQ(UploadHistory::addRecord("http://sorvane.test/f/0", false, 1417391940), 0);
    EXPECT_EQ(ProfileStore::current().read("completionURL0"), "http://sorvane.test/f/0");
    EXPECT_EQ(ProfileStore::current().read("currentDateTime0"), "2014/11/30 - 23:59");
    EXPECT_EQ(ProfileStore::current().read("isPending0"), "false");
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumber), "0");
    EXPECT_EQ(ProfileStore::current().read(kCheckLastUpload), "yes");
    EXPECT_EQ(ProfileStore::current().read(kCheckPendingUpload), "");

    // Numbers continue from `kMaximumNumber` rather than from a count of records: a maximum of 6
    // makes the next record 7.
    ProfileStore::current().write(kMaximumNumber, "6");
    EXPECT_EQ(UploadHistory::addRecord("", true, 1417391940), 7);
    EXPECT_EQ(ProfileStore::current().read("isPending7"), "true");
    EXPECT_EQ(ProfileStore::current().read("completionURL7"), "");
    EXPECT_EQ(ProfileStore::current().read(kCheckPendingUpload), "yes");
    // Made without a slot of its own: linked to none, never to another upload's.
    EXPECT_EQ(ProfileStore::current().read("offlineSlot7"), "-1");
    // This slot 0 must not be picked up by record 8, whose link is -1, so the send is refused
    // before the sender is called.
    UploadHistory::storeOffline(upload("other"));
    EXPECT_EQ(UploadHistory::addRecord("", true, 1417391940), 8);
    try {
        UploadHistory::sendPending(8, send);
        ADD_FAILURE() << "sent another upload's dives";
    } catch (const SVException& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("its dive document is missing from offline slot -1"));
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(UploadHistoryTest, NumbersReadLikeAtoi) {
    // Parsing works like atoi: leading spaces are skipped, trailing text is ignored, no digits
    // gives 0, a sign is honoured and overflow clamps to 2147483647. Only an empty value yields
    // the default.
    const std::vector<std::pair<std::string, long>> cases = {{"", -1},
                                                             {"5", 5},
                                                             {"  12abc", 12},
                                                             {"abc", 0},
                                                             {"-3", -3},
                                                             {"+4", 4},
                                                             {"99999999999999999999", 2147483647}};
    for (const auto& c : cases) {
        ProfileStore::current().write(kMaximumNumber, c.first);
        EXPECT_EQ(UploadHistory::readNumber(kMaximumNumber, -1), c.second) << c.first;
    }
}

TEST_F(UploadHistoryTest, MenusListTheNewestFiveOfEachKind) {
    EXPECT_FALSE(UploadHistory::showsPendingMenu());
    EXPECT_FALSE(UploadHistory::showsLastMenu());
    // Records 0–7 are pending and 8–9 are sent.
    for (int i = 0; i < 8; ++i) UploadHistory::addRecord("", true, 0);
    for (int i = 0; i < 2; ++i)
        UploadHistory::addRecord("http://sorvane.test/f/" + std::to_string(i), false, 0);
    // Record 3 now counts as neither pending nor sent, so the pending list skips it.
    ProfileStore::current().write("isPending3", "maybe");  // neither kind
    EXPECT_TRUE(UploadHistory::showsPendingMenu());
    EXPECT_TRUE(UploadHistory::showsLastMenu());
    // Newest first, capped at five: 7, 6, 5, 4, then 2 because 3 is skipped.
    EXPECT_EQ(numbers(UploadHistory::pendingRecords()), (std::vector<long>{7, 6, 5, 4, 2}));
    const auto last = UploadHistory::lastRecords();
    EXPECT_EQ(numbers(last), (std::vector<long>{9, 8}));
    EXPECT_EQ(last[0].completionURL, "http://sorvane.test/f/1");

    // The pending menu follows this flag, not the records themselves.
    ProfileStore::current().write(kCheckPendingUpload, "no");
    EXPECT_FALSE(UploadHistory::showsPendingMenu());
    // An unparsable maximum reads as 0, so only record 0 is scanned.
    ProfileStore::current().write(kMaximumNumber, "not a number");
    EXPECT_EQ(numbers(UploadHistory::pendingRecords()), (std::vector<long>{0}));
}

TEST_F(UploadHistoryTest, EveryOfflineUploadGetsItsOwnSlot) {
    EXPECT_EQ(UploadHistory::nextOfflineSlot(), 0);
    // Each upload takes the next slot number, and `kMaximumNumberOffline` holds the last one used.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(UploadHistory::storeOffline(upload(std::to_string(i))), i);
    EXPECT_EQ(ProfileStore::current().read(kMaximumNumberOffline), "2");
    for (int i = 0; i < 3; ++i) {
        const OfflineUpload u = UploadHistory::readOffline(i);
        EXPECT_EQ(u.document, "<dives>" + std::to_string(i) + "</dives>");
        EXPECT_EQ(u.authToken, "token-" + std::to_string(i));
        EXPECT_EQ(u.log, "log " + std::to_string(i));
    }
    // The token is not stored as plain text in the profile file.
    EXPECT_EQ(readWholeFile(home.profile()).find("token-1"), std::string::npos);
}

TEST_F(UploadHistoryTest, PendingRecordSendsItsOwnSlotAndBecomesSent) {
    // Each record is linked to the slot stored for it, so record N sends upload N.
    for (int i = 0; i < 3; ++i) UploadHistory::addRecord("", true, 0, UploadHistory::storeOffline(upload(std::to_string(i))));
    EXPECT_EQ(UploadHistory::sendPending(0, send).status, 200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].document, "<dives>0</dives>");
    EXPECT_EQ(sent[0].authToken, "token-0");
    EXPECT_EQ(ProfileStore::current().read("isPending0"), "false");
    EXPECT_EQ(ProfileStore::current().read("completionURL0"), "http://sorvane.test/done/<dives>0</dives>");
    // Still "yes", because records 1 and 2 remain pending.
    EXPECT_EQ(ProfileStore::current().read(kCheckPendingUpload), "yes");
    // The first finished upload: the menus now list it among the last ones.
    EXPECT_EQ(ProfileStore::current().read(kCheckLastUpload), "yes");
    ASSERT_EQ(UploadHistory::lastRecords().size(), 1u);
    EXPECT_EQ(UploadHistory::lastRecords()[0].number, 0);

    // An unreachable service leaves the profile file byte-for-byte unchanged, record still
    // pending.
    delivery = PostResult::Unreachable;  // offline: nothing changes
    const std::string before = readWholeFile(home.profile());
    EXPECT_EQ(UploadHistory::sendPending(2, send).kind, UploadHistory::SendResult::Unreachable);
    EXPECT_EQ(sent.back().document, "<dives>2</dives>");
    EXPECT_EQ(ProfileStore::current().read("isPending2"), "true");
    EXPECT_EQ(readWholeFile(home.profile()), before);

    delivery = PostResult::Answered;
    EXPECT_EQ(UploadHistory::sendPending(2, send).status, 200);
    EXPECT_EQ(UploadHistory::sendPending(1, send).status, 200);
    EXPECT_EQ(sent.back().document, "<dives>1</dives>");
    // Turns "no" only once the last pending record has been sent.
    EXPECT_EQ(ProfileStore::current().read(kCheckPendingUpload), "no");

    // Sent slots no longer carry their document and log.
    for (const char* k : {"0", "1", "2"}) {
        EXPECT_EQ(ProfileStore::current().read(std::string("xmlFormSend") + k), "") << k;
        EXPECT_EQ(ProfileStore::current().read(std::string("logFormSend") + k), "") << k;
    }
}

// A sender that throws and a service answering success:false both leave the profile byte-for-byte
// unchanged. The second case surfaces the service's own message as the exception text.
TEST_F(UploadHistoryTest, RefusedSendChangesNothing) {
    UploadHistory::addRecord("", true, 0, UploadHistory::storeOffline(upload("0")));
    const std::string before = readWholeFile(home.profile());
    EXPECT_THROW(UploadHistory::sendPending(0, [](const OfflineUpload&) -> PostResult { throw SVException("No curl"); }),
                 SVException);
    EXPECT_EQ(readWholeFile(home.profile()), before);
    try {
        UploadHistory::sendPending(0, [](const OfflineUpload&) {
            return answer(200, R"({"success":false,"message":"Refused"})");
        });
        ADD_FAILURE() << "not refused";
    } catch (const SVException& e) {
        EXPECT_STREQ(e.what(), "Refused");
    }
    EXPECT_EQ(readWholeFile(home.profile()), before);
}

// Without an `offlineSlot` link, a record falls back to the slot named by `kMaximumNumberOffline`,
// here 1, and a plain-text token is still accepted.
TEST_F(UploadHistoryTest, ProfilesWithoutSlotLinksSendTheNewestSlot) {
    // Written by the earlier scheme: one slot named by maximumNumberOffline,
    // a plain-text token, records without "offlineSlot".
    ProfileStore::current().write(kMaximumNumberOffline, "1");
    ProfileStore::current().write("user_id1", "42");
    ProfileStore::current().write("auth_token1", "plain-token");
    ProfileStore::current().write("xmlFormSend1", "<dives>legacy</dives>");
    ProfileStore::current().write(kMaximumNumber, "0");
    ProfileStore::current().write("isPending0", "true");
    ProfileStore::current().write(kCheckPendingUpload, "yes");
    EXPECT_EQ(UploadHistory::slotOfRecord(0), 1);
    EXPECT_EQ(UploadHistory::sendPending(0, send).status, 200);
    EXPECT_EQ(sent.at(0).document, "<dives>legacy</dives>");
    EXPECT_EQ(sent.at(0).authToken, "plain-token");
    // No other pending record needs the slot: it drops its document.
    EXPECT_EQ(ProfileStore::current().read("xmlFormSend1"), "");

    // With that entry empty the fallback is slot 0.
    ProfileStore::current().write(kMaximumNumberOffline, "");
    EXPECT_EQ(UploadHistory::slotOfRecord(0), 0);
}

// Written by an agent that kept every offline upload in slot 0 and never
// linked records to slots.
void writeOlderProfile(const std::string& document) {
    ProfileStore::current().write("user_id0", "42");
    // Only the token is sealed; every other field is written as plain text.
    ProfileStore::current().writeSecure("auth_token0", "older-token");
    ProfileStore::current().write("apikey0", "Rk5hNiJc1AtRe4Wo");
    ProfileStore::current().write("xmlFormSend0", document);
    ProfileStore::current().write("logFormSend0", "older log");
    ProfileStore::current().write("verFormSend0", "SorvaneAgent v1.0.1");
    ProfileStore::current().write("computer_model0", "SUUNTO");
    ProfileStore::current().write(kMaximumNumber, "0");
    ProfileStore::current().write("completionURL0", "");
    ProfileStore::current().write("isPending0", "true");
    ProfileStore::current().write(kCheckPendingUpload, "yes");
}

// Several records on one slot stand for one upload: it goes out once, and
// every record that shares it follows the send (sent with its address, or
// possibly received).
TEST_F(UploadHistoryTest, SlotSharedByOlderRecordsGoesOutOnceForAllOfThem) {
    // Records 0, 1 and 2 are all pending and all unlinked, so all three fall back to slot 0.
    writeOlderProfile("<dives>shared</dives>");
    ProfileStore::current().write(kMaximumNumber, "2");
    ProfileStore::current().write("isPending1", "true");
    ProfileStore::current().write("isPending2", "true");
    delivery = PostResult::Unanswered;
    // One unanswered send marks all three records that share the slot, so record 2 now refuses a
    // plain send.
    EXPECT_EQ(UploadHistory::sendPending(1, send).kind, UploadHistory::SendResult::Unanswered);
    for (const long n : {0, 1, 2}) EXPECT_TRUE(UploadHistory::isPossiblyReceived(n)) << n;
    EXPECT_THROW(UploadHistory::sendPending(2, send), UploadHistory::PossiblyReceived);

    delivery = PostResult::Answered;
    // With the retry flag a single request settles all three records with one completion address
    // and clears their send state. Record 0 then reports AlreadySent without a request, so only
    // two requests were made in total.
    const auto result = UploadHistory::sendPending(2, send, true);
    EXPECT_EQ(result.kind, kSent);
    for (const long n : {0, 1, 2}) {
        EXPECT_FALSE(UploadHistory::isPending(n)) << n;
        EXPECT_EQ(ProfileStore::current().read("completionURL" + std::to_string(n)), result.completionURL)
            << n;
        EXPECT_EQ(ProfileStore::current().read("sendState" + std::to_string(n)), "") << n;
    }
    EXPECT_EQ(ProfileStore::current().read("xmlFormSend0"), "");
    EXPECT_EQ(UploadHistory::sendPending(0, send, true).kind, UploadHistory::SendResult::AlreadySent);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(ProfileStore::current().read(kCheckPendingUpload), "no");
}

TEST_F(UploadHistoryTest, NewUploadNeverOverwritesTheSlotOfAnOlderProfile) {
    writeOlderProfile("<dives>older</dives>");
    // The older profile uses slot 0 but never set `kMaximumNumberOffline`, so the new upload takes
    // slot 1 instead of overwriting it.
    const long slot = UploadHistory::storeOffline(upload("new"));
    EXPECT_EQ(slot, 1);
    // Adding a record also links the older unlinked record 0 to the slot it used, slot 0.
    EXPECT_EQ(UploadHistory::addRecord("", true, 0, slot), 1);
    EXPECT_EQ(ProfileStore::current().read("offlineSlot0"), "0");
    EXPECT_EQ(ProfileStore::current().read("offlineSlot1"), "1");
    // A hand-set entry naming a slot in use.
    ProfileStore::current().write(kMaximumNumberOffline, "-1");
    EXPECT_EQ(UploadHistory::storeOffline(upload("third")), 2);
    EXPECT_EQ(UploadHistory::readOffline(0).document, "<dives>older</dives>");

    EXPECT_EQ(UploadHistory::sendPending(0, send).status, 200);
    EXPECT_EQ(sent.at(0).document, "<dives>older</dives>");
    EXPECT_EQ(sent.at(0).authToken, "older-token");
    EXPECT_EQ(UploadHistory::sendPending(1, send).status, 200);
    EXPECT_EQ(sent.at(1).document, "<dives>new</dives>");
}

TEST_F(UploadHistoryTest, SlotWithoutDocumentOrTokenIsRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"document emptied", [] { ProfileStore::current().write("xmlFormSend0", ""); }, "dive document"},
        {"document missing", [] { ProfileStore::current().write(kMaximumNumberOffline, "7"); },
         "dive document"},
        {"token sealed for another user",
         [] { ProfileStore::current().write("auth_token0", ProfileStore::current().read("user_info")); },
         "session token"},
        {"token empty", [] { ProfileStore::current().write("auth_token0", ""); }, "session token"},
    };
    for (const Case& c : cases) {
        writeOlderProfile("<dives>older</dives>");
        // Reset on every pass because one case changes this entry. The empty session on the next
        // line means no saved session can stand in for the slot's token.
        ProfileStore::current().write(kMaximumNumberOffline, "0");
        ProfileStore::current().writeSecure("user_info", "{}");
        c.damage();
        try {
            UploadHistory::sendPending(0, send);
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const SVException& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("Pending upload 0 cannot be sent")) << c.name;
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
        }
        EXPECT_TRUE(sent.empty()) << c.name;
        EXPECT_EQ(ProfileStore::current().read("isPending0"), "true") << c.name;
    }
}

TEST_F(UploadHistoryTest, EveryPendingRecordCanBeFound) {
    for (int i = 0; i < 8; ++i) UploadHistory::addRecord("", true, 0);
    // By default the listing is capped at `kMenuSize`; a larger limit lists all 8. Numbers past
    // the last record, and negative ones, are not pending.
    EXPECT_EQ(UploadHistory::pendingRecords().size(), UploadHistory::kMenuSize);
    EXPECT_EQ(UploadHistory::pendingRecords(100).size(), 8u);
    EXPECT_TRUE(UploadHistory::isPending(0));
    EXPECT_FALSE(UploadHistory::isPending(8));
    EXPECT_FALSE(UploadHistory::isPending(-1));
}

// A pending upload kept longer than its session lives: the service refuses
// the slot's token, and only the same user's saved session may stand in.
TEST_F(UploadHistoryTest, ExpiredSessionOfAPendingUploadIsReplacedOnlyByTheSameUsersSession) {
    struct Case {
        const char* name;
        std::string sessionUser;  // empty: not signed in
        std::string slotEmail;
        std::string refusal;  // empty: sent
    };
    // The slot's user id is "42". The refusal names the slot's email when one is stored, otherwise
    // its user id.
    const std::vector<Case> cases = {
        {"same user", "42", "ann@example.com", ""},
        {"another user", "7", "ann@example.com", "Sign in as ann@example.com to send it"},
        {"not signed in", "", "ann@example.com", "Sign in as ann@example.com to send it"},
        {"address unknown", "", "", "Sign in as the account with user id 42 to send it"},
    };
    // Each case stores a new slot and record on top of the previous cases' ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long slot = UploadHistory::storeOffline(upload("old"));
        const long number = UploadHistory::addRecord("", true, 0, slot);
        if (!c.slotEmail.empty())
            ProfileStore::current().write("user_email" + std::to_string(slot), c.slotEmail);
        if (c.sessionUser.empty())
            ProfileStore::current().writeSecure(kUserInfo, "{}");
        else
            saveSession("fresh-token", c.sessionUser);
        validToken = "fresh-token";
        sent.clear();
        // The slot's own token gets a 401, and the same user's session token is then tried in a
        // second request.
        if (c.refusal.empty()) {
            EXPECT_EQ(UploadHistory::sendPending(number, send).kind, kSent);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].authToken, "token-old");
            EXPECT_EQ(sent[1].authToken, "fresh-token");
            EXPECT_FALSE(UploadHistory::isPending(number));
        } else {
            try {
                UploadHistory::sendPending(number, send);
                ADD_FAILURE() << "not refused";
            } catch (const SVException& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr(c.refusal));
            }
            // A 401 is an answer, so the record stays pending without being marked possibly
            // received.
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_TRUE(UploadHistory::isPending(number));
            EXPECT_FALSE(UploadHistory::isPossiblyReceived(number));
        }
    }
}

// A token that cannot be opened is never tried. Another user's session (id 9) is refused without
// any request, while the slot owner's session (id 42) sends in one request.
TEST_F(UploadHistoryTest, TokenThatCannotBeOpenedIsSentWithTheSameUsersSavedSession) {
    const long slot = UploadHistory::storeOffline(upload("0"));
    const long number = UploadHistory::addRecord("", true, 0, slot);
    saveSession("fresh-token", "9");
    // Sealed under another entry's name: what a changed or damaged key gives.
    ProfileStore::current().write("auth_token0", ProfileStore::current().read(kUserInfo));
    try {
        UploadHistory::sendPending(number, send);
        ADD_FAILURE() << "sent for another user";
    } catch (const SVException& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("its session token cannot be opened, because the protection key"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("/protection.key changed or is damaged"));
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(UploadHistory::isPending(number));

    saveSession("fresh-token", "42");
    validToken = "fresh-token";
    EXPECT_EQ(UploadHistory::sendPending(number, send).kind, kSent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].authToken, "fresh-token");
}

TEST_F(UploadHistoryTest, UnansweredSendIsKeptAsPossiblyReceivedAndSentAgainOnlyWhenAsked) {
    // An unanswered send keeps the record pending and flagged possibly received, both in the
    // profile and in its listing entry.
    const long number = UploadHistory::addRecord("", true, 0, UploadHistory::storeOffline(upload("0")));
    delivery = PostResult::Unanswered;
    EXPECT_EQ(UploadHistory::sendPending(number, send).kind, UploadHistory::SendResult::Unanswered);
    EXPECT_TRUE(UploadHistory::isPending(number));
    EXPECT_TRUE(UploadHistory::isPossiblyReceived(number));
    ASSERT_EQ(UploadHistory::pendingRecords().size(), 1u);
    EXPECT_TRUE(UploadHistory::pendingRecords()[0].possiblyReceived);

    delivery = PostResult::Answered;
    // Without the retry flag nothing is sent.
    EXPECT_THROW(UploadHistory::sendPending(number, send), UploadHistory::PossiblyReceived);
    EXPECT_EQ(sent.size(), 1u);
    // Still unreachable when sent again: still possibly received.
    delivery = PostResult::Unreachable;
    EXPECT_EQ(UploadHistory::sendPending(number, send, true).kind, UploadHistory::SendResult::Unreachable);
    EXPECT_TRUE(UploadHistory::isPossiblyReceived(number));
    delivery = PostResult::Answered;
    // Three requests in all: the unanswered one, the unreachable retry and this one.
    EXPECT_EQ(UploadHistory::sendPending(number, send, true).kind, kSent);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_FALSE(UploadHistory::isPending(number));
    EXPECT_EQ(ProfileStore::current().read("sendState0"), "");

    // What a sender killed during its request leaves behind.
    const long killed = UploadHistory::addRecord("", true, 0, UploadHistory::storeOffline(upload("1")));
    // A leftover "sending" state is treated like an unanswered send: no request is made without
    // the retry flag.
    ProfileStore::current().write("sendState" + std::to_string(killed), "sending");
    EXPECT_THROW(UploadHistory::sendPending(killed, send), UploadHistory::PossiblyReceived);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(UploadHistoryTest, LockThatCannotBeTakenSendsNothing) {
    const struct {
        std::string lock;
        std::string message;
    } cases[] = {
        {home.profile() + ".lock", "The profile cannot be changed: the lock file " + home.profile() +
                                       ".lock cannot be used: it is a folder: remove it"},
        {home.profile() + ".send.lock",
         "Pending upload 0 not sent: the lock file " + home.profile() + ".send.lock cannot be used: it is a folder"},
    };
    const long number = UploadHistory::addRecord("", true, 0, UploadHistory::storeOffline(upload("0")));
    // A folder at the path of the profile lock, and then at the path of the send lock, must each
    // stop the send, naming the path, with nothing sent and the record's state unchanged.
    for (const auto& c : cases) {
        // Clears any file at the path so mkdir can create the folder.
        unlink(c.lock.c_str());
        ASSERT_EQ(mkdir(c.lock.c_str(), 0700), 0);
        try {
            UploadHistory::sendPending(number, send);
            ADD_FAILURE() << "sent without " << c.lock;
        } catch (const SVException& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(UploadHistory::isPending(number));
        EXPECT_FALSE(UploadHistory::isPossiblyReceived(number));
        // Removed so the next case fails only on its own lock.
        rmdir(c.lock.c_str());
    }
}

TEST_F(UploadHistoryTest, PendingFlagFollowsTheRecordsWhateverWasKeptDuringASend) {
    const long first = UploadHistory::addRecord("", true, 0, UploadHistory::storeOffline(upload("0")));
    long kept = -1;
    // Keeps a second pending upload through a profile edit while the first one is being sent.
    const UploadHistory::Sender keepAnotherMeanwhile = [&](const OfflineUpload& u) {
        ProfileStore::current().edit([&](ProfileStore::Edit& edit) {
            long slot = -1;
            kept = UploadHistory::keepUpload(edit, upload("1"), "", false, 0, slot);
        });
        return send(u);
    };
    EXPECT_EQ(UploadHistory::sendPending(first, keepAnotherMeanwhile).kind, kSent);
    EXPECT_TRUE(UploadHistory::isPending(kept));
    // The pending flag is worked out from the records after the send, so the upload kept meanwhile
    // keeps it "yes".
    EXPECT_EQ(ProfileStore::current().read(kCheckPendingUpload), "yes");
    EXPECT_TRUE(UploadHistory::showsPendingMenu());
    EXPECT_EQ(UploadHistory::sendPending(kept, send).kind, kSent);
    EXPECT_EQ(ProfileStore::current().read(kCheckPendingUpload), "no");
}

TEST_F(UploadHistoryTest, SlotNoRecordPointsAtIsRecoveredAsAPendingUpload) {
    // One slot is linked to a pending record, one is linked and then sent, which empties its
    // document, and one has no record at all.
    const long pointed = UploadHistory::addRecord("", true, 0, UploadHistory::storeOffline(upload("a")));
    const long sentSlot = UploadHistory::storeOffline(upload("b"));
    UploadHistory::sendPending(UploadHistory::addRecord("", true, 0, sentSlot), send);  // empties its document
    const long orphan = UploadHistory::storeOffline(upload("orphan"));
    sent.clear();

    // Only the unlinked slot that still holds a document is recovered. It becomes a new pending
    // record marked recovered and listed first as the newest, and a second call finds nothing.
    EXPECT_EQ(UploadHistory::recoverOrphanSlots(), 1);
    const auto pending = UploadHistory::pendingRecords();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_TRUE(pending[0].recovered);
    EXPECT_FALSE(pending[1].recovered);
    EXPECT_EQ(pending[1].number, pointed);
    EXPECT_EQ(UploadHistory::slotOfRecord(pending[0].number), orphan);
    EXPECT_EQ(UploadHistory::recoverOrphanSlots(), 0);

    EXPECT_EQ(UploadHistory::sendPending(pending[0].number, send).kind, kSent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].document, "<dives>orphan</dives>");
}

}  // namespace
