// sorvane-agent: the tray agent. --version and --help answer before the
// toolkit starts, so they need no display.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/Logger.h"
#include "ui/SorvaneAgentApp.h"

// Declares the application object without a main of its own, so that main below can answer its
// options and set up the log mirror before wxEntry starts the toolkit.
wxIMPLEMENT_APP_NO_MAIN(SorvaneAgentApp);

namespace {

constexpr char kVersion[] = "SorvaneAgent 1.0.3 build 20141029";

void usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: sorvane-agent [--version | --help]\n\n"
                 "The SorvaneAgent tray agent: it sits in the system tray, brings its window forward when\n"
                 "the cable of a known dive computer is plugged in, and uploads the dives to Sorvane.\n"
                 "One copy runs per user. Environment: SORVANE_LOG_FILE=PATH also appends the agent's log\n"
                 "to PATH as it is written; the service settings are read as sorvane-cli reads them.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Every argument is looked at, and the first --version, --help or -h met wins. Arguments that
    // match none of them are passed on to wxEntry unchanged.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", kVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    }
    // An unset or empty SORVANE_LOG_FILE mirrors nothing. A mirror that cannot be opened is
    // reported on stderr, but the agent still starts.
    if (const char* path = std::getenv("SORVANE_LOG_FILE"); path && *path) {
        if (!Logger::mirrorTo(path))
            std::fprintf(stderr, "sorvane-agent: cannot write the log to %s\n", path);
    }
    return wxEntry(argc, argv);
}
