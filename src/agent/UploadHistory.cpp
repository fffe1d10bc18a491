#include "agent/UploadHistory.h"

#include <cctype>
#include <climits>

#include "agent/ProfileKeys.h"
#include "agent/SorvaneAgent.h"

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

std::vector<UploadHistory::Record> scan(const char* wanted) {
    std::vector<UploadHistory::Record> records;
    for (long n = UploadHistory::readNumber(kMaximumNumber, 0);
         n >= 0 && records.size() < UploadHistory::kMenuSize; --n) {
        if (SorvaneAgent::readProfile(key(kIsPending, n)) != wanted) continue;
        records.push_back({n, SorvaneAgent::readProfile(key(kCurrentDateTime, n)),
                           SorvaneAgent::readProfile(key(kCompletionURL, n))});
    }
    return records;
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
    const std::string text = SorvaneAgent::readProfile(name);
    return text.empty() ? missing : leadingNumber(text);
}

long UploadHistory::nextOfflineSlot() {
    return readNumber(kMaximumNumberOffline, -1) + 1;
}

long UploadHistory::newestOfflineSlot() {
    return readNumber(kMaximumNumberOffline, 0);
}

long UploadHistory::storeOffline(const OfflineUpload& upload) {
    const long k = nextOfflineSlot();
    SorvaneAgent::writeProfile(key(kUserId, k), upload.userId);
    SorvaneAgent::writeSecureProfile(key(kAuthToken, k), upload.authToken);
    SorvaneAgent::writeProfile(key(kApiKey, k), upload.apiKey);
    SorvaneAgent::writeProfile(key(kXmlFormSend, k), upload.document);
    SorvaneAgent::writeProfile(key(kLogFormSend, k), upload.log);
    SorvaneAgent::writeProfile(key(kVerFormSend, k), upload.version);
    SorvaneAgent::writeProfile(key(kComputerModel, k), upload.computerModel);
    // Only now: the next offline upload must not overwrite this one.
    SorvaneAgent::writeProfile(kMaximumNumberOffline, std::to_string(k));
    return k;
}

OfflineUpload UploadHistory::readOffline(long slot) {
    OfflineUpload upload;
    upload.userId = SorvaneAgent::readProfile(key(kUserId, slot));
    upload.authToken = SorvaneAgent::readSecureProfile(key(kAuthToken, slot));
    if (upload.authToken.empty()) upload.authToken = SorvaneAgent::readProfile(key(kAuthToken, slot));
    upload.apiKey = SorvaneAgent::readProfile(key(kApiKey, slot));
    upload.document = SorvaneAgent::readProfile(key(kXmlFormSend, slot));
    upload.log = SorvaneAgent::readProfile(key(kLogFormSend, slot));
    upload.version = SorvaneAgent::readProfile(key(kVerFormSend, slot));
    upload.computerModel = SorvaneAgent::readProfile(key(kComputerModel, slot));
    return upload;
}

long UploadHistory::addRecord(const std::string& completionURL, bool pending, std::time_t when) {
    const long n = readNumber(kMaximumNumber, -1) + 1;
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[64] = {};
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M", &local);
    SorvaneAgent::writeProfile(key(kCompletionURL, n), completionURL);
    SorvaneAgent::writeProfile(key(kCurrentDateTime, n), stamp);
    SorvaneAgent::writeProfile(kMaximumNumber, std::to_string(n));
    if (pending) {
        const std::string slot = SorvaneAgent::readProfile(kMaximumNumberOffline);
        if (!slot.empty())
            SorvaneAgent::writeProfile(key(kOfflineSlot, n), std::to_string(leadingNumber(slot)));
    }
    SorvaneAgent::writeProfile(key(kIsPending, n), pending ? kTrue : kFalse);
    SorvaneAgent::writeProfile(pending ? kCheckPendingUpload : kCheckLastUpload, kYes);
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

std::vector<UploadHistory::Record> UploadHistory::pendingRecords() {
    return scan(kTrue);
}

std::vector<UploadHistory::Record> UploadHistory::lastRecords() {
    return scan(kFalse);
}

long UploadHistory::slotOfRecord(long number) {
    const std::string slot = SorvaneAgent::readProfile(key(kOfflineSlot, number));
    return slot.empty() ? newestOfflineSlot() : leadingNumber(slot);
}

int UploadHistory::sendPending(long number, bool onlyListed,
                               const std::function<int(const OfflineUpload&)>& send) {
    const bool ownSlot = !SorvaneAgent::readProfile(key(kOfflineSlot, number)).empty();
    const long slot = slotOfRecord(number);
    const int status = send(readOffline(slot));
    if (status == 0) return 0;
    SorvaneAgent::writeProfile(key(kCompletionURL, number), SorvaneAgent::readProfile(kCompletionFormUrl));
    SorvaneAgent::writeProfile(key(kIsPending, number), kFalse);
    if (onlyListed) SorvaneAgent::writeProfile(kCheckPendingUpload, kNo);
    // Slots are no longer reused, so a sent one would keep its document and log
    // in the profile for good. Only a slot linked to this record alone is
    // emptied; older profiles share one slot between records.
    if (ownSlot) {
        SorvaneAgent::writeProfile(key(kXmlFormSend, slot), std::string());
        SorvaneAgent::writeProfile(key(kLogFormSend, slot), std::string());
    }
    return status;
}
