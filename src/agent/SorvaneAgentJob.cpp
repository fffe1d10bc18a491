// The agent object: the download-and-upload job and the facade to the client.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "agent/DiveMarkStore.h"
#include "agent/JobThread.h"
#include "agent/ProfileKeys.h"
#include "agent/ProfileStore.h"
#include "agent/ServerAPI.h"
#include "agent/SorvaneAgent.h"
#include "computers/ComputerFactory.h"
#include "foundation/Logger.h"
#include "platform/DataProtection.h"
#include "platform/FileLock.h"

namespace {

// Why this thread's last restore_login could not open the saved session.
thread_local std::string t_sessionProblem;

const char* const kDisabledWhileUploading = " The command is disabled while uploading dives is in progress";

// The module's client, made before the agent that uses it and destroyed after it.
ServerAPI& moduleApi() {
    static ServerAPI api;
    return api;
}

// Held by a job from its check of the notes left by earlier jobs until its
// outcome is recorded: the requests of the user's jobs go one at a time.
std::string jobLockFile() {
    return ProfileStore::current().path() + ".job.lock";
}

job_thread::Starter& workerStarter() {
    static job_thread::Starter starter;
    return starter;
}

boost::thread startWorker(std::function<void()> work) {
    if (const job_thread::Starter& starter = workerStarter()) return starter(std::move(work));
    return boost::thread(std::move(work));
}

}  // namespace

LinkRetry linkRetryOf(const Settings& settings, int retries) {
    LinkRetry retry;
    retry.retries = static_cast<int>(retries >= 0 ? retries : settings.bluetoothRetries);
    retry.pause = std::chrono::milliseconds(settings.bluetoothPauseMs);
    retry.silence = std::chrono::milliseconds(settings.bluetoothSilenceMs);
    return retry;
}

job_thread::Starter job_thread::replaceStarter(Starter starter) {
    Starter previous = std::move(workerStarter());
    workerStarter() = std::move(starter);
    return previous;
}

struct SorvaneAgent::Job {
    // Guards isRunning, errors, documentReady and completionLink. Taken before the
    // driver's status lock and the logger's lock, never during a download or an
    // upload.
    boost::mutex jobMutex;
    boost::thread workerThread;
    bool isRunning = false;
    // computer, computerModel and client change only on the front end's thread
    // while no worker runs.
    Computer* computer = nullptr;
    // The job's own client with the agent's session: its upload holds only its
    // own request lock, so sign-in, tickets and update checks never wait for it.
    std::unique_ptr<ServerAPI> client;
    std::string computerModel;
    bool again = false;  // send even after an upload under way was left behind
    std::string errors;
    // The download ended with a document; the document itself goes straight
    // to the upload, which takes it over, so the job never holds a copy.
    bool documentReady = false;
    std::string completionLink;
    // An incremental download that found nothing after the mark: what the job
    // says instead of a link, and that it sent nothing.
    std::string notice;
    bool nothingSent = false;
    int bluetoothRetries = -1;  // < 0: the setting
};

SorvaneAgent& SorvaneAgent::instance() {
    static SorvaneAgent agent;
    return agent;
}

SorvaneAgent::SorvaneAgent() : api(moduleApi()), job(std::make_unique<Job>()) {
    ProfileStore::current().load();
}

SorvaneAgent::~SorvaneAgent() {
    deleteDiveComputerInstance();
}

void SorvaneAgent::startUploadDives(const std::string& identifier, const std::string& port) {
    startUploadDives(identifier, port, api.settings().onlyNewDives);
}

void SorvaneAgent::startUploadDives(const std::string& identifier, const std::string& port, bool onlyNewDives,
                                    bool again) {
    if (jobRunning()) cancelUploadDives();
    delete job->computer;
    job->computer = nullptr;
    // Only createComputer is needed: the factory's tables are not read.
    ComputerFactory factory;
    job->computer = factory.createComputer(identifier, port);
    job->computerModel = identifier;
    job->again = again;
    if (onlyNewDives) job->computer->setNewDivesOnly(dive_marks::read(identifier));
    job->computer->setLinkRetry(linkRetryOf(api.settings(), job->bluetoothRetries));
    {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        job->errors.clear();
        job->documentReady = false;
        job->completionLink.clear();
        job->notice.clear();
        job->nothingSent = false;
        job->isRunning = true;
    }
    if (job->workerThread.joinable())
        job->workerThread.join();  // an earlier worker that has already finished
    job->client = std::make_unique<ServerAPI>(api.settings());
    job->client->shareSession(api);
    try {
        job->workerThread = startWorker([this] { workingThread(); });
    } catch (const std::exception& e) {
        // No worker will ever clear the flag: the job did not start, and the
        // next one must not find it running.
        {
            boost::lock_guard<boost::mutex> guard(job->jobMutex);
            job->isRunning = false;
        }
        delete job->computer;
        job->computer = nullptr;
        SV_THROW("ERROR", "Cannot start the upload: the system refused a thread for it (%s)", e.what());
    }
}

void SorvaneAgent::setBluetoothRetries(int retries) {
    job->bluetoothRetries = retries;
}

void SorvaneAgent::workingThread() {
    try {
        {
            boost::lock_guard<boost::mutex> guard(job->jobMutex);
            job->errors.clear();
            job->documentReady = false;
            job->completionLink.clear();
            job->notice.clear();
            job->nothingSent = false;
            job->isRunning = true;
        }
        std::string document;
        Computer& computer = *job->computer;
        computer.get_all_dives(document);
        const bool complete = computer.get_status().state == 2;
        if (complete) {
            boost::lock_guard<boost::mutex> guard(job->jobMutex);
            job->documentReady = !document.empty();
        }
        if (complete && !computer.sinceMark().empty() && computer.newestMark().empty()) {
            // Nothing after the mark: nothing to send and nothing to record.
            const std::string notice = dive_marks::noNewDivesText(computer.sinceMark());
            SV_LOG("INFO", "%s", notice.c_str());
            boost::lock_guard<boost::mutex> guard(job->jobMutex);
            job->notice = notice;
            job->nothingSent = true;
            job->isRunning = false;
            return;
        }
        const std::string log = Logger::toString();
        // The mark moves in the same profile edit that records the upload (sent,
        // or kept in its slot with its pending record): a process ended at any
        // moment leaves all three or none, so no dive is ever skipped.
        const bool moveMark = complete && !computer.newestMark().empty();
        // The requests of the user's jobs go one at a time, from the check of
        // the note below to the record that removes it: a note found under the
        // lock was left by a job that ended before it could record its outcome,
        // never by one still under way.
        const platform::FileLock requests(jobLockFile());
        if (!requests.locked())
            SV_THROW("ERROR", "The dives were not sent: %s. They are still on the computer",
                     requests.problem().c_str());
        const dive_marks::UnderWay earlier = dive_marks::readUnderWay(job->computerModel);
        if (!earlier.empty() && !job->again)
            SV_THROW("ERROR", "%s", dive_marks::underWayText(job->computerModel, earlier).c_str());
        // Written ahead of the request, so that a program ended before it could
        // record the outcome leaves word that the dives may be on the service.
        const ServerAPI::UnderWay underWay{
            dive_marks::underWayKey(job->computerModel),
            dive_marks::underWayValue(computer.markSerial(), computer.newestMark(), document)};
        const std::string link = job->client->computerupload(
            job->computerModel, std::move(document), log,
            [&](ProfileStore::Edit& edit) {
                if (moveMark)
                    dive_marks::write(edit, job->computerModel, computer.markSerial(), computer.newestMark());
            },
            underWay);
        if (moveMark)
            SV_LOG("INFO", "Newest dive that left the agent for %s: %s",
                   dive_marks::key(job->computerModel, computer.markSerial()).c_str(),
                   dive_marks::toText(computer.newestMark()).c_str());
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        job->completionLink = link;
        job->isRunning = false;
    } catch (const boost::thread_interrupted&) {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        job->isRunning = false;
    } catch (const std::exception& e) {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        job->errors += " ";
        job->errors += e.what();
        job->isRunning = false;
    }
}

void SorvaneAgent::cancelUploadDives() {
    if (job->computer) job->computer->cancel();
    // A driver forgets a stop request when its download starts, so one made
    // before the worker got there is repeated while the job runs.
    while (job->workerThread.joinable() && jobRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (job->computer) job->computer->cancel();
    }
    if (job->workerThread.joinable()) job->workerThread.join();
}

void SorvaneAgent::requestCancel() {
    if (job->computer && jobRunning()) job->computer->cancel();
}

bool SorvaneAgent::jobRunning() {
    boost::lock_guard<boost::mutex> guard(job->jobMutex);
    return job->isRunning;
}

bool SorvaneAgent::isUploadDivesRuning() {
    return jobRunning();
}

int SorvaneAgent::uploadDivesProgress() {
    boost::lock_guard<boost::mutex> guard(job->jobMutex);
    return job->computer ? job->computer->get_status().progress.load() : 0;
}

ComputerStatus SorvaneAgent::uploadDivesStatus() {
    boost::lock_guard<boost::mutex> guard(job->jobMutex);
    return job->computer ? job->computer->get_status() : ComputerStatus(-1, -1, 0, 0);
}

int SorvaneAgent::uploadToServiceProgress() {
    // The client is replaced only on this thread, while no worker runs.
    return job->client ? job->client->upload_progress() : 0;
}

bool SorvaneAgent::isDivesXmlReady() {
    boost::lock_guard<boost::mutex> guard(job->jobMutex);
    return job->documentReady;
}

std::string SorvaneAgent::getErrors() {
    boost::lock_guard<boost::mutex> guard(job->jobMutex);
    return job->errors;
}

std::string SorvaneAgent::completionURL() {
    boost::lock_guard<boost::mutex> guard(job->jobMutex);
    return job->completionLink;
}

std::string SorvaneAgent::jobNotice() {
    boost::lock_guard<boost::mutex> guard(job->jobMutex);
    return job->notice;
}

bool SorvaneAgent::ischeckDisconnect() {
    {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        if (job->nothingSent) return false;
    }
    return job->client && job->client->is_disconnected();
}

long SorvaneAgent::offlineSlot() {
    {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        if (job->nothingSent || job->isRunning) return -1;
    }
    return job->client ? job->client->offline_slot() : -1;
}

bool SorvaneAgent::isPossiblyReceived() {
    {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        if (job->nothingSent || job->isRunning) return false;
    }
    return job->client && job->client->is_possibly_received();
}

std::string SorvaneAgent::uploadAnswerProblem() {
    {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        if (job->nothingSent || job->isRunning) return std::string();
    }
    return job->client ? job->client->answer_problem() : std::string();
}

long SorvaneAgent::jobRecord() {
    {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        if (job->nothingSent || job->isRunning || !job->errors.empty()) return -1;
    }
    return job->client ? job->client->last_record() : -1;
}

void SorvaneAgent::deleteDiveComputerInstance() {
    if (jobRunning() || job->workerThread.joinable()) cancelUploadDives();
    delete job->computer;
    job->computer = nullptr;
}

bool SorvaneAgent::login_email(const std::string& email, const std::string& password) {
    {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        if (job->isRunning) {
            job->errors += kDisabledWhileUploading;
            return false;
        }
        job->errors.clear();
    }
    api.login_email(email, password);
    return true;
}

bool SorvaneAgent::login_fb(const std::string& fbid, const std::string& token) {
    {
        boost::lock_guard<boost::mutex> guard(job->jobMutex);
        if (job->isRunning) {
            job->errors += kDisabledWhileUploading;
            return false;
        }
        job->errors.clear();
    }
    api.login_fb(fbid, token);
    return true;
}

void SorvaneAgent::logoff() {
    api.logoff();
    bool protectedOk = true;
    const bool written = ProfileStore::current().edit(
        [&](ProfileStore::Edit& edit) { protectedOk = edit.writeSecure(profile_keys::kUserInfo, "{}"); });
    if (!written || !protectedOk) {
        const std::string problem = platform::protectionKeyProblem();
        SV_THROW("ERROR", "Signed out here, but the saved session could not be removed: %s",
                 protectedOk       ? ProfileStore::current().lastError().c_str()
                 : problem.empty() ? "it could not be protected"
                                   : problem.c_str());
    }
}

bool SorvaneAgent::restore_login() {
    api.logoff();
    t_sessionProblem.clear();
    api.restore_login();
    if (!api.user().empty()) return true;
    // A saved session that is there but cannot be opened now (a locked keyring).
    const std::string saved = ProfileStore::current().read(profile_keys::kUserInfo);
    if (!saved.empty() && ProfileStore::isProtectedText(saved))
        t_sessionProblem = platform::protectionKeyProblem();
    return false;
}

std::string SorvaneAgent::sessionProblem() {
    return t_sessionProblem;
}

std::string SorvaneAgent::uploadUnderWay(const std::string& computer, bool wait) {
    // Under the jobs' lock: the note of a job still under way is not one left behind.
    const platform::FileLock requests(jobLockFile(), wait);
    if (!requests.locked()) return std::string();  // the job itself asks again under the lock
    const dive_marks::UnderWay entry = dive_marks::readUnderWay(computer);
    return entry.empty() ? std::string() : dive_marks::underWayText(computer, entry);
}

bool SorvaneAgent::hasSavedLogin() {
    return ServerAPI::hasSavedLogin();
}

const Settings& SorvaneAgent::settings() const {
    return api.settings();
}

std::string SorvaneAgent::getLogedUser() const {
    return api.user();
}
std::string SorvaneAgent::getLogedUserId() {
    return api.user_id();
}
const std::vector<char>& SorvaneAgent::getLogedUserPicture() {
    return api.user_picture();
}
bool SorvaneAgent::isLoginExpired() const {
    return api.is_login_expired();
}

std::string SorvaneAgent::getLoginExpiration() const {
    const boost::posix_time::ptime when = api.login_expiration();
    if (when.is_special()) return std::string();
    const std::string text = boost::posix_time::to_iso_extended_string(when);  // 2026-12-30T10:00:00
    return text.substr(0, 10) + " " + text.substr(11, 8) + " UTC";
}

std::string SorvaneAgent::get_id_from_token(const std::string& token) {
    return api.get_id_from_token(token);
}
std::string SorvaneAgent::check_update() {
    return api.check_update();
}
int SorvaneAgent::send_log(const std::map<std::string, std::string>& fields) {
    return api.send_log(fields);
}
std::string SorvaneAgent::ticketProblem() const {
    return api.ticket_problem();
}

PostResult SorvaneAgent::postUpload(const OfflineUpload& upload) {
    return api.postUpload(upload);
}

int SorvaneAgent::PendingUploadToServer(const std::string& userId, const std::string& authToken,
                                        const std::string& apiKey, const std::string& document,
                                        const std::string& log, const std::string& version,
                                        const std::string& computerModel) {
    return api.PendingUploadToServer(userId, authToken, apiKey, document, log, version, computerModel);
}
