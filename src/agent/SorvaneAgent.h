#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "computers/Computer.h"

class ServerAPI;
struct Settings;
struct OfflineUpload;
struct PostResult;

// How a download handles a dropped Bluetooth link under these settings, with
// `retries` reconnects (< 0: the setting bluetooth_retries).
LinkRetry linkRetryOf(const Settings& settings, int retries);

// The agent's one central object: it runs one download-and-upload job at a time
// on a worker thread, and it is the front ends' way to the web-service client.
// The profile is the store's (agent/ProfileStore.h); its static part here is
// the folders the agent works from.
class SorvaneAgent {
public:
    static SorvaneAgent& instance();
    static std::string AppName();

    // Job control, from the front end's thread.
    // Throws SVException for a computer identifier the factory does not know,
    // and when the system gives no thread for the job; no job runs then.
    // Downloads only the dives after the computer's mark when the setting
    // onlyNewDives is on; the overload decides for this one job. A job for a
    // computer whose earlier upload was under way when its program ended
    // (uploadUnderWay) fails before its request unless `again`.
    void startUploadDives(const std::string& computer, const std::string& port);
    void startUploadDives(const std::string& computer, const std::string& port, bool onlyNewDives,
                          bool again = false);
    // Why the computer's dives may have reached the service already: an
    // upload of them was under way when its program ended, before its
    // outcome was recorded. Empty when none was. Waits for a job's request
    // under way in another process; without `wait` it does not, and answers
    // empty then (the job asks again before its own request).
    static std::string uploadUnderWay(const std::string& computer, bool wait = true);
    // The reconnects after a dropped Bluetooth link for the jobs started from
    // now on; < 0: the setting bluetooth_retries.
    void setBluetoothRetries(int retries);
    // Asks the driver to stop and waits until the worker has ended.
    void cancelUploadDives();
    // Asks the driver to stop and returns at once (repeat it while the job
    // runs: a driver forgets a request made before its download began).
    void requestCancel();
    bool isUploadDivesRuning();
    int uploadDivesProgress();
    // The whole status record of the current driver (all -1/0 without one).
    ComputerStatus uploadDivesStatus();
    bool isDivesXmlReady();
    // How much of the job's upload to the service has gone out, in percent.
    int uploadToServiceProgress();
    std::string getErrors();
    std::string completionURL();
    // "No new dives since <date>" when the job's incremental download found
    // nothing after the mark (it then sent and kept nothing); empty otherwise.
    std::string jobNotice();
    bool ischeckDisconnect();
    // The offline slot of the last job's kept upload (-1 when it was not kept).
    long offlineSlot();
    // Whether the last job's upload went out and got no answer: kept as
    // pending all the same, but the service may hold it already.
    bool isPossiblyReceived();
    // Why the last job's upload was kept although the service answered
    // ("Sorvane failed (HTTP 500)"); empty when no answer came.
    std::string uploadAnswerProblem();
    // The upload record the last job made when it ended (sent, or pending with
    // its own slot); -1 when it made none (failed, nothing new, still running).
    long jobRecord();
    void deleteDiveComputerInstance();

    // Facade to the web-service client. The two sign-ins are refused while a job runs.
    bool login_email(const std::string& email, const std::string& password);
    bool login_fb(const std::string& fbid, const std::string& token);
    void logoff();
    bool restore_login();
    // Why this thread's last restore_login found a saved session it could not
    // open (the desktop keyring locked, for one); empty otherwise. The
    // session stays saved: it opens once the key is within reach again.
    static std::string sessionProblem();
    // Whether the profile holds a saved login that restore_login would take;
    // makes no request and never waits for the client.
    static bool hasSavedLogin();
    std::string getLogedUser() const;
    std::string getLogedUserId();
    const std::vector<char>& getLogedUserPicture();
    bool isLoginExpired() const;
    // The session's expiry as "YYYY-MM-DD HH:MM:SS UTC", empty without a session.
    std::string getLoginExpiration() const;
    std::string get_id_from_token(const std::string& token);
    std::string check_update();
    int send_log(const std::map<std::string, std::string>& fields);
    // Why no ticket can be sent with the current settings; empty when it can.
    std::string ticketProblem() const;
    // Where the services are (the client's settings).
    const Settings& settings() const;
    // One post of a kept upload's form (the senders of pending uploads). The
    // automatic retry posts through a client of its own instead (PendingRetry).
    PostResult postUpload(const OfflineUpload& upload);
    int PendingUploadToServer(const std::string& userId, const std::string& authToken,
                              const std::string& apiKey, const std::string& document, const std::string& log,
                              const std::string& version, const std::string& computerModel);

    // Home folder + ".SorvaneAgent.cfg" (just the file name when there is no home).
    static std::string configFile();
    // The user's home folder with a trailing separator, or empty.
    static std::string homeFolder();
    // The running program's folder without a trailing separator, or empty.
    static std::string exeFolder();

    SorvaneAgent(const SorvaneAgent&) = delete;
    SorvaneAgent& operator=(const SorvaneAgent&) = delete;

private:
    SorvaneAgent();
    ~SorvaneAgent();

    void workingThread();
    bool jobRunning();

    ServerAPI& api;

    // The worker thread, jobMutex and what they guard; kept out of this header so
    // the front ends do not compile the thread library's headers.
    struct Job;
    std::unique_ptr<Job> job;
};
