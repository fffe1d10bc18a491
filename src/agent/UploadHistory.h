#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The seven form fields of one dive upload, as sent and as kept in an offline slot.
struct OfflineUpload {
    std::string userId;
    std::string authToken;
    std::string apiKey;
    std::string document;
    std::string log;
    std::string version;
    std::string computerModel;

    // The upload form: field name to value.
    std::map<std::string, std::string> form() const;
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
    };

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
    // the job's upload was kept in; -1: the newest). Returns the record number.
    static long addRecord(const std::string& completionURL, bool pending, std::time_t when, long slot = -1);

    // Whether the menus list records (the "checkPendingUpload" and
    // "checkLastUpload" flags with "maximumNumber").
    static bool showsPendingMenu();
    static bool showsLastMenu();
    // The newest pending / sent records, newest first, at most `limit`.
    static std::vector<Record> pendingRecords(std::size_t limit = kMenuSize);
    static std::vector<Record> lastRecords(std::size_t limit = kMenuSize);
    static bool isPending(long number);

    // sendPending's result when the record was no longer pending once the
    // send lock was held (another thread or process sent it meanwhile): no
    // request was made and nothing changed.
    static constexpr int kAlreadySent = -1;

    // The offline slot that holds the data of record `number`.
    static long slotOfRecord(long number);
    // Sends the upload of pending record `number` through `send` (which returns
    // the HTTP status, 0 without reply, and throws on a refused reply). A slot
    // without document, token or user id is refused with SVException before
    // any request. On a reply the record becomes a sent one with the address
    // the service gave; `onlyListed` (it was the only pending item shown) also
    // clears the pending flag, and a slot no other pending record needs drops
    // its document and log. Without a reply, or when `send` throws, nothing changes.
    //
    // The tray menu, the automatic retry and `sorvane-cli pending send` may
    // pick the same record at once: each send holds the send lock file (see
    // sendLockFile) from the pending check until the record is marked, so one
    // record goes out once; a record found no longer pending gives kAlreadySent.
    static int sendPending(long number, bool onlyListed,
                           const std::function<int(const OfflineUpload&)>& send);
    // The lock file shared by every sender of the user: the profile's path + ".send.lock".
    static std::string sendLockFile();
};
