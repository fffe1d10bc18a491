#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/ProfileStore.h"
#include "agent/SorvaneAgent.h"
#include "foundation/SVException.h"

// One field of a form to post. The value is not copied: libcurl reads it in
// place, so a document of many megabytes is never held twice for a request.
struct FormField {
    std::string name;
    const std::string* value;
};

// The seven form fields of one dive upload, as sent and as kept in an offline slot.
struct OfflineUpload {
    std::string userId;
    std::string authToken;
    std::string apiKey;
    std::string document;
    std::string log;
    std::string version;
    std::string computerModel;

    // The upload form, each value read in place while it is sent: the upload
    // must outlive the request.
    std::vector<FormField> form() const;
};

// How one post of an upload went.
struct PostResult {
    enum Delivery {
        Answered,     // a reply came: `status` and `body` hold it
        Unreachable,  // nothing was sent (no name, connection refused, connect timeout, TLS)
        Unanswered,   // the request went out and no answer came: the service may hold it
    };
    Delivery delivery = Unreachable;
    int status = 0;
    std::string body;
};

// The saved session of the profile, read without any request.
struct SavedSession {
    std::string token, userId, email;
    bool empty() const { return token.empty() || userId.empty(); }
};

// Upload records and offline slots in the profile, shared by every front end.
//
// Records (numbered 0 .. "maximumNumber") are what the diver sees as last and
// pending uploads; offline slots (numbered through "maximumNumberOffline") hold
// the data of uploads that found the service unreachable. Every offline upload
// gets a slot of its own that was never used before, and a pending record
// remembers its slot under "offlineSlot" + n, so no stored upload is
// overwritten or sent for another record. Records without that key (older
// profiles) use the slot "maximumNumberOffline" names, and are linked to it
// before a new offline upload moves that entry on. Each operation that changes
// several entries does so as one profile edit, safe against other processes.
class UploadHistory {
public:
    static constexpr std::size_t kMenuSize = 5;  // records listed per menu

    struct Record {
        long number = 0;
        std::string dateTime;       // "%Y/%m/%d - %H:%M", local time
        std::string completionURL;  // empty for a pending record
        bool possiblyReceived = false;  // a send of it went out and got no answer
        bool recovered = false;         // found as an offline slot no record pointed at
    };

    // A pending record whose send may have reached the service already: it is
    // only sent again when the caller says so (`again`).
    class PossiblyReceived : public SVException {
    public:
        using SVException::SVException;
    };

    // A send that was not to wait found another send under way (the send
    // lock held by another thread or process): nothing was sent or changed.
    class SendUnderWay : public SVException {
    public:
        using SVException::SVException;
    };

    // The slot's token cannot be opened now because the key that sealed it is
    // out of reach (the desktop keyring locked): nothing was sent or changed,
    // and the upload can be sent once the key is within reach again.
    class KeyOutOfReach : public SVException {
    public:
        using SVException::SVException;
    };

    // The outcome of an upload job, recorded inside the job's own profile
    // edit. keepUpload stores the upload in a new offline slot and makes a
    // pending record linked to it (`slot` gets its number); recordSent makes a
    // sent record. Both return the record's number; keepUpload throws
    // SVException when the token cannot be protected.
    static long keepUpload(ProfileStore::Edit& edit, const OfflineUpload& upload, const std::string& email,
                           bool possiblyReceived, std::time_t when, long& slot);
    static long recordSent(ProfileStore::Edit& edit, const std::string& completionURL, std::time_t when);

    // Makes a pending record, marked recovered, for every offline slot that
    // still holds a dive document and that no record points at (left by a
    // program that ended between keeping an upload and recording it).
    // Returns how many; -1 when the profile could not be written.
    static int recoverOrphanSlots();

    // Atoi-like reading of a number entry: its leading decimal number, 0 when
    // it has none, `missing` when the entry is missing or empty.
    static long readNumber(const std::string& key, long missing);

    // The slot the next offline upload goes to: "maximumNumberOffline" + 1, 0 when missing.
    static long nextOfflineSlot();
    // The slot "maximumNumberOffline" names, 0 when missing.
    static long newestOfflineSlot();
    // Stores the upload in the first unused slot from the next one on (the
    // token protected) and advances "maximumNumberOffline" to it. Returns the
    // slot; throws SVException when the upload could not be kept.
    static long storeOffline(const OfflineUpload& upload);
    // The upload kept in a slot. A token stored in plain text is read as it is;
    // one in the protected form that cannot be turned back reads as empty.
    static OfflineUpload readOffline(long slot);

    // Records the outcome of an upload job as record "maximumNumber" + 1: sent
    // with its completion address, or pending, then linked to `slot` (the one
    // the job's upload was kept in; -1: none). Returns the record number.
    static long addRecord(const std::string& completionURL, bool pending, std::time_t when, long slot = -1);

    // Whether the menus list records (the "checkPendingUpload" and
    // "checkLastUpload" flags with "maximumNumber").
    static bool showsPendingMenu();
    static bool showsLastMenu();
    // The newest pending / sent records, newest first, at most `limit`.
    static std::vector<Record> pendingRecords(std::size_t limit = kMenuSize);
    static std::vector<Record> lastRecords(std::size_t limit = kMenuSize);
    static bool isPending(long number);
    // Whether pending record `number` may have reached the service already.
    static bool isPossiblyReceived(long number);

    // sendPending's result when the record was no longer pending once the
    // send lock was held (another thread or process sent it meanwhile): no
    // request was made and nothing changed.
    static constexpr int kAlreadySent = -1;

    // The offline slot that holds the data of record `number`.
    static long slotOfRecord(long number);

    struct SendResult {
        enum Kind { Sent, Unreachable, Unanswered, AlreadySent };
        Kind kind = Unreachable;
        int status = 0;
        std::string completionURL;  // when sent
        // An answer that was no reply to use ("Sorvane failed (HTTP 500)"); for
        // Sent, that it was sent by an earlier send and only recorded now.
        std::string reason;
    };
    using Sender = std::function<PostResult(const OfflineUpload&)>;
    // Sends the upload of pending record `number` through `send`.
    //
    // Before the request, the record is marked in the profile as being sent;
    // when that cannot be written nothing is sent (SVException). A record
    // whose earlier send may have reached the service is refused with
    // PossiblyReceived unless `again`. A slot without document or user id is
    // refused before any request. When the service refuses the slot's session
    // token and the saved session is the same user's, the upload goes with
    // the saved session's token (kept in the slot); signed in as someone else
    // or not at all, the refusal names the account to sign in as.
    //
    // Sent: the record becomes a sent one with the service's completion
    // address, all in one edit; when that edit fails, SVException says the
    // upload was sent but not marked, and the address is noted beside the
    // profile (its path + ".sent"): the next send of the record records it
    // as sent with that address, without a request (Sent, with a reason).
    // Unreachable: the record is as before; a 503 counts as Unreachable.
    // Unanswered (also an answer that cannot be read, which may come after
    // the service stored the upload): the record stays pending, marked
    // possibly received. A refused upload (a 4xx, or a reply that says no)
    // throws SVException with the service's message.
    //
    // Every sender (tray menu, automatic retry, `sorvane-cli pending send`)
    // holds the send lock file (see sendLockFile) from the pending check until
    // the record is marked, so one record goes out once; a record found no
    // longer pending gives AlreadySent. A send lock that cannot be taken is
    // refused with SVException. Without `wait`, a send lock held by another
    // sender is not waited for: SendUnderWay at once.
    static SendResult sendPending(long number, const Sender& send, bool again = false, bool wait = true);
    // The lock file shared by every sender of the user: the profile's path + ".send.lock".
    static std::string sendLockFile();
};
