#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/DynamicLibrary.h"
#include "platform/Folders.h"

namespace platform {

const char* const kLibdivecomputerFile = "libdivecomputer.so.0";

LibraryHandle loadLibrary(const std::string& file, LibraryError& error) {
    // RTLD_LOCAL: the library's symbols stay out of the global scope, so several
    // libraries with the same exports can be loaded side by side.
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    const char* text = dlerror();
    error.text = text ? text : "unknown error";
    // dlopen keeps no error number. For a path, the file itself tells whether it is
    // missing or unreadable, or there but no library this process can load.
    if (file.find('/') != std::string::npos) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error.code = errno;
        } else {
            close(fd);
            error.code = ENOEXEC;
        }
    } else {
        error.code =
            error.text.find("cannot open shared object file") != std::string::npos ? ENOENT : ENOEXEC;
    }
    return nullptr;
}

void* libraryFunction(LibraryHandle library, const char* name) {
    if (!library || !name) return nullptr;
    return dlsym(library, name);
}

bool unloadLibrary(LibraryHandle library) {
    return library && dlclose(library) == 0;
}

std::vector<std::string> libraryFolders() {
    std::vector<std::string> folders;
    // The multiarch triplet of the build (x86_64-linux-gnu), as Debian lays out
    // <prefix>/lib; empty on systems without one.
    const std::string multiarch = SORVANE_MULTIARCH;
    const std::string program = exeFolder();
    if (!program.empty()) {
        std::string folder = parentFolder(program) + "/lib/";
        if (!multiarch.empty()) folder += multiarch + "/";
        folders.push_back(folder + "sorvane-agent");
    }
    const std::string home = homeFolder();
    if (!home.empty()) folders.push_back(home + ".local/lib/sorvane-agent");
    return folders;
}

bool libraryFileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform
