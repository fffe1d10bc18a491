#include "agent/UploadHistory.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "agent/ProfileKeys.h"
#include "agent/SorvaneAgent.h"
#include "foundation/Logger.h"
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

using Edit = SorvaneAgent::ProfileEdit;

long numberOf(const std::string& text, long missing) {
    return text.empty() ? missing : leadingNumber(text);
}

// The record numbers up to `newest` that have an "isPending" entry, in
// ascending order. Records are found among the entries there are rather than
// by counting to "maximumNumber", which a hand-edited profile may set to two
// billion.
std::vector<long> recordNumbers(const std::vector<std::string>& names, long newest) {
    const std::size_t base = sizeof kIsPending - 1;
    std::vector<long> numbers;
    for (const std::string& name : names) {
        if (name.size() <= base || name.size() > base + 10 || name.compare(0, base, kIsPending) != 0)
            continue;
        const std::string digits = name.substr(base);
        // Only the name numberedKey gives: decimal, no sign, no leading zero.
        if (digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits[0] == '0' && digits != "0"))
            continue;
        const long n = std::stol(digits);
        if (n <= newest) numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::vector<UploadHistory::Record> scan(const char* wanted, std::size_t limit) {
    std::vector<UploadHistory::Record> records;
    const std::vector<long> numbers =
        recordNumbers(SorvaneAgent::profileNames(), UploadHistory::readNumber(kMaximumNumber, 0));
    for (auto it = numbers.rbegin(); it != numbers.rend() && records.size() < limit; ++it) {
        const long n = *it;
        if (SorvaneAgent::readProfile(key(kIsPending, n)) != wanted) continue;
        records.push_back({n, SorvaneAgent::readProfile(key(kCurrentDateTime, n)),
                           SorvaneAgent::readProfile(key(kCompletionURL, n))});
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

std::string readToken(const std::string& text, const std::string& name) {
    // A value in the protected form that cannot be turned back is no token;
    // only a token stored in plain text is read as it is.
    if (SorvaneAgent::isProtectedText(text)) return SorvaneAgent::readSecureProfile(name);
    return text;
}

}  // namespace

std::map<std::string, std::string> OfflineUpload::form() const {
    return {{kUserId, userId},
            {kAuthToken, authToken},
            {kApiKey, apiKey},
            {kXmlFormSend, document},
            {kLogFormSend, log},
            {kVerFormSend, version},
            {kComputerModel, computerModel}};
}

long UploadHistory::readNumber(const std::string& name, long missing) {
    return numberOf(SorvaneAgent::readProfile(name), missing);
}

long UploadHistory::nextOfflineSlot() {
    return readNumber(kMaximumNumberOffline, -1) + 1;
}

long UploadHistory::newestOfflineSlot() {
    return readNumber(kMaximumNumberOffline, 0);
}

long UploadHistory::storeOffline(const OfflineUpload& upload) {
    long slot = -1;
    const bool written = SorvaneAgent::editProfile([&](Edit& edit) {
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
        edit.write(kMaximumNumberOffline, std::to_string(k));
        slot = k;
    });
    if (!written) SV_THROW("ERROR", "%s", "The upload could not be kept: the profile could not be written");
    return slot;
}

OfflineUpload UploadHistory::readOffline(long slot) {
    OfflineUpload upload;
    upload.userId = SorvaneAgent::readProfile(key(kUserId, slot));
    upload.authToken = readToken(SorvaneAgent::readProfile(key(kAuthToken, slot)), key(kAuthToken, slot));
    upload.apiKey = SorvaneAgent::readProfile(key(kApiKey, slot));
    upload.document = SorvaneAgent::readProfile(key(kXmlFormSend, slot));
    upload.log = SorvaneAgent::readProfile(key(kLogFormSend, slot));
    upload.version = SorvaneAgent::readProfile(key(kVerFormSend, slot));
    upload.computerModel = SorvaneAgent::readProfile(key(kComputerModel, slot));
    return upload;
}

long UploadHistory::addRecord(const std::string& completionURL, bool pending, std::time_t when, long slot) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[64] = {};
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M", &local);
    long n = -1;
    SorvaneAgent::editProfile([&](Edit& edit) {
        n = numberOf(edit.read(kMaximumNumber), -1) + 1;
        edit.write(key(kCompletionURL, n), completionURL);
        edit.write(key(kCurrentDateTime, n), stamp);
        edit.write(kMaximumNumber, std::to_string(n));
        if (pending) {
            const std::string newest = edit.read(kMaximumNumberOffline);
            if (slot >= 0)
                edit.write(key(kOfflineSlot, n), std::to_string(slot));
            else if (!newest.empty())
                edit.write(key(kOfflineSlot, n), std::to_string(leadingNumber(newest)));
        }
        edit.write(key(kIsPending, n), pending ? kTrue : kFalse);
        edit.write(pending ? kCheckPendingUpload : kCheckLastUpload, kYes);
    });
    return n;
}

bool UploadHistory::showsPendingMenu() {
    return !SorvaneAgent::readProfile(kMaximumNumber).empty() &&
           SorvaneAgent::readProfile(kCheckPendingUpload) == kYes;
}

bool UploadHistory::showsLastMenu() {
    return !SorvaneAgent::readProfile(kMaximumNumber).empty() &&
           !SorvaneAgent::readProfile(kCheckLastUpload).empty();
}

std::vector<UploadHistory::Record> UploadHistory::pendingRecords(std::size_t limit) {
    return scan(kTrue, limit);
}

std::vector<UploadHistory::Record> UploadHistory::lastRecords(std::size_t limit) {
    return scan(kFalse, limit);
}

bool UploadHistory::isPending(long number) {
    return number >= 0 && SorvaneAgent::readProfile(key(kIsPending, number)) == kTrue;
}

long UploadHistory::slotOfRecord(long number) {
    const std::string slot = SorvaneAgent::readProfile(key(kOfflineSlot, number));
    return slot.empty() ? newestOfflineSlot() : leadingNumber(slot);
}

std::string UploadHistory::sendLockFile() {
    return SorvaneAgent::configFile() + ".send.lock";
}

int UploadHistory::sendPending(long number, bool onlyListed,
                               const std::function<int(const OfflineUpload&)>& send) {
    // Held across the request: the profile's own lock only guards one edit,
    // and a request may take as long as the client's timeouts allow.
    const platform::FileLock sending(sendLockFile());
    if (!sending.locked())
        SV_LOG("WARNING", "Pending upload %ld sent without the send lock %s", number, sendLockFile().c_str());
    if (!isPending(number)) return kAlreadySent;
    const long slot = slotOfRecord(number);
    const OfflineUpload upload = readOffline(slot);
    // An emptied or overwritten slot would post an empty upload, which the
    // service accepts: refuse it before any request.
    const char* missing = upload.document.empty()    ? "dive document"
                          : upload.authToken.empty() ? "session token"
                          : upload.userId.empty()    ? "user id"
                                                     : nullptr;
    if (missing)
        SV_THROW("ERROR", "Pending upload %ld cannot be sent: its %s is missing from offline slot %ld",
                 number, missing, slot);
    const int status = send(upload);
    if (status == 0) return 0;
    SorvaneAgent::editProfile([&](Edit& edit) {
        edit.write(key(kCompletionURL, number), edit.read(kCompletionFormUrl));
        edit.write(key(kIsPending, number), kFalse);
        if (onlyListed) edit.write(kCheckPendingUpload, kNo);
        // Now a finished upload: without the flag the menus would never list it.
        edit.write(kCheckLastUpload, kYes);
        // Slots are never reused, so a sent one would keep its document and log
        // in the profile for good; emptied only when no pending record still
        // needs it.
        for (const long n : recordNumbers(edit.names(), numberOf(edit.read(kMaximumNumber), -1)))
            if (n != number && isPendingRecord(edit, n) && slotOf(edit, n) == slot) return;
        edit.write(key(kXmlFormSend, slot), std::string());
        edit.write(key(kLogFormSend, slot), std::string());
    });
    return status;
}
