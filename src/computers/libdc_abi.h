#pragma once

// libdivecomputer's C interface as the bridge calls it, for the three
// generations it drives: 0.6 (device opened by port name), 0.7/0.8 (device
// opened on a serial stream) and 0.9 (parser built with the dive's bytes,
// samples passed by pointer, sample times in milliseconds).
//
// Every release installs as libdivecomputer.so.0, so these declarations are
// only ever used through pointers bound at run time. Enumerations are 4-byte
// C enums; they travel here as plain int / unsigned int so that any value a
// library hands back is a valid value on our side.

#include <cstddef>

extern "C" {

using dc_status_t = int;
using dc_loglevel_t = int;
using dc_family_t = unsigned int;
using dc_event_type_t = int;
using dc_sample_type_t = int;
using dc_field_type_t = int;
using dc_ticks_t = long long;

struct dc_context_t;
struct dc_device_t;
struct dc_descriptor_t;
struct dc_iterator_t;
struct dc_parser_t;
struct dc_buffer_t;
struct dc_iostream_t;

enum : int {
    DC_STATUS_SUCCESS = 0,
    DC_STATUS_DONE = 1,
    DC_STATUS_UNSUPPORTED = -1,
    DC_STATUS_INVALIDARGS = -2,
    DC_STATUS_NOMEMORY = -3,
    DC_STATUS_NODEVICE = -4,
    DC_STATUS_NOACCESS = -5,
    DC_STATUS_IO = -6,
    DC_STATUS_TIMEOUT = -7,
    DC_STATUS_PROTOCOL = -8,
    DC_STATUS_DATAFORMAT = -9,
    DC_STATUS_CANCELLED = -10,
};

enum : int {
    DC_LOGLEVEL_NONE = 0,
    DC_LOGLEVEL_ERROR = 1,
    DC_LOGLEVEL_WARNING = 2,
    DC_LOGLEVEL_INFO = 3,
    DC_LOGLEVEL_DEBUG = 4,
};

enum : int {
    DC_EVENT_WAITING = 1,
    DC_EVENT_PROGRESS = 2,
    DC_EVENT_DEVINFO = 4,
    DC_EVENT_CLOCK = 8,
    DC_EVENT_VENDOR = 16,
};

enum : int {
    DC_SAMPLE_TIME = 0,
    DC_SAMPLE_DEPTH = 1,
    DC_SAMPLE_PRESSURE = 2,
    DC_SAMPLE_TEMPERATURE = 3,
    DC_SAMPLE_EVENT = 4,
    DC_SAMPLE_RBT = 5,
    DC_SAMPLE_HEARTBEAT = 6,
    DC_SAMPLE_BEARING = 7,
    DC_SAMPLE_VENDOR = 8,
    DC_SAMPLE_SETPOINT = 9,
    DC_SAMPLE_PPO2 = 10,
    DC_SAMPLE_CNS = 11,
    DC_SAMPLE_DECO = 12,
};

enum : int {
    DC_FIELD_GASMIX_COUNT = 3,
    DC_FIELD_GASMIX = 4,
    DC_FIELD_SALINITY = 5,
    DC_FIELD_ATMOSPHERIC = 6,
};

struct dc_version_t {
    unsigned int major;
    unsigned int minor;
    unsigned int micro;
};

struct dc_datetime_t {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    int timezone;
};

struct dc_event_progress_t {
    unsigned int current;
    unsigned int maximum;
};

struct dc_event_devinfo_t {
    unsigned int model;
    unsigned int firmware;
    unsigned int serial;
};

struct dc_event_clock_t {
    unsigned int devtime;
    dc_ticks_t systime;
};

struct dc_event_vendor_t {
    const unsigned char* data;
    unsigned int size;
};

struct dc_salinity_t {
    int type;  // 0 fresh, 1 salt
    double density;
};

// 0.9 appended `usage`; the record is sized for it so that every generation can
// write into it (older ones fill only the first 24 bytes).
struct dc_gasmix_t {
    double helium;
    double oxygen;
    double nitrogen;
    int usage;
};

// Sample value of 0.6 to 0.8: 16 bytes, handed to the callback by value.
union dc_sample_value_v6_t {
    unsigned int time;  // seconds
    double depth;
    struct {
        unsigned int tank;
        double value;
    } pressure;
    double temperature;
    struct {
        unsigned int type;
        unsigned int time;
        unsigned int flags;
        unsigned int value;
    } event;
    unsigned int rbt;
    unsigned int heartbeat;
    unsigned int bearing;
    struct {
        unsigned int type;
        unsigned int size;
        const void* data;
    } vendor;
    double setpoint;
    double ppo2;
    double cns;
    struct {
        unsigned int type;
        unsigned int time;
        double depth;
    } deco;
    unsigned int gasmix;
};

// Sample value of 0.9: 24 bytes, handed to the callback by pointer.
union dc_sample_value_v9_t {
    unsigned int time;  // milliseconds
    double depth;
    struct {
        unsigned int tank;
        double value;
    } pressure;
    double temperature;
    struct {
        unsigned int type;
        unsigned int time;
        unsigned int flags;
        unsigned int value;
    } event;
    unsigned int rbt;
    unsigned int heartbeat;
    unsigned int bearing;
    struct {
        unsigned int type;
        unsigned int size;
        const void* data;
    } vendor;
    double setpoint;
    struct {
        unsigned int sensor;
        double value;
    } ppo2;
    double cns;
    struct {
        unsigned int type;
        unsigned int time;
        double depth;
        unsigned int tts;
    } deco;
    unsigned int gasmix;
};

// Callbacks (the library calls these).
using dc_logfunc_t = void (*)(dc_context_t* context, dc_loglevel_t level, const char* file, unsigned int line,
                              const char* function, const char* message, void* userdata);
using dc_cancel_callback_t = int (*)(void* userdata);
using dc_event_callback_t = void (*)(dc_device_t* device, dc_event_type_t event, const void* data,
                                     void* userdata);
using dc_dive_callback_t = int (*)(const unsigned char* data, unsigned int size,
                                   const unsigned char* fingerprint, unsigned int fsize, void* userdata);
using dc_sample_callback_v6_t = void (*)(dc_sample_type_t type, dc_sample_value_v6_t value, void* userdata);
using dc_sample_callback_v9_t = void (*)(dc_sample_type_t type, const dc_sample_value_v9_t* value,
                                         void* userdata);

// Library functions (we call these).
using dc_version_fn = const char* (*)(dc_version_t* version);
using dc_buffer_append_fn = int (*)(dc_buffer_t* buffer, const unsigned char* data, size_t size);
using dc_buffer_free_fn = void (*)(dc_buffer_t* buffer);
using dc_buffer_new_fn = dc_buffer_t* (*)(size_t capacity);
using dc_buffer_get_data_fn = unsigned char* (*)(dc_buffer_t* buffer);
using dc_buffer_get_size_fn = size_t (*)(dc_buffer_t* buffer);
using dc_context_free_fn = dc_status_t (*)(dc_context_t* context);
using dc_context_new_fn = dc_status_t (*)(dc_context_t** context);
using dc_context_set_logfunc_fn = dc_status_t (*)(dc_context_t* context, dc_logfunc_t func, void* userdata);
using dc_context_set_loglevel_fn = dc_status_t (*)(dc_context_t* context, dc_loglevel_t level);
using dc_descriptor_free_fn = void (*)(dc_descriptor_t* descriptor);
using dc_descriptor_get_model_fn = unsigned int (*)(dc_descriptor_t* descriptor);
using dc_descriptor_get_product_fn = const char* (*)(dc_descriptor_t* descriptor);
using dc_descriptor_get_type_fn = dc_family_t (*)(dc_descriptor_t* descriptor);
using dc_descriptor_get_vendor_fn = const char* (*)(dc_descriptor_t* descriptor);
using dc_descriptor_iterator_fn = dc_status_t (*)(dc_iterator_t** iterator);
using dc_device_close_fn = dc_status_t (*)(dc_device_t* device);
using dc_device_dump_fn = dc_status_t (*)(dc_device_t* device, dc_buffer_t* buffer);
using dc_device_foreach_fn = dc_status_t (*)(dc_device_t* device, dc_dive_callback_t callback,
                                             void* userdata);
using dc_device_open_name_fn = dc_status_t (*)(dc_device_t** device, dc_context_t* context,
                                               dc_descriptor_t* descriptor, const char* name);
using dc_device_open_stream_fn = dc_status_t (*)(dc_device_t** device, dc_context_t* context,
                                                 dc_descriptor_t* descriptor, dc_iostream_t* iostream);
using dc_device_set_cancel_fn = dc_status_t (*)(dc_device_t* device, dc_cancel_callback_t callback,
                                                void* userdata);
using dc_device_set_events_fn = dc_status_t (*)(dc_device_t* device, unsigned int events,
                                                dc_event_callback_t callback, void* userdata);
using dc_device_set_fingerprint_fn = dc_status_t (*)(dc_device_t* device, const unsigned char* data,
                                                     unsigned int size);
using dc_iterator_free_fn = dc_status_t (*)(dc_iterator_t* iterator);
using dc_iterator_next_fn = dc_status_t (*)(dc_iterator_t* iterator, void* item);
using dc_parser_destroy_fn = dc_status_t (*)(dc_parser_t* parser);
using dc_parser_get_datetime_fn = dc_status_t (*)(dc_parser_t* parser, dc_datetime_t* datetime);
using dc_parser_get_field_fn = dc_status_t (*)(dc_parser_t* parser, dc_field_type_t type, unsigned int flags,
                                               void* value);
using dc_parser_new_v6_fn = dc_status_t (*)(dc_parser_t** parser, dc_device_t* device);
using dc_parser_new_v9_fn = dc_status_t (*)(dc_parser_t** parser, dc_device_t* device,
                                            const unsigned char* data, size_t size);
using dc_parser_samples_foreach_v6_fn = dc_status_t (*)(dc_parser_t* parser, dc_sample_callback_v6_t callback,
                                                        void* userdata);
using dc_parser_samples_foreach_v9_fn = dc_status_t (*)(dc_parser_t* parser, dc_sample_callback_v9_t callback,
                                                        void* userdata);
using dc_parser_set_data_fn = dc_status_t (*)(dc_parser_t* parser, const unsigned char* data,
                                              unsigned int size);
using dc_serial_open_fn = dc_status_t (*)(dc_iostream_t** iostream, dc_context_t* context, const char* name);
using dc_iostream_close_fn = dc_status_t (*)(dc_iostream_t* iostream);

// Transports, 0.7 on: bits of dc_descriptor_get_transports and
// dc_context_get_transports (which reports the streams the library was built with).
enum : unsigned int {
    DC_TRANSPORT_SERIAL = 1u << 0,
    DC_TRANSPORT_USB = 1u << 1,
    DC_TRANSPORT_USBHID = 1u << 2,
    DC_TRANSPORT_IRDA = 1u << 3,
    DC_TRANSPORT_BLUETOOTH = 1u << 4,
    DC_TRANSPORT_BLE = 1u << 5,
};
using dc_descriptor_get_transports_fn = unsigned int (*)(dc_descriptor_t* descriptor);

// The library's own USB HID, USB and Bluetooth (RFCOMM) streams, 0.7 on. A
// build without hidapi, libusb or BlueZ exports them all the same and answers
// DC_STATUS_UNSUPPORTED.
struct dc_usb_device_t;  // dc_usbhid_device_t and dc_usb_device_t, each behind its own functions
using dc_usb_iterator_new_fn = dc_status_t (*)(dc_iterator_t** iterator, dc_context_t* context,
                                               dc_descriptor_t* descriptor);
using dc_usb_device_get_id_fn = unsigned int (*)(dc_usb_device_t* device);
using dc_usb_device_free_fn = void (*)(dc_usb_device_t* device);
using dc_usb_open_fn = dc_status_t (*)(dc_iostream_t** iostream, dc_context_t* context, dc_usb_device_t* device);
using dc_bluetooth_str2addr_fn = unsigned long long (*)(const char* address);
using dc_bluetooth_open_fn = dc_status_t (*)(dc_iostream_t** iostream, dc_context_t* context,
                                             unsigned long long address, unsigned int port);

// A stream of the application's own (0.7 on): Bluetooth LE is never the
// library's. A null member answers DC_STATUS_SUCCESS and does nothing.
struct dc_custom_cbs_t {
    dc_status_t (*set_timeout)(void* userdata, int timeout_ms);
    dc_status_t (*set_break)(void* userdata, unsigned int value);
    dc_status_t (*set_dtr)(void* userdata, unsigned int value);
    dc_status_t (*set_rts)(void* userdata, unsigned int value);
    dc_status_t (*get_lines)(void* userdata, unsigned int* value);
    dc_status_t (*get_available)(void* userdata, size_t* value);
    dc_status_t (*configure)(void* userdata, unsigned int baudrate, unsigned int databits, int parity,
                             int stopbits, int flowcontrol);
    dc_status_t (*poll)(void* userdata, int timeout_ms);
    dc_status_t (*read)(void* userdata, void* data, size_t size, size_t* actual);
    dc_status_t (*write)(void* userdata, const void* data, size_t size, size_t* actual);
    dc_status_t (*ioctl)(void* userdata, unsigned int request, void* data, size_t size);
    dc_status_t (*flush)(void* userdata);
    dc_status_t (*purge)(void* userdata, int direction);
    dc_status_t (*sleep)(void* userdata, unsigned int milliseconds);
    dc_status_t (*close)(void* userdata);
};
using dc_custom_open_fn = dc_status_t (*)(dc_iostream_t** iostream, dc_context_t* context, unsigned int transport,
                                          const dc_custom_cbs_t* callbacks, void* userdata);

enum : unsigned int {
    DC_DIRECTION_INPUT = 0x01,
    DC_DIRECTION_OUTPUT = 0x02,
    // Bluetooth LE requests of a stream's ioctl (0.7 on; the access codes and
    // characteristics 0.9 on).
    DC_IOCTL_BLE_GET_NAME = 0x40006200u,
    DC_IOCTL_BLE_GET_PINCODE = 0x40006201u,
    DC_IOCTL_BLE_GET_ACCESSCODE = 0x40006202u,
    DC_IOCTL_BLE_SET_ACCESSCODE = 0x80006202u,
    DC_IOCTL_BLE_CHARACTERISTIC_READ = 0x40006203u,
    DC_IOCTL_BLE_CHARACTERISTIC_WRITE = 0x80006203u,
};
using dc_context_get_transports_fn = unsigned int (*)(dc_context_t* context);

// Whether a device found over a transport may be the descriptor's model (0.9 on;
// private to the library before). For Bluetooth and Bluetooth LE the userdata
// is the device's name. Non-zero: it may be.
using dc_descriptor_filter_fn = int (*)(const dc_descriptor_t* descriptor, unsigned int transport,
                                        const void* userdata);

}  // extern "C"

#if defined(__x86_64__) || defined(__aarch64__)
// Layouts of 64-bit Linux, as the library builds them.
static_assert(sizeof(dc_version_t) == 12);
static_assert(sizeof(dc_datetime_t) == 28);
static_assert(sizeof(dc_event_clock_t) == 16 && offsetof(dc_event_clock_t, systime) == 8);
static_assert(sizeof(dc_event_vendor_t) == 16 && offsetof(dc_event_vendor_t, size) == 8);
static_assert(sizeof(dc_salinity_t) == 16 && offsetof(dc_salinity_t, density) == 8);
static_assert(sizeof(dc_gasmix_t) == 32 && offsetof(dc_gasmix_t, nitrogen) == 16);
static_assert(sizeof(dc_sample_value_v6_t) == 16 && alignof(dc_sample_value_v6_t) == 8);
static_assert(sizeof(dc_sample_value_v9_t) == 24 && alignof(dc_sample_value_v9_t) == 8);
static_assert(offsetof(dc_sample_value_v6_t, pressure.value) == 8);
static_assert(offsetof(dc_sample_value_v6_t, vendor.data) == 8);
static_assert(offsetof(dc_sample_value_v6_t, deco.depth) == 8);
static_assert(offsetof(dc_sample_value_v9_t, ppo2.value) == 8);
static_assert(offsetof(dc_sample_value_v9_t, deco.tts) == 16);
static_assert(sizeof(dc_custom_cbs_t) == 120);
#endif
