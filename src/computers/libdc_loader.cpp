/*
 * Finds and loads libdivecomputer at run time, decides which interface generation it exports, and
 * binds its functions into a libdivecomputer_t for the bridge. openDLLLibrary comes first.
 * fillDLLPointers then calls dc_version, passes the version and the presence of two exported names
 * to classify, and throws for an unsupported library. It then binds each function with the
 * signature of the generation found. Required functions go through getDLLFunction, which throws on
 * a missing name, while optional ones stay null when absent; logger_proxy and cancel_cb serve as
 * the library's log and cancellation callbacks, the latter reading the shared g_cancel flag.
 */
#include "computers/libdc_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/SVException.h"
#include "platform/Folders.h"

namespace libdc {

// Polled by cancel_cb; any non-zero value asks the library's running operation to stop.
std::atomic<int> g_cancel{0};

// Labels a generation for log lines; Unknown and any value outside the enum fall through to
// "unknown".
const char* generationName(Generation generation) {
    switch (generation) {
        case Generation::V06:
            return "0.6";
        case Generation::V07:
            return "0.7/0.8";
        case Generation::V09:
            return "0.9";
        case Generation::Unknown:
            break;
    }
    return "unknown";
}

namespace {

// Loads one file or bare name and never returns a null handle. On failure it throws with place,
// the text saying where it searched, and the platform's error text.
platform::LibraryHandle loadOrThrow(const std::string& file, const std::string& place) {
    platform::LibraryError error;
    platform::LibraryHandle handle = platform::loadLibrary(file, error);
    if (!handle) LDC_THROW("ERROR", "Cannot load libdivecomputer from %s: %s", place.c_str(), error.text.c_str());
    return handle;
}

// Casts a required function's address to the member's own pointer type; if the name is not
// exported, getDLLFunction throws before the assignment, so the slot keeps its old value.
template <typename T>
void bind(platform::LibraryHandle library, T& slot, const char* name) {
    slot = reinterpret_cast<T>(getDLLFunction(library, name));
}

}  // namespace

platform::LibraryHandle openDLLLibrary() {
    // A set, non-empty environment path wins outright and has no fallback, so a wrong path fails
    // instead of picking up another copy.
    const char* chosen = std::getenv("SORVANE_LIBDIVECOMPUTER");
    if (chosen && *chosen) {
        LDC_LOG("INFO", "Searching libdivecomputer at %s", chosen);
        return loadOrThrow(chosen, chosen);
    }
    // The agent's own folders first; a copy that exists there but cannot be
    // loaded is reported as such rather than silently replaced by another one.
    std::string searched;
    for (const std::string& folder : platform::libraryFolders()) {
        LDC_LOG("INFO", "Searching libdivecomputer in %s", folder.c_str());
        std::string file = folder;
        file += platform::kPathSeparator;
        file += platform::kLibdivecomputerFile;
        // The first folder holding the file decides; if that copy fails to load, the error is
        // thrown rather than moving on to the next folder.
        if (platform::libraryFileExists(file)) return loadOrThrow(file, file);
        // Collects each folder that lacked the file, each followed by ", ", for the final error
        // message.
        searched += folder + ", ";
    }
    LDC_LOG("INFO", "Searching libdivecomputer in the system's library path");
    // Turns the trailing ", " into " or ", e.g. "a, b, " becomes "a, b or ", so the message reads
    // "a, b or the system's library path".
    if (!searched.empty()) searched.replace(searched.size() - 2, 2, " or ");
    // Loading by bare file name leaves the search to the platform's own library path.
    return loadOrThrow(platform::kLibdivecomputerFile, searched + "the system's library path");
}

void* getDLLFunction(platform::LibraryHandle library, const char* name) {
    void* address = platform::libraryFunction(library, name);
    if (!address) LDC_THROW("ERROR", "Cannot find %s in libdivecomputer", name);
    return address;
}

void closeDLLLibrary(platform::LibraryHandle& library) {
    // On a failed unload the handle keeps its value.
    if (platform::unloadLibrary(library)) library = nullptr;
}

// Returns Unknown with a reason, or else the generation the exports point to when the reported
// version agrees with it. Example: 0.9.0-devel that exports both dc_serial_open and
// dc_parser_set_data gives byNames V07; minor 9 accepts V07 only because of "-devel", so the
// result is V07.
Classification classify(const dc_version_t& version, const std::string& text, bool hasSerialOpen,
                        bool hasParserSetData) {
    Classification result;
    // What the exported names say: the serial stream arrived in 0.7, and 0.9
    // dropped dc_parser_set_data when the parser started to take the bytes itself.
    Generation byNames = !hasSerialOpen     ? Generation::V06
                         : hasParserSetData ? Generation::V07
                                            : Generation::V09;
    // Any major other than 0, or a minor outside 6 to 9, is refused before the names are weighed.
    if (version.major != 0 || version.minor < 6 || version.minor > 9) {
        result.reason = "only 0.6 to 0.9 are supported";
        return result;
    }
    // Development snapshots carry the next version number for a while before the
    // interface changes: 0.7.0-devel began with the 0.6 interface and 0.9.0-devel
    // with the 0.8 one. Releases must match their own generation exactly.
    const bool devel = text.find("-devel") != std::string::npos;
    bool fits = false;
    switch (version.minor) {
        case 6:
            fits = byNames == Generation::V06;
            break;
        case 7:
            fits = byNames == Generation::V07 || (devel && byNames == Generation::V06);
            break;
        case 8:
            fits = byNames == Generation::V07;
            break;
        case 9:
            fits = byNames == Generation::V09 || (devel && byNames == Generation::V07);
            break;
        default:
            break;
    }
    // e.g. release 0.8.0 without dc_serial_open gives byNames V06 against minor 8 and is refused
    // here.
    if (!fits) {
        result.reason = "its functions match no known generation";
        return result;
    }
    result.generation = byNames;
    return result;
}

// Fills f in place; a throw partway through leaves the members bound so far set and the rest as
// they were.
void fillDLLPointers(platform::LibraryHandle library, libdivecomputer_t* f) {
    // Everything after depends on the generation, so dc_version is bound and called before any
    // other function.
    bind(library, f->dc_version, "dc_version");
    dc_version_t number{};
    const char* text = f->dc_version(&number);
    char fallback[64];
    // A null or empty version string is replaced by major.minor.micro from the struct, e.g.
    // "0.8.0".
    if (!text || !*text) {
        std::snprintf(fallback, sizeof fallback, "%u.%u.%u", number.major, number.minor, number.micro);
        text = fallback;
    }
    // Reads at most 200 characters of the library's string.
    f->version.assign(text, strnlen(text, 200));
    // Plain lookups, not binds: these two names only decide the generation, so their absence
    // throws nothing here.
    const Classification found =
        classify(number, f->version, platform::libraryFunction(library, "dc_serial_open") != nullptr,
                 platform::libraryFunction(library, "dc_parser_set_data") != nullptr);
    // Throws before any other binding, so a refused library has only dc_version and version set.
    if (found.generation == Generation::Unknown)
        LDC_THROW("ERROR", "Unsupported libdivecomputer version %s : %s", f->version.c_str(),
                  found.reason.c_str());
    f->generation = found.generation;
    const Generation g = f->generation;
    LDC_LOG("INFO", "Found libdivecomputer %s (%s interface)", f->version.c_str(), generationName(g));

    bind(library, f->dc_buffer_append, "dc_buffer_append");
    bind(library, f->dc_buffer_free, "dc_buffer_free");
    bind(library, f->dc_buffer_new, "dc_buffer_new");
    bind(library, f->dc_buffer_get_data, "dc_buffer_get_data");
    bind(library, f->dc_buffer_get_size, "dc_buffer_get_size");
    bind(library, f->dc_context_free, "dc_context_free");
    bind(library, f->dc_context_new, "dc_context_new");
    bind(library, f->dc_context_set_logfunc, "dc_context_set_logfunc");
    bind(library, f->dc_context_set_loglevel, "dc_context_set_loglevel");
    bind(library, f->dc_descriptor_free, "dc_descriptor_free");
    bind(library, f->dc_descriptor_get_model, "dc_descriptor_get_model");
    bind(library, f->dc_descriptor_get_product, "dc_descriptor_get_product");
    bind(library, f->dc_descriptor_get_type, "dc_descriptor_get_type");
    bind(library, f->dc_descriptor_get_vendor, "dc_descriptor_get_vendor");
    bind(library, f->dc_descriptor_iterator, "dc_descriptor_iterator");
    bind(library, f->dc_device_close, "dc_device_close");
    bind(library, f->dc_device_dump, "dc_device_dump");
    bind(library, f->dc_device_foreach, "dc_device_foreach");
    // Both generations export the name dc_device_open with different signatures; only the member
    // for the found generation is bound, and callers must pick by generation.
    if (g == Generation::V06)
        bind(library, f->dc_device_open, "dc_device_open");
    else
        bind(library, f->dc_device_open_stream, "dc_device_open");
    bind(library, f->dc_device_set_cancel, "dc_device_set_cancel");
    bind(library, f->dc_device_set_events, "dc_device_set_events");
    bind(library, f->dc_iterator_free, "dc_iterator_free");
    bind(library, f->dc_iterator_next, "dc_iterator_next");
    bind(library, f->dc_parser_destroy, "dc_parser_destroy");
    bind(library, f->dc_parser_get_datetime, "dc_parser_get_datetime");
    bind(library, f->dc_parser_get_field, "dc_parser_get_field");
    // 0.9 keeps the names dc_parser_new and dc_parser_samples_foreach with changed signatures and
    // has no dc_parser_set_data to bind.
    if (g == Generation::V09) {
        bind(library, f->dc_parser_new_data, "dc_parser_new");
        bind(library, f->dc_parser_samples_foreach_ptr, "dc_parser_samples_foreach");
    } else {
        bind(library, f->dc_parser_new, "dc_parser_new");
        bind(library, f->dc_parser_samples_foreach, "dc_parser_samples_foreach");
        bind(library, f->dc_parser_set_data, "dc_parser_set_data");
    }
    // The stream-based transports exist from 0.7 on; under V06 every member set in this block
    // stays null.
    if (g != Generation::V06) {
        bind(library, f->dc_serial_open, "dc_serial_open");
        bind(library, f->dc_iostream_close, "dc_iostream_close");
        bind(library, f->dc_descriptor_get_transports, "dc_descriptor_get_transports");
        // A build that does not say what it was built with has the serial stream only.
        f->dc_context_get_transports = reinterpret_cast<dc_context_get_transports_fn>(
            platform::libraryFunction(library, "dc_context_get_transports"));
        // Binds the USB HID and USB families the same way, each name being the prefix plus a
        // suffix, e.g. "dc_usbhid_" + "device_get_vid". A missing name leaves that member null,
        // and complete() then reports the family as incomplete.
        for (auto& [functions, prefix] : {std::pair<libdivecomputer_t::UsbFunctions*, std::string>{&f->usbhid, "dc_usbhid_"},
                                          {&f->usb, "dc_usb_"}}) {
            const auto find = [&](const char* rest) { return platform::libraryFunction(library, (prefix + rest).c_str()); };
            functions->iterator_new = reinterpret_cast<dc_usb_iterator_new_fn>(find("iterator_new"));
            functions->get_vid = reinterpret_cast<dc_usb_device_get_id_fn>(find("device_get_vid"));
            functions->get_pid = reinterpret_cast<dc_usb_device_get_id_fn>(find("device_get_pid"));
            functions->free = reinterpret_cast<dc_usb_device_free_fn>(find("device_free"));
            functions->open = reinterpret_cast<dc_usb_open_fn>(find("open"));
        }
        // Bluetooth and custom streams are optional; each missing one stays null.
        f->dc_bluetooth_str2addr =
            reinterpret_cast<dc_bluetooth_str2addr_fn>(platform::libraryFunction(library, "dc_bluetooth_str2addr"));
        f->dc_bluetooth_open =
            reinterpret_cast<dc_bluetooth_open_fn>(platform::libraryFunction(library, "dc_bluetooth_open"));
        f->dc_custom_open = reinterpret_cast<dc_custom_open_fn>(platform::libraryFunction(library, "dc_custom_open"));
        // Exported with this signature from 0.9 on; an earlier snapshot that
        // exports it is left to our own rules rather than trusted with the call.
        if (g == Generation::V09)
            f->dc_descriptor_filter = reinterpret_cast<dc_descriptor_filter_fn>(
                platform::libraryFunction(library, "dc_descriptor_filter"));
    }
    // Looked up for every generation, outside the 0.7-on block, and left null when absent.
    f->dc_device_set_fingerprint = reinterpret_cast<dc_device_set_fingerprint_fn>(
        platform::libraryFunction(library, "dc_device_set_fingerprint"));
}

// Fixed text for each listed status; any other value gives "Unknown error".
const char* errmsg(dc_status_t status) {
    switch (status) {
        case DC_STATUS_SUCCESS:
            return "Success";
        case DC_STATUS_UNSUPPORTED:
            return "Unsupported operation";
        case DC_STATUS_INVALIDARGS:
            return "Invalid arguments";
        case DC_STATUS_NOMEMORY:
            return "Out of memory";
        case DC_STATUS_NODEVICE:
            return "No device found";
        case DC_STATUS_NOACCESS:
            return "Access denied";
        case DC_STATUS_IO:
            return "Input/output error";
        case DC_STATUS_TIMEOUT:
            return "Timeout";
        case DC_STATUS_PROTOCOL:
            return "Protocol error";
        case DC_STATUS_DATAFORMAT:
            return "Data format error";
        case DC_STATUS_CANCELLED:
            return "Cancelled";
        default:
            return "Unknown error";
    }
}

void logger_proxy(dc_context_t*, dc_loglevel_t, const char* file, unsigned int line, const char* function,
                  const char* message, void*) {
    // Called from inside the library: nothing may leave this function.
    try {
        // Keeps only the last path component, so "src/a/b.c" logs as "b.c"; a trailing separator
        // does not start a new, empty name.
        const char* name = file ? file : "";
        // The scan stops after 1000 characters, bounding the walk over a string the library
        // supplies; a longer path keeps the last separator seen in that range.
        for (int i = 0; i < 1000 && file && file[i] != '\0'; ++i)
            if ((file[i] == '/' || file[i] == '\\') && file[i + 1] != '\0') name = file + i + 1;
        // The library's own source line and trimmed file name are used, at level "LDC". Under any
        // log level above DEBUG, "LDC" ranks below the threshold in checkLevel, so the line is
        // dropped.
        Logger::appendL(static_cast<int>(line), name, "LDC", "In %s: %s", function ? function : "",
                        message ? message : "");
    } catch (...) {
    }
}

// The atomic load lets a flag set on another thread be seen by the library's poll without a lock.
int cancel_cb(void*) {
    return g_cancel.load();
}

}  // namespace libdc
