#pragma once

// Loading libdivecomputer at run time and binding the functions the bridge calls.

#include <atomic>
#include <string>

#include "computers/libdc_abi.h"
#include "foundation/Logger.h"
#include "platform/DynamicLibrary.h"

// Every line of the bridge is written under the one location name, whichever of
// its files writes it.
#define LDC_LOG(level, ...) Logger::appendL(__LINE__, "ComputerLibdc", level, __VA_ARGS__)
#define LDC_THROW(level, ...) Logger::addnthrow(__LINE__, "ComputerLibdc", level, __VA_ARGS__)

namespace libdc {

// The interface families, told apart when the library is loaded. Calling one with
// another's signatures corrupts the stack, so each is driven on its own terms.
enum class Generation {
    Unknown,
    V06,  // 0.6: dc_device_open takes the port name
    V07,  // 0.7 and 0.8: dc_device_open takes a serial stream from dc_serial_open
    V09,  // 0.9: the parser takes the dive's bytes, samples by pointer, times in ms
};

const char* generationName(Generation generation);

// The bound functions. The first 29 are the library functions the driver calls,
// in the order they are bound; where a generation changed a signature, the
// member for the other signature stays null.
struct libdivecomputer_t {
    dc_buffer_append_fn dc_buffer_append = nullptr;
    dc_buffer_free_fn dc_buffer_free = nullptr;
    dc_buffer_new_fn dc_buffer_new = nullptr;
    dc_buffer_get_data_fn dc_buffer_get_data = nullptr;
    dc_buffer_get_size_fn dc_buffer_get_size = nullptr;
    dc_context_free_fn dc_context_free = nullptr;
    dc_context_new_fn dc_context_new = nullptr;
    dc_context_set_logfunc_fn dc_context_set_logfunc = nullptr;
    dc_context_set_loglevel_fn dc_context_set_loglevel = nullptr;
    dc_descriptor_free_fn dc_descriptor_free = nullptr;
    dc_descriptor_get_model_fn dc_descriptor_get_model = nullptr;
    dc_descriptor_get_product_fn dc_descriptor_get_product = nullptr;
    dc_descriptor_get_type_fn dc_descriptor_get_type = nullptr;
    dc_descriptor_get_vendor_fn dc_descriptor_get_vendor = nullptr;
    dc_descriptor_iterator_fn dc_descriptor_iterator = nullptr;
    dc_device_close_fn dc_device_close = nullptr;
    dc_device_dump_fn dc_device_dump = nullptr;
    dc_device_foreach_fn dc_device_foreach = nullptr;
    dc_device_open_name_fn dc_device_open = nullptr;           // 0.6
    dc_device_open_stream_fn dc_device_open_stream = nullptr;  // 0.7 to 0.9
    dc_device_set_cancel_fn dc_device_set_cancel = nullptr;
    dc_device_set_events_fn dc_device_set_events = nullptr;
    dc_iterator_free_fn dc_iterator_free = nullptr;
    dc_iterator_next_fn dc_iterator_next = nullptr;
    dc_parser_destroy_fn dc_parser_destroy = nullptr;
    dc_parser_get_datetime_fn dc_parser_get_datetime = nullptr;
    dc_parser_get_field_fn dc_parser_get_field = nullptr;
    dc_parser_new_v6_fn dc_parser_new = nullptr;                              // 0.6 to 0.8
    dc_parser_new_v9_fn dc_parser_new_data = nullptr;                         // 0.9
    dc_parser_samples_foreach_v6_fn dc_parser_samples_foreach = nullptr;      // 0.6 to 0.8
    dc_parser_samples_foreach_v9_fn dc_parser_samples_foreach_ptr = nullptr;  // 0.9
    dc_parser_set_data_fn dc_parser_set_data = nullptr;                       // 0.6 to 0.8

    // Serial stream of 0.7 to 0.9.
    dc_serial_open_fn dc_serial_open = nullptr;
    dc_iostream_close_fn dc_iostream_close = nullptr;

    // The transports of each model and of this build of the library, 0.7 on;
    // null for 0.6, whose models the bridge reaches through a port name.
    dc_descriptor_get_transports_fn dc_descriptor_get_transports = nullptr;
    dc_context_get_transports_fn dc_context_get_transports = nullptr;

    // The library's USB HID, USB and Bluetooth streams, bound when present.
    struct UsbFunctions {
        dc_usb_iterator_new_fn iterator_new = nullptr;
        dc_usb_device_get_id_fn get_vid = nullptr;
        dc_usb_device_get_id_fn get_pid = nullptr;
        dc_usb_device_free_fn free = nullptr;
        dc_usb_open_fn open = nullptr;
        bool complete() const { return iterator_new && get_vid && get_pid && free && open; }
    };
    UsbFunctions usbhid, usb;
    dc_bluetooth_str2addr_fn dc_bluetooth_str2addr = nullptr;
    dc_bluetooth_open_fn dc_bluetooth_open = nullptr;
    dc_custom_open_fn dc_custom_open = nullptr;  // the Bluetooth LE stream is ours
    // Which models a Bluetooth device's name fits: 0.9 on; before it the bridge
    // applies its own copy of the library's name rules.
    dc_descriptor_filter_fn dc_descriptor_filter = nullptr;

    // Every generation has it; bound when present, since incremental downloads
    // also stop at the mark's fingerprint by themselves.
    dc_device_set_fingerprint_fn dc_device_set_fingerprint = nullptr;

    dc_version_fn dc_version = nullptr;
    Generation generation = Generation::Unknown;
    std::string version;  // as dc_version() reports it
};

// Loads the library: $SORVANE_LIBDIVECOMPUTER (a file path) when set, else the
// library file in the first of the agent's library folders that has one
// (platform::libraryFolders), else through the system's search path. Never
// returns null; throws SVException "Cannot load libdivecomputer from ...".
platform::LibraryHandle openDLLLibrary();

// Tells the library's generation apart and binds its functions. Throws
// SVException naming the first missing function, or naming the version of a
// library whose interface is not one of the known generations.
void fillDLLPointers(platform::LibraryHandle library, libdivecomputer_t* functions);

// Address of one function; throws SVException when the library lacks it.
void* getDLLFunction(platform::LibraryHandle library, const char* name);

// Unloads; the handle becomes null when the unload succeeded.
void closeDLLLibrary(platform::LibraryHandle& library);

// English text of a library status; never null.
const char* errmsg(dc_status_t status);

// The library's log callback: every message goes to the agent log as level "LDC".
void logger_proxy(dc_context_t* context, dc_loglevel_t level, const char* file, unsigned int line,
                  const char* function, const char* message, void* userdata);

// The library's cancellation poll: non-zero asks the running operation to stop.
int cancel_cb(void* userdata);

// Set by ComputerLibdc::cancel(), cleared when a download or dump starts.
extern std::atomic<int> g_cancel;

// What the generation checks decided, from the version and the exported names.
struct Classification {
    Generation generation = Generation::Unknown;
    std::string reason;  // why an unknown library was refused
};
Classification classify(const dc_version_t& version, const std::string& text, bool hasSerialOpen,
                        bool hasParserSetData);

}  // namespace libdc
