#include "agent/UploadHistory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/ServerAPI.h"
#include "foundation/Logger.h"
#include "platform/DataProtection.h"
#include "platform/FileLock.h"

using namespace profile_keys;

namespace {

// Like atoi, without its undefined overflow.
long leadingNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) value = INT_MAX;
    }
    return static_cast<long>(negative ? -value : value);
}

std::string key(const char* base, long n) {
    return numberedKey(base, n);
}

using Edit = ProfileStore::Edit;

// The records and slots live in the process's profile.
ProfileStore& store() {
    return ProfileStore::current();
}

long numberOf(const std::string& text, long missing) {
    return text.empty() ? missing : leadingNumber(text);
}

// The numbers n of the entries named base + n, as numberedKey writes them
// (decimal, no sign, no leading zero), in the entries' order.
std::vector<long> numbersOf(const std::vector<std::string>& names, const char* base) {
    const std::size_t length = std::char_traits<char>::length(base);
    std::vector<long> numbers;
    for (const std::string& name : names) {
        if (name.size() <= length || name.size() > length + 10 || name.compare(0, length, base) != 0) continue;
        const std::string digits = name.substr(length);
        if (digits.find_first_not_of("0123456789") != std::string::npos || (digits[0] == '0' && digits != "0"))
            continue;
        numbers.push_back(std::stol(digits));
    }
    return numbers;
}

// The record numbers up to `newest` that have an "isPending" entry, in
// ascending order. Records are found among the entries there are rather than
// by counting to "maximumNumber", which a hand-edited profile may set to two
// billion.
std::vector<long> recordNumbers(const std::vector<std::string>& names, long newest) {
    std::vector<long> numbers;
    for (const long n : numbersOf(names, kIsPending))
        if (n <= newest) numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::vector<UploadHistory::Record> scan(const char* wanted, std::size_t limit) {
    std::vector<UploadHistory::Record> records;
    const std::vector<long> numbers =
        recordNumbers(store().names(), UploadHistory::readNumber(kMaximumNumber, 0));
    for (auto it = numbers.rbegin(); it != numbers.rend() && records.size() < limit; ++it) {
        const long n = *it;
        if (store().read(key(kIsPending, n)) != wanted) continue;
        const std::string state = store().read(key(kSendState, n));
        records.push_back({n, store().read(key(kCurrentDateTime, n)), store().read(key(kCompletionURL, n)),
                           !state.empty(), store().read(key(kRecovered, n)) == kTrue});
    }
    return records;
}

const char* const kSlotKeys[] = {kUserId,      kAuthToken,   kApiKey,       kXmlFormSend,
                                 kLogFormSend, kVerFormSend, kComputerModel};

// A slot that has any of its entries holds (or held) an upload: never reused.
bool slotUsed(const Edit& edit, long slot) {
    for (const char* base : kSlotKeys)
        if (edit.has(key(base, slot))) return true;
    return false;
}

long slotOf(const Edit& edit, long record) {
    const std::string slot = edit.read(key(kOfflineSlot, record));
    return slot.empty() ? numberOf(edit.read(kMaximumNumberOffline), 0) : leadingNumber(slot);
}

bool isPendingRecord(const Edit& edit, long record) {
    return edit.read(key(kIsPending, record)) == kTrue;
}

// Pending records from before the links share the slot "maximumNumberOffline"
// names (0 without it). They get that link before a new upload advances the entry.
void linkOlderRecords(Edit& edit) {
    const long slot = numberOf(edit.read(kMaximumNumberOffline), 0);
    if (!slotUsed(edit, slot)) return;
    for (const long n : recordNumbers(edit.names(), numberOf(edit.read(kMaximumNumber), -1)))
        if (isPendingRecord(edit, n) && !edit.has(key(kOfflineSlot, n)))
            edit.write(key(kOfflineSlot, n), std::to_string(slot));
}

std::string stampOf(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[64] = {};
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M", &local);
    return stamp;
}

// A new record "maximumNumber" + 1 with its date; the caller sets its kind.
long newRecord(Edit& edit, std::time_t when) {
    const long n = numberOf(edit.read(kMaximumNumber), -1) + 1;
    edit.write(key(kCurrentDateTime, n), stampOf(when));
    edit.write(kMaximumNumber, std::to_string(n));
    return n;
}

// The menus' flags follow the records: "checkPendingUpload" says whether any
// record is still pending, whoever sent or kept one meanwhile.
void updateFlags(Edit& edit) {
    bool pending = false;
    for (const long n : recordNumbers(edit.names(), numberOf(edit.read(kMaximumNumber), -1)))
        if (isPendingRecord(edit, n)) pending = true;
    if (pending)
        edit.write(kCheckPendingUpload, kYes);
    else if (edit.has(kCheckPendingUpload))
        edit.write(kCheckPendingUpload, kNo);
}

std::string readToken(const std::string& text, const std::string& name) {
    // A value in the protected form that cannot be turned back is no token;
    // only a token stored in plain text is read as it is.
    if (ProfileStore::isProtectedText(text)) return store().readSecure(name);
    return text;
}

// Stores the upload in the first unused slot from the next one on (the token
// protected) and advances "maximumNumberOffline" to it; returns the slot.
long storeSlot(Edit& edit, const OfflineUpload& upload, const std::string& email) {
    linkOlderRecords(edit);
    long k = std::max(numberOf(edit.read(kMaximumNumberOffline), -1) + 1, 0L);
    while (slotUsed(edit, k)) ++k;
    edit.write(key(kUserId, k), upload.userId);
    if (!edit.writeSecure(key(kAuthToken, k), upload.authToken))
        SV_THROW("ERROR", "%s", "The upload could not be kept: its session token could not be protected");
    edit.write(key(kApiKey, k), upload.apiKey);
    edit.write(key(kXmlFormSend, k), upload.document);
    edit.write(key(kLogFormSend, k), upload.log);
    edit.write(key(kVerFormSend, k), upload.version);
    edit.write(key(kComputerModel, k), upload.computerModel);
    if (!email.empty()) edit.write(key(kUserEmail, k), email);
    edit.write(kMaximumNumberOffline, std::to_string(k));
    return k;
}

// The upload kept in a slot. A token stored in plain text is read as it is;
// one in the protected form that cannot be turned back reads as empty, with
// `unreadable` set.
OfflineUpload slotIn(const Edit& edit, long slot, bool& unreadable) {
    OfflineUpload upload;
    upload.userId = edit.read(key(kUserId, slot));
    const std::string token = edit.read(key(kAuthToken, slot));
    upload.authToken = ProfileStore::isProtectedText(token) ? edit.readSecure(key(kAuthToken, slot)) : token;
    unreadable = !token.empty() && upload.authToken.empty();
    upload.apiKey = edit.read(key(kApiKey, slot));
    upload.document = edit.read(key(kXmlFormSend, slot));
    upload.log = edit.read(key(kLogFormSend, slot));
    upload.version = edit.read(key(kVerFormSend, slot));
    upload.computerModel = edit.read(key(kComputerModel, slot));
    return upload;
}

bool possiblyReceivedState(const std::string& state) {
    return !state.empty();
}

// "sign in as ann@example.com" or, without a known address, by the user id.
std::string accountOf(const std::string& email, const std::string& userId) {
    return email.empty() ? "the account with user id " + userId : email;
}

}  // namespace

std::vector<FormField> OfflineUpload::form() const {
    // In the order of the field names, as the form was always sent.
    return {{kApiKey, &apiKey},       {kAuthToken, &authToken}, {kComputerModel, &computerModel},
            {kLogFormSend, &log},     {kUserId, &userId},       {kVerFormSend, &version},
            {kXmlFormSend, &document}};
}

long UploadHistory::readNumber(const std::string& name, long missing) {
    return numberOf(store().read(name), missing);
}

long UploadHistory::nextOfflineSlot() {
    return readNumber(kMaximumNumberOffline, -1) + 1;
}

long UploadHistory::newestOfflineSlot() {
    return readNumber(kMaximumNumberOffline, 0);
}

long UploadHistory::storeOffline(const OfflineUpload& upload) {
    long slot = -1;
    const bool written = store().edit([&](Edit& edit) { slot = storeSlot(edit, upload, std::string()); });
    if (!written) SV_THROW("ERROR", "%s", "The upload could not be kept: the profile could not be written");
    return slot;
}

long UploadHistory::keepUpload(Edit& edit, const OfflineUpload& upload, const std::string& email,
                               bool possiblyReceived, std::time_t when, long& slot) {
    const long k = storeSlot(edit, upload, email);
    slot = k;

    const long n = newRecord(edit, when);
    edit.write(key(kCompletionURL, n), std::string());
    edit.write(key(kOfflineSlot, n), std::to_string(k));
    edit.write(key(kIsPending, n), kTrue);
    if (possiblyReceived) edit.write(key(kSendState, n), kUnanswered);
    updateFlags(edit);
    return n;
}

long UploadHistory::recordSent(Edit& edit, const std::string& completionURL, std::time_t when) {
    const long n = newRecord(edit, when);
    edit.write(key(kCompletionURL, n), completionURL);
    edit.write(key(kIsPending, n), kFalse);
    edit.write(kCheckLastUpload, kYes);
    return n;
}

namespace {

// Slots that still hold a dive document and that no record points at, from
// the entries' names and a reader of their values.
template <class Read>
std::vector<long> orphanSlots(const std::vector<std::string>& names, const Read& read) {
    std::vector<long> slots;
    for (const long k : numbersOf(names, kXmlFormSend))
        if (!read(key(kXmlFormSend, k)).empty()) slots.push_back(k);
    if (slots.empty()) return slots;
    const long newest = numberOf(read(kMaximumNumberOffline), 0);
    std::vector<long> pointed;
    for (const long n : recordNumbers(names, numberOf(read(kMaximumNumber), -1))) {
        const std::string link = read(key(kOfflineSlot, n));
        if (!link.empty())
            pointed.push_back(leadingNumber(link));
        else if (read(key(kIsPending, n)) == kTrue)
            pointed.push_back(newest);
    }
    slots.erase(std::remove_if(slots.begin(), slots.end(),
                               [&](long slot) {
                                   return std::find(pointed.begin(), pointed.end(), slot) != pointed.end();
                               }),
                slots.end());
    return slots;
}

}  // namespace

int UploadHistory::recoverOrphanSlots() {
    // Nothing to recover: no edit, so no lock is taken (a profile in a folder
    // that cannot be written is only read).
    if (orphanSlots(store().names(), [](const std::string& k) { return store().read(k); }).empty()) return 0;
    int made = 0;
    const bool written = store().edit([&](Edit& edit) {
        made = 0;
        const std::vector<long> slots =
            orphanSlots(edit.names(), [&edit](const std::string& k) { return edit.read(k); });
        if (slots.empty()) return;
        const std::time_t now = std::time(nullptr);
        for (const long slot : slots) {
            const long n = newRecord(edit, now);
            edit.write(key(kCompletionURL, n), std::string());
            edit.write(key(kOfflineSlot, n), std::to_string(slot));
            edit.write(key(kIsPending, n), kTrue);
            edit.write(key(kRecovered, n), kTrue);
            SV_LOG("INFO", "Offline slot %ld held an upload no record pointed at: it is pending upload %ld",
                   slot, n);
            ++made;
        }
        if (made > 0) updateFlags(edit);
    });
    return written ? made : -1;
}

OfflineUpload UploadHistory::readOffline(long slot) {
    OfflineUpload upload;
    upload.userId = store().read(key(kUserId, slot));
    upload.authToken = readToken(store().read(key(kAuthToken, slot)), key(kAuthToken, slot));
    upload.apiKey = store().read(key(kApiKey, slot));
    upload.document = store().read(key(kXmlFormSend, slot));
    upload.log = store().read(key(kLogFormSend, slot));
    upload.version = store().read(key(kVerFormSend, slot));
    upload.computerModel = store().read(key(kComputerModel, slot));
    return upload;
}

long UploadHistory::addRecord(const std::string& completionURL, bool pending, std::time_t when, long slot) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[64] = {};
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M", &local);
    long n = -1;
    store().edit([&](Edit& edit) {
        n = numberOf(edit.read(kMaximumNumber), -1) + 1;
        edit.write(key(kCompletionURL, n), completionURL);
        edit.write(key(kCurrentDateTime, n), stamp);
        edit.write(kMaximumNumber, std::to_string(n));
        // A pending record without a slot of its own is linked to none: the
        // newest slot holds another upload, which must not go out for it.
        if (pending) edit.write(key(kOfflineSlot, n), std::to_string(slot >= 0 ? slot : -1));
        edit.write(key(kIsPending, n), pending ? kTrue : kFalse);
        edit.write(pending ? kCheckPendingUpload : kCheckLastUpload, kYes);
    });
    return n;
}

bool UploadHistory::showsPendingMenu() {
    return !store().read(kMaximumNumber).empty() && store().read(kCheckPendingUpload) == kYes;
}

bool UploadHistory::showsLastMenu() {
    return !store().read(kMaximumNumber).empty() && !store().read(kCheckLastUpload).empty();
}

std::vector<UploadHistory::Record> UploadHistory::pendingRecords(std::size_t limit) {
    return scan(kTrue, limit);
}

std::vector<UploadHistory::Record> UploadHistory::lastRecords(std::size_t limit) {
    return scan(kFalse, limit);
}

bool UploadHistory::isPending(long number) {
    return number >= 0 && store().read(key(kIsPending, number)) == kTrue;
}

bool UploadHistory::isPossiblyReceived(long number) {
    return isPending(number) && possiblyReceivedState(store().read(key(kSendState, number)));
}

long UploadHistory::slotOfRecord(long number) {
    const std::string slot = store().read(key(kOfflineSlot, number));
    return slot.empty() ? newestOfflineSlot() : leadingNumber(slot);
}

std::string UploadHistory::sendLockFile() {
    return store().path() + ".send.lock";
}

namespace {

// What a send works from, read and marked in one edit.
struct Prepared {
    long slot = -1;
    OfflineUpload upload;
    std::string email;
    std::string state;  // the record's send state before this send
    // Every pending record the slot's upload goes out for (this one first,
    // then those that share its slot) with its send state before this send.
    std::vector<std::pair<long, std::string>> states;
    bool tokenUnreadable = false;
    std::string keyProblem;  // why the token could not be opened, when the key was out of reach
};

// The note of sends that were answered but could not be marked in the profile:
// one line per send, "record <tab> slot <tab> digest of the document <tab>
// completion address". The next send of that record finds its address there
// instead of sending it again. Written beside the profile, not through it,
// so that a profile that cannot be replaced does not lose it.
std::string documentDigest(const std::string& document) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : document) hash = (hash ^ c) * 1099511628211ull;
    std::ostringstream out;
    out << std::hex << hash << '-' << std::dec << document.size();
    return out.str();
}

std::string noteKey(long number, long slot, const std::string& document) {
    return std::to_string(number) + '\t' + std::to_string(slot) + '\t' + documentDigest(document) + '\t';
}

std::string sentNoteFile() {
    return store().path() + ".sent";
}

bool noteSent(const std::string& key, const std::string& link) {
    // The user's alone, like the profile.
    const int fd = open(sentNoteFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string line = key + link + '\n';
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && written;
}

// The address a send of this upload was answered with, empty when none is noted.
std::string notedAddress(const std::string& key) {
    std::ifstream in(sentNoteFile());
    std::string line, found;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) found = line.substr(key.size());
    return found;
}

void forgetNote(const std::string& key) {
    const std::string path = sentNoteFile();
    std::ifstream in(path);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) != 0 && !line.empty()) kept += line + '\n';
    in.close();
    if (kept.empty()) {
        std::remove(path.c_str());
        return;
    }
    std::ofstream out(path, std::ios::trunc);
    out << kept;
}

// The pending records that the slot's upload stands for: records of the older
// form, without a link, and links lost or edited by hand may point several
// records at one slot, whose upload must still go out only once.
std::vector<long> recordsOfSlot(const Edit& edit, long slot) {
    std::vector<long> records;
    for (const long n : recordNumbers(edit.names(), numberOf(edit.read(kMaximumNumber), -1)))
        if (isPendingRecord(edit, n) && slotOf(edit, n) == slot) records.push_back(n);
    return records;
}

// The slot's upload went out once for every pending record it stands for:
// each is marked sent with the same address.
void markSent(Edit& edit, long number, long slot, const std::string& link) {
    edit.write(kCompletionFormUrl, link);
    std::vector<long> sent = recordsOfSlot(edit, slot);
    if (std::find(sent.begin(), sent.end(), number) == sent.end()) sent.push_back(number);
    for (const long n : sent) {
        edit.write(key(kCompletionURL, n), link);
        edit.write(key(kIsPending, n), kFalse);
        edit.remove(key(kSendState, n));
        if (n != number) SV_LOG("INFO", "Pending upload %ld shared offline slot %ld: sent with it", n, slot);
    }
    // Now a finished upload: without the flag the menus would never list it.
    edit.write(kCheckLastUpload, kYes);
    updateFlags(edit);
}

// A refusal of the session the upload was posted with (expired or unknown).
bool sessionRefused(const PostResult& r) {
    return r.delivery == PostResult::Answered && r.status == 401;
}

// Puts the records' send states back after a send that reached nothing, and
// keeps the token it was sent with.
void restoreState(long number, const Prepared& prep, const std::string& newToken) {
    const bool written = store().edit([&](Edit& edit) {
        for (const auto& [n, state] : prep.states) {
            if (state.empty())
                edit.remove(key(kSendState, n));
            else
                edit.write(key(kSendState, n), state);
        }
        if (!newToken.empty()) edit.writeSecure(key(kAuthToken, prep.slot), newToken);
    });
    if (!written)
        SV_LOG("WARNING",
               "Pending upload %ld: its state could not be put back (%s); it shows as possibly received",
               number, store().lastError().c_str());
}

}  // namespace

UploadHistory::SendResult UploadHistory::sendPending(long number, const Sender& send, bool again, bool wait) {
    // Held across the request: the profile's own lock only guards one edit,
    // and a request may take as long as the client's timeouts allow.
    const platform::FileLock sending(sendLockFile(), wait);
    if (sending.busy())
        throw SendUnderWay("Pending upload " + std::to_string(number) +
                           " not sent: another send is under way");
    if (!sending.locked()) SV_THROW("ERROR", "Pending upload %ld not sent: %s", number, sending.problem().c_str());

    Prepared prep;
    bool notPending = false;
    std::string noted;  // the address an earlier, unmarked send was answered with
    const bool marked = store().edit([&](Edit& edit) {
        if (!isPendingRecord(edit, number)) {
            notPending = true;
            return;
        }
        prep.slot = slotOf(edit, number);
        const long slot = prep.slot;
        prep.upload = slotIn(edit, slot, prep.tokenUnreadable);
        if (prep.tokenUnreadable) prep.keyProblem = platform::protectionKeyProblem();
        prep.email = edit.read(key(kUserEmail, slot));
        prep.state = edit.read(key(kSendState, number));
        prep.states = {{number, prep.state}};
        for (const long n : recordsOfSlot(edit, slot))
            if (n != number) prep.states.emplace_back(n, edit.read(key(kSendState, n)));
        // An emptied or overwritten slot would post an empty upload, which the
        // service accepts: refuse it before any request.
        const char* missing = prep.upload.document.empty()                          ? "dive document"
                              : prep.upload.authToken.empty() && !prep.tokenUnreadable ? "session token"
                              : prep.upload.userId.empty()                          ? "user id"
                                                                                    : nullptr;
        if (missing)
            SV_THROW("ERROR", "Pending upload %ld cannot be sent: its %s is missing from offline slot %ld",
                     number, missing, slot);
        if (possiblyReceivedState(prep.state)) {
            noted = notedAddress(noteKey(number, slot, prep.upload.document));
            if (!noted.empty()) {
                // Sent and answered before: recorded now, never sent again.
                markSent(edit, number, slot, noted);
                return;
            }
        }
        for (const auto& [n, state] : prep.states)
            if (possiblyReceivedState(state) && !again)
                throw PossiblyReceived("Pending upload " + std::to_string(number) +
                                       " may have reached Sorvane already: a send of it " +
                                       (state == kSending ? "did not end" : "got no answer") +
                                       ". Check your uploads on Sorvane before sending it again");
        // A send that never comes back (the program killed, the disk full)
        // leaves this mark: the upload then counts as possibly received.
        for (const auto& entry : prep.states) edit.write(key(kSendState, entry.first), kSending);
    });
    if (notPending) return {SendResult::AlreadySent, 0, std::string(), std::string()};
    if (!noted.empty()) {
        if (!marked)
            SV_THROW(
                "ERROR",
                "Pending upload %ld was sent, but it could not be recorded as sent (%s). To complete the "
                "process open: %s",
                number, store().lastError().c_str(), noted.c_str());
        forgetNote(noteKey(number, prep.slot, prep.upload.document));
        SV_LOG("INFO", "Pending upload %ld: sent before, recorded as sent now", number);
        return {SendResult::Sent, 0, noted, "sent before, but it could not be recorded as sent then"};
    }
    if (!marked) SV_THROW("ERROR", "Pending upload %ld not sent: %s", number, store().lastError().c_str());

    OfflineUpload upload = prep.upload;
    const SavedSession current = ServerAPI::savedSession();
    const bool sameUser = !current.empty() && current.userId == upload.userId;
    const std::string account = accountOf(prep.email, upload.userId);
    std::string newToken;  // the saved session's, when the upload goes with it
    if (prep.tokenUnreadable && !prep.keyProblem.empty()) {
        // The key is out of reach (a locked keyring), not changed: the token
        // opens again later, so the upload waits for it.
        restoreState(number, prep, std::string());
        const std::string text = "Pending upload " + std::to_string(number) + " stays pending: " + prep.keyProblem;
        SV_LOG("WARNING", "%s", text.c_str());
        throw KeyOutOfReach(text);
    }
    if (prep.tokenUnreadable) {
        if (!sameUser) {
            restoreState(number, prep, std::string());
            SV_THROW("ERROR",
                     "Pending upload %ld cannot be sent: its session token cannot be opened, because the "
                     "protection key %s changed or is damaged. Sign in as %s to send it with a new session",
                     number, platform::protectionKeyLocation().c_str(), account.c_str());
        }
        SV_LOG("WARNING", "Pending upload %ld: its session token cannot be opened (protection key %s); sent "
               "with the saved session", number, platform::protectionKeyLocation().c_str());
        newToken = upload.authToken = current.token;
    }
    // A sender that throws sent nothing (its request could not be set up).
    const auto post = [&](const OfflineUpload& u) {
        try {
            return send(u);
        } catch (...) {
            restoreState(number, prep, std::string());
            throw;
        }
    };
    PostResult reply = post(upload);
    if (sessionRefused(reply) && newToken.empty()) {
        if (!sameUser) {
            restoreState(number, prep, std::string());
            SV_THROW("ERROR",
                     "Pending upload %ld was refused: the session it was kept with has ended. Sign in as %s "
                     "to send it",
                     number, account.c_str());
        }
        if (current.token != upload.authToken) {
            SV_LOG("INFO", "Pending upload %ld: its session has ended; sent again with the saved session", number);
            newToken = upload.authToken = current.token;
            reply = post(upload);
        }
    }
    if (reply.delivery == PostResult::Unreachable) {
        restoreState(number, prep, newToken);
        return {SendResult::Unreachable, 0, std::string(), std::string()};
    }
    const ServerAPI::UploadAnswer answer = reply.delivery == PostResult::Answered
                                               ? ServerAPI::readUploadAnswer(reply.status, reply.body)
                                               : ServerAPI::UploadAnswer();
    if (reply.delivery == PostResult::Answered && answer.kind == ServerAPI::UploadAnswer::Unavailable) {
        restoreState(number, prep, newToken);
        return {SendResult::Unreachable, reply.status, std::string(), answer.reason};
    }
    // An answer that cannot be read may come after the service stored the
    // upload: like no answer, never like a refusal.
    if (reply.delivery == PostResult::Unanswered || answer.kind == ServerAPI::UploadAnswer::Unreadable) {
        const bool written = store().edit([&](Edit& edit) {
            for (const auto& entry : prep.states) edit.write(key(kSendState, entry.first), kUnanswered);
            if (!newToken.empty()) edit.writeSecure(key(kAuthToken, prep.slot), newToken);
        });
        if (!written) SV_LOG("WARNING", "Pending upload %ld: %s", number, store().lastError().c_str());
        const bool answered = reply.delivery == PostResult::Answered;
        return {SendResult::Unanswered, answered ? reply.status : 0, std::string(),
                answered ? answer.reason : std::string()};
    }
    if (answer.kind == ServerAPI::UploadAnswer::Refused) {
        // Refused: the service holds nothing, and the record is as it was.
        restoreState(number, prep, newToken);
        if (sessionRefused(reply))
            SV_THROW("ERROR", "Pending upload %ld was refused: the session has ended. Sign in again as %s to send it",
                     number, account.c_str());
        // The service's own words stand alone; a bare status says what became of the upload.
        if (answer.bare)
            throw SVException(answer.reason + ": pending upload " + std::to_string(number) +
                              " stays pending");
        throw SVException(answer.reason);
    }
    const std::string link = answer.link;
    const long slot = prep.slot;
    const bool written = store().edit([&](Edit& edit) {
        markSent(edit, number, slot, link);
        // Slots are never reused, so a sent one would keep its document and log
        // in the profile for good.
        edit.write(key(kXmlFormSend, slot), std::string());
        edit.write(key(kLogFormSend, slot), std::string());
    });
    if (!written) {
        // The next send finds the address here instead of sending it again.
        const bool kept = noteSent(noteKey(number, slot, prep.upload.document), link);
        SV_THROW("ERROR",
                 "Pending upload %ld was sent, but it could not be marked as sent (%s); it stays listed as "
                 "possibly received%s. To complete the process open: %s",
                 number, store().lastError().c_str(),
                 kept ? " until it can be recorded at the next send" : "", link.c_str());
    }
    return {SendResult::Sent, reply.status, link, std::string()};
}
