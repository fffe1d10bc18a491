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
// gets a slot of its own, and a pending record remembers its slot under
// "offlineSlot" + n, so no stored upload is overwritten or sent for another
// record. Records without that key (older profiles) use the newest slot.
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
    // Stores the upload in the next slot (the token protected), then advances
    // "maximumNumberOffline" to it. Returns the slot.
    static long storeOffline(const OfflineUpload& upload);
    // The upload kept in a slot; a token stored in plain text is read as it is.
    static OfflineUpload readOffline(long slot);

    // Records the outcome of an upload job as record "maximumNumber" + 1: sent
    // with its completion address, or pending (then linked to the newest
    // offline slot). Returns the record number.
    static long addRecord(const std::string& completionURL, bool pending, std::time_t when);

    // Whether the menus list records (the "checkPendingUpload" and
    // "checkLastUpload" flags with "maximumNumber").
    static bool showsPendingMenu();
    static bool showsLastMenu();
    // The newest pending / sent records, newest first, at most kMenuSize.
    static std::vector<Record> pendingRecords();
    static std::vector<Record> lastRecords();

    // The offline slot that holds the data of record `number`.
    static long slotOfRecord(long number);
    // Sends the upload of pending record `number` through `send` (which returns
    // the HTTP status, 0 without reply, and throws on a refused reply). On a
    // reply the record becomes a sent one with the address the service gave;
    // `onlyListed` (it was the only pending item shown) also clears the pending
    // flag, and a slot that belongs to this record alone drops its document and
    // log. Without a reply, or when `send` throws, nothing changes.
    static int sendPending(long number, bool onlyListed,
                           const std::function<int(const OfflineUpload&)>& send);
};
