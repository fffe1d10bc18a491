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
namespace libconfig {
class Config;
}

// The agent's one central object: it runs one download-and-upload job at a time
// on a worker thread, and it is the front ends' only way to the web-service
// client and the profile. Its static part is the profile: the per-user settings
// file with plain and protected entries (key names in agent/ProfileKeys.h), and
// the folders the agent works from.
class SorvaneAgent {
public:
    static SorvaneAgent& instance();
    static std::string AppName();

    // Job control, from the front end's thread.
    // Throws SVException for a computer identifier the factory does not know,
    // and when the system gives no thread for the job; no job runs then.
    // Downloads only the dives after the computer's mark when the setting
    // onlyNewDives is on; the overload decides for this one job.
    void startUploadDives(const std::string& computer, const std::string& port);
    void startUploadDives(const std::string& computer, const std::string& port, bool onlyNewDives);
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

    // Profile: the per-user settings file, shared by every agent process of the
    // user. Each operation works on the file's newest content (read again when
    // another process changed it); each write holds a lock file beside the
    // profile, applies its change and replaces the whole file at once. Reads
    // give an empty text for a missing entry; failed writes are logged.
    static void writeProfile(const std::string& name, const std::string& value);
    static std::string readProfile(const std::string& name);
    static void writeSecureProfile(const std::string& name, const std::string& value);
    static std::string readSecureProfile(const std::string& name);
    // The names of all entries, in the file's order.
    static std::vector<std::string> profileNames();

    // Several entries read and changed as one: no other process changes the
    // profile in between, and the file is written once, after `change`.
    class ProfileEdit {
    public:
        std::string read(const std::string& name) const;
        std::string readSecure(const std::string& name) const;
        bool has(const std::string& name) const;
        // The names of all entries, in the file's order.
        std::vector<std::string> names() const;
        void write(const std::string& name, const std::string& value);
        // False (nothing stored) when the value cannot be protected.
        bool writeSecure(const std::string& name, const std::string& value);
        // Drops the entry; false when there was none.
        bool remove(const std::string& name);

    private:
        friend class SorvaneAgent;
        explicit ProfileEdit(libconfig::Config& conf);
        libconfig::Config& conf_;
        bool changed_ = false;
    };
    // False when the change could not be written (the lock file cannot be
    // taken, the file cannot be read or replaced); the change is then dropped
    // and profileError() says why. An exception from `change` drops the change
    // and passes on.
    static bool editProfile(const std::function<void(ProfileEdit&)>& change);
    // Why this thread's last editProfile returned false; empty after one that succeeded.
    static std::string profileError();
    // Why the profile's path cannot hold the profile at all (a folder, a named
    // pipe); empty when it is a file or missing.
    static std::string profileProblem();

    // Reads the profile file again. The operations above do so by themselves
    // whenever the file changed; a file that cannot be parsed is moved aside.
    static void loadProfile();
    // Where damaged profile files were moved since the last call.
    static std::vector<std::string> takeSetAsideProfiles();
    // Whether a stored text has the form of a protected entry.
    static bool isProtectedText(const std::string& text);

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
