#pragma once
// A local socket bound at a path, for tests of what talks to one: a listener
// that never answers, or a socket file left behind by a killed process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace test_socket {

// Binds a stream socket at `path` and, with `listening`, listens; the
// descriptor, or -1. Closing it leaves the socket file in place.
inline int bindAt(const std::string& path, bool listening) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(sock, 4) != 0)) {
        close(sock);
        return -1;
    }
    return sock;
}

}  // namespace test_socket
