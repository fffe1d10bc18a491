#pragma once

#include <string>

namespace platform {

// A loaded shared library; nullptr when nothing is loaded.
using LibraryHandle = void*;

// File name under which libdivecomputer is installed on this system.
extern const char* const kLibdivecomputerFile;

struct LibraryError {
    int code = 0;      // the system's error number, 0 when it gave none
    std::string text;  // the system's description of the failure
};

// Loads a library by path, or by bare file name through the system's search path.
// Returns nullptr and fills `error` on failure. Every successful load must be
// matched by one unloadLibrary.
LibraryHandle loadLibrary(const std::string& file, LibraryError& error);

// Address of an exported function, nullptr when the library has none of that name.
void* libraryFunction(LibraryHandle library, const char* name);

// True when the library was released.
bool unloadLibrary(LibraryHandle library);

// True when a regular file (or a link to one) exists at `path`.
bool libraryFileExists(const std::string& path);

}  // namespace platform
