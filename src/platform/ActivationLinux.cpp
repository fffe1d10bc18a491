/*
 * Provides the single-instance door over a Unix stream socket. open binds the socket at the path,
 * limits the file to its owner, and hands it with an eventfd to SocketListener, whose thread polls
 * both. Each accepted peer with the same effective user id runs the callback and gets one answer
 * byte. Destroying the listener signals the eventfd, joins the thread, closes both descriptors and
 * removes the socket file; askRunningCopyForward connects and waits for that byte.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/Activation.h"
#include "platform/SystemError.h"

namespace platform {

namespace {

// The byte the listener sends once the callback has run; the asker treats any other reply, or
// none, as no answer.
constexpr char kAnswer = '+';

// A stream socket for `path`, with its address; -1 with the reason in `why`.
int socketFor(const std::string& path, sockaddr_un& address, std::string* why) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero the memset left, so the path must be shorter
    // than the field.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        if (why) *why = "the socket path is too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 && why) *why = describeError("Cannot create a socket", errno);
    return sock;
}

class SocketListener : public ActivationListener {
public:
    SocketListener(int socket, int wake, std::string path, std::function<void()> knocked)
        : socket_(socket), wake_(wake), path_(std::move(path)), knocked_(std::move(knocked)) {
        // The thread starts in the body, after every member that run() reads is set.
        thread_ = std::thread([this] { run(); });
    }

    ~SocketListener() override {
        const std::uint64_t one = 1;
        // Making the eventfd readable wakes the poll in run(); the join comes before the closes so
        // the thread never polls a closed descriptor.
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        close(wake_);
        close(socket_);
        unlink(path_.c_str());
    }

private:
    void run() {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A wake wins over a pending connection, so a knock arriving during shutdown is not
            // served.
            if (fds[1].revents) return;
            // Non-blocking, so the one-byte reply never holds up the listener thread.
            const int peer = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) continue;
            // Only the user's own processes may bring the windows forward.
            ucred credentials{};
            socklen_t size = sizeof credentials;
            if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                credentials.uid == geteuid()) {
                knocked_();
                // MSG_NOSIGNAL turns a peer that already hung up into an EPIPE error instead of a
                // SIGPIPE.
                while (send(peer, &kAnswer, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
                }
            }
            close(peer);
        }
    }

    int socket_;
    int wake_;
    std::string path_;
    std::function<void()> knocked_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ActivationListener> ActivationListener::open(const std::string& path,
                                                             std::function<void()> knocked, std::string* why) {
    sockaddr_un address;
    const int sock = socketFor(path, address, why);
    if (sock < 0) return nullptr;
    // A socket file left by a copy that was killed; the lock says none runs.
    unlink(path.c_str());
    // The user's alone (its folder is, too; and a knock of another user is
    // never answered).
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(sock, 4) != 0) {
        if (why) *why = describeError("Cannot listen at " + path, errno);
        close(sock);
        return nullptr;
    }
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        if (why) *why = describeError("Cannot create an event descriptor", errno);
        close(sock);
        // The socket file that bind created is removed again, since nothing will listen there.
        unlink(path.c_str());
        return nullptr;
    }
    return std::make_unique<SocketListener>(sock, wake, path, std::move(knocked));
}

bool askRunningCopyForward(const std::string& path, int timeoutMs, std::string* why) {
    sockaddr_un address;
    const int sock = socketFor(path, address, why);
    if (sock < 0) return false;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (why) *why = describeError("Cannot reach " + path, errno);
        close(sock);
        return false;
    }
    // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time
    // left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd = {sock, POLLIN, 0};
        // Once time runs out, or for a timeout of 0 or less, poll only checks and does not wait.
        const int ready = poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) {
            char answer = 0;
            // A hang-up also makes poll ready; recv then returns 0, which counts as no answer.
            answered = recv(sock, &answer, 1, 0) == 1 && answer == kAnswer;
        }
        break;
    }
    close(sock);
    if (!answered && why) *why = "the running copy did not answer at " + path;
    return answered;
}

std::string activationSocketPath(const std::string& lockFolder) {
    // FNV-1a of the lock folder: short, and the same in every copy.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : lockFolder) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[64];
    // The hash prints as 16 hex digits, so the name is always 35 characters and fits the buffer.
    std::snprintf(name, sizeof name, "sorvane-agent-%016llx.sock", static_cast<unsigned long long>(hash));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info;
    // The runtime folder is used only if it exists, is a folder, and belongs to the effective
    // user.
    if (runtime && *runtime && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid())
        return std::string(runtime) + "/" + name;
    std::string folder = lockFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + name;
}

}  // namespace platform
