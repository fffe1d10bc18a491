#pragma once

#include <string>

// Names of the profile entries. Numbered families append the record number in
// decimal, without separator or padding: numberedKey(kIsPending, 3) is
// "isPending3".
namespace profile_keys {

// Main window choices and sign-in.
inline constexpr char kLoginEmail[] = "login_email";
inline constexpr char kDiveComputerMake[] = "dive_computer_make";
inline constexpr char kDiveComputerModel[] = "dive_computer_model";
inline constexpr char kDiveComputerPort[] = "dive_computer_port";
inline constexpr char kSelectPortManual[] = "select_port_manual";
// The Bluetooth dive computer last downloaded from the main window, so that it
// is offered again without a scan: connection, driver code and advertised
// name, separated by tabs.
inline constexpr char kDiveComputerBluetooth[] = "dive_computer_bluetooth";
// Protected: the saved session as a JSON object, "{}" after sign-out.
inline constexpr char kUserInfo[] = "user_info";

// Upload records, numbered 0 .. maximumNumber.
inline constexpr char kMaximumNumber[] = "maximumNumber";
inline constexpr char kCompletionURL[] = "completionURL";
inline constexpr char kCurrentDateTime[] = "currentDateTime";
inline constexpr char kIsPending[] = "isPending";
inline constexpr char kCheckLastUpload[] = "checkLastUpload";
inline constexpr char kCheckPendingUpload[] = "checkPendingUpload";
// The offline slot that holds the data of pending record n.
inline constexpr char kOfflineSlot[] = "offlineSlot";
// Where a send of pending record n got to: kSending while one is under way (a
// send that never came back leaves it), kUnanswered when the request went out
// and no answer came. Either means the service may hold the upload already.
inline constexpr char kSendState[] = "sendState";
inline constexpr char kSending[] = "sending";
inline constexpr char kUnanswered[] = "unanswered";
// "true" for a record made for an offline slot that no record pointed at.
inline constexpr char kRecovered[] = "recovered";

// Offline slots of uploads that found the service unreachable.
inline constexpr char kMaximumNumberOffline[] = "maximumNumberOffline";
inline constexpr char kUserId[] = "user_id";
inline constexpr char kAuthToken[] = "auth_token";  // protected
inline constexpr char kApiKey[] = "apikey";
inline constexpr char kXmlFormSend[] = "xmlFormSend";
inline constexpr char kLogFormSend[] = "logFormSend";
inline constexpr char kVerFormSend[] = "verFormSend";
inline constexpr char kComputerModel[] = "computer_model";
// The e-mail address of the account the upload in slot k was kept for, when known.
inline constexpr char kUserEmail[] = "user_email";
inline constexpr char kCompletionFormUrl[] = "completion_form_url";

// The mark of the newest dive that reached the service or an offline slot, per
// computer: kNewestDive + the driver code, then '_' and the serial number when
// the computer reports one (agent/DiveMarkStore.h builds the names).
inline constexpr char kNewestDive[] = "newestDive_";

// An upload job's write-ahead entry, per computer: kUploadUnderWay + the
// driver code (escaped as in the marks' names). Written before the job's
// request, removed by the edit that records its outcome: the serial number,
// the newest dive's mark and the document's SHA-256 digest, separated by tabs.
// One left behind means the service may hold those dives.
inline constexpr char kUploadUnderWay[] = "uploadUnderWay_";

// Flag words.
inline constexpr char kTrue[] = "true";
inline constexpr char kFalse[] = "false";
inline constexpr char kYes[] = "yes";
inline constexpr char kNo[] = "no";

inline std::string numberedKey(const char* base, long number) {
    return base + std::to_string(number);
}

}  // namespace profile_keys
