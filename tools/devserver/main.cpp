// sorvane-devserver: the Sorvane service contract on a loopback address.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "DevServer.h"

int main(int argc, char** argv) {
    ServerOptions options;
    std::string message;
    switch (parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, message)) {
        case OptionsOutcome::Help:
            std::fputs(message.c_str(), stdout);
            return 0;
        case OptionsOutcome::Error:
            std::fprintf(stderr, "sorvane-devserver: %s\n", message.c_str());
            return 2;
        case OptionsOutcome::Run:
            break;
    }

    // The signals are taken by sigwait below, on this thread, so stopping happens
    // outside a signal handler; the server's threads inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        DevServer server(options);
        server.start();
        std::printf("sorvane-devserver listening on %s\n", server.baseUrl().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sorvane-devserver: %s\n", e.what());
        return 1;
    }
    return 0;
}
