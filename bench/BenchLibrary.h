#pragma once
// The libdivecomputer a bench downloads with, and keeping it loaded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/DynamicLibrary.h"
#include "support/TestPaths.h"

namespace bench {

// SORVANE_LIBDIVECOMPUTER, else the stand-in built beside the bench, written
// back to the variable the agent reads; empty when there is neither.
inline std::string chosenLibrary() {
    const char* chosen = std::getenv("SORVANE_LIBDIVECOMPUTER");
#ifdef LIBDC_STANDIN
    if (!chosen || !*chosen) setenv("SORVANE_LIBDIVECOMPUTER", LIBDC_STANDIN, 1);
#endif
    chosen = std::getenv("SORVANE_LIBDIVECOMPUTER");
    return chosen ? chosen : "";
}

// The library loaded for the whole run, so that every download measures the
// bridge and not the loading of the library.
class KeptLibrary {
public:
    explicit KeptLibrary(const std::string& path) {
        if (!path.empty()) handle_ = platform::loadLibrary(path, error_);
    }
    ~KeptLibrary() {
        if (handle_) platform::unloadLibrary(handle_);
    }
    KeptLibrary(const KeptLibrary&) = delete;
    KeptLibrary& operator=(const KeptLibrary&) = delete;

    platform::LibraryHandle handle() const { return handle_; }
    const std::string& error() const { return error_.text; }

private:
    platform::LibraryError error_;
    platform::LibraryHandle handle_ = nullptr;
};

}  // namespace bench
