#pragma once

#include <string>
#include <vector>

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

// The folders that may hold libraries of the agent's own, most preferred first,
// without a trailing separator. Linux: the program's private folder
// <prefix>/lib/<multiarch>/sorvane-agent (the prefix being the folder above the
// program's), then the user's ~/.local/lib/sorvane-agent. The program's own
// folder is none of them: a bin folder holds programs only.
std::vector<std::string> libraryFolders();

// True when a regular file (or a link to one) exists at `path`.
bool libraryFileExists(const std::string& path);

}  // namespace platform
