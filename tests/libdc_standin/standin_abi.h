/* The public C interface of libdivecomputer as the stand-in exports it, for one
 * generation chosen at build time: STANDIN_MINOR is 6, 7, 8 or 9.
 * Declared independently of the agent's own declarations so that a layout
 * mistake on either side shows up in the tests. */
#ifndef STANDIN_ABI_H
#define STANDIN_ABI_H

#include <stddef.h>

#ifndef STANDIN_MINOR
#error "STANDIN_MINOR must be set"
#endif

/* The three feature switches evaluate to 0 or 1 from STANDIN_MINOR. With 6 all three are off. From
   7 the iostream types and the bit-flag transports appear. From 9 the gasmix and sample layouts
   change and the sample callback takes a pointer. */
#define STANDIN_IOSTREAM (STANDIN_MINOR >= 7)
#define STANDIN_PARSER_CLOCK (STANDIN_MINOR >= 8)
#define STANDIN_PARSER_V9 (STANDIN_MINOR >= 9)

/* Zero is success and DONE is the only positive value. Every failure is negative, so a caller can
   treat any status below zero as an error. */
typedef enum dc_status_t {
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
    DC_STATUS_CANCELLED = -10
} dc_status_t;

/* Values ascend from NONE = 0 to ALL = 5, so a level can be compared against a threshold. */
typedef enum dc_loglevel_t {
    DC_LOGLEVEL_NONE,
    DC_LOGLEVEL_ERROR,
    DC_LOGLEVEL_WARNING,
    DC_LOGLEVEL_INFO,
    DC_LOGLEVEL_DEBUG,
    DC_LOGLEVEL_ALL
} dc_loglevel_t;

/* Each event type is its own bit, so several types can be OR-ed into one mask. */
typedef enum dc_event_type_t {
    DC_EVENT_WAITING = 1 << 0,
    DC_EVENT_PROGRESS = 1 << 1,
    DC_EVENT_DEVINFO = 1 << 2,
    DC_EVENT_CLOCK = 1 << 3,
    DC_EVENT_VENDOR = 1 << 4
} dc_event_type_t;

typedef enum dc_sample_type_t {
    DC_SAMPLE_TIME,
    DC_SAMPLE_DEPTH,
    DC_SAMPLE_PRESSURE,
    DC_SAMPLE_TEMPERATURE,
    DC_SAMPLE_EVENT,
    DC_SAMPLE_RBT,
    DC_SAMPLE_HEARTBEAT,
    DC_SAMPLE_BEARING,
    DC_SAMPLE_VENDOR,
    DC_SAMPLE_SETPOINT,
    DC_SAMPLE_PPO2,
    DC_SAMPLE_CNS,
    DC_SAMPLE_DECO,
    DC_SAMPLE_GASMIX
} dc_sample_type_t;

typedef enum dc_field_type_t {
    DC_FIELD_DIVETIME,
    DC_FIELD_MAXDEPTH,
    DC_FIELD_AVGDEPTH,
    DC_FIELD_GASMIX_COUNT,
    DC_FIELD_GASMIX,
    DC_FIELD_SALINITY,
    DC_FIELD_ATMOSPHERIC,
    DC_FIELD_TEMPERATURE_SURFACE,
    DC_FIELD_TEMPERATURE_MINIMUM,
    DC_FIELD_TEMPERATURE_MAXIMUM,
    DC_FIELD_TANK_COUNT,
    DC_FIELD_TANK,
    DC_FIELD_DIVEMODE
} dc_field_type_t;

/* Only these two families have names here; any other family value is just a number to this header. */
typedef enum dc_family_t { DC_FAMILY_NULL = 0, DC_FAMILY_SUUNTO_VYPER = 0x10002 } dc_family_t;

#if STANDIN_IOSTREAM
/* From generation 7 the transports are single bits, so a set of them fits in one value. Before
   that they count 0 to 5, so the same name has a different number per generation:
   DC_TRANSPORT_BLUETOOTH is 16 here and 5 in the older list. */
typedef enum dc_transport_t {
    DC_TRANSPORT_NONE = 0,
    DC_TRANSPORT_SERIAL = 1 << 0,
    DC_TRANSPORT_USB = 1 << 1,
    DC_TRANSPORT_USBHID = 1 << 2,
    DC_TRANSPORT_IRDA = 1 << 3,
    DC_TRANSPORT_BLUETOOTH = 1 << 4,
    DC_TRANSPORT_BLE = 1 << 5
} dc_transport_t;
#else
typedef enum dc_transport_t {
    DC_TRANSPORT_NONE,
    DC_TRANSPORT_SERIAL,
    DC_TRANSPORT_USB,
    DC_TRANSPORT_USBHID,
    DC_TRANSPORT_IRDA,
    DC_TRANSPORT_BLUETOOTH
} dc_transport_t;
#endif

/* long long is at least 64 bits in C, so the tick count in dc_event_clock_t is a signed 64-bit
   value on the checked platform. */
typedef long long dc_ticks_t;

/* These are opaque handles that are only ever passed by pointer, so their layout never enters the
   size checks at the end of the header. */
typedef struct dc_context_t dc_context_t;
typedef struct dc_device_t dc_device_t;
typedef struct dc_descriptor_t dc_descriptor_t;
typedef struct dc_iterator_t dc_iterator_t;
typedef struct dc_parser_t dc_parser_t;
typedef struct dc_buffer_t dc_buffer_t;
#if STANDIN_IOSTREAM
typedef struct dc_iostream_t dc_iostream_t;
typedef struct dc_serial_device_t dc_serial_device_t;
typedef struct dc_usbhid_device_t dc_usbhid_device_t;
typedef struct dc_usb_device_t dc_usb_device_t;
#endif

typedef struct dc_version_t {
    unsigned int major;
    unsigned int minor;
    unsigned int micro;
} dc_version_t;

typedef struct dc_datetime_t {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    int timezone;
} dc_datetime_t;

typedef struct dc_event_progress_t {
    unsigned int current;
    unsigned int maximum;
} dc_event_progress_t;

typedef struct dc_event_devinfo_t {
    unsigned int model;
    unsigned int firmware;
    unsigned int serial;
} dc_event_devinfo_t;

typedef struct dc_event_clock_t {
    unsigned int devtime;
    dc_ticks_t systime;
} dc_event_clock_t;

typedef struct dc_event_vendor_t {
    const unsigned char* data;
    unsigned int size;
} dc_event_vendor_t;

typedef enum dc_water_t { DC_WATER_FRESH, DC_WATER_SALT } dc_water_t;

typedef struct dc_salinity_t {
    dc_water_t type;
    double density;
} dc_salinity_t;

/* The int added in generation 9 grows the struct on x86-64 from three doubles (24 bytes) to 24 + 4
   = 28, padded to 8-byte alignment as 32. The assertion below checks exactly that. */
typedef struct dc_gasmix_t {
    double helium;
    double oxygen;
    double nitrogen;
#if STANDIN_PARSER_V9
    int usage;
#endif
} dc_gasmix_t;

#define DC_SENSOR_NONE 0xFFFFFFFFu

/* Before generation 9 the largest members are 16 bytes: the event struct's four unsigned ints, and
   pressure, vendor and deco (4 + 4 + 8 each), so the union is 16 bytes. In 9 the deco struct's
   extra tts makes 4 + 4 + 8 + 4, padded to 24. */
typedef union dc_sample_value_t {
    unsigned int time; /* seconds up to 0.8, milliseconds from 0.9 */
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
#if STANDIN_PARSER_V9
    /* From generation 9, ppo2 is a sensor index plus the value (4 + 4 padding + 8 = 16 bytes)
       instead of a bare double. */
    struct {
        unsigned int sensor;
        double value;
    } ppo2;
#else
    double ppo2;
#endif
    double cns;
    struct {
        unsigned int type;
        unsigned int time;
        double depth;
#if STANDIN_PARSER_V9
        /* This field alone pushes deco, and with it the whole union, from 16 to 24 bytes. */
        unsigned int tts;
#endif
    } deco;
    unsigned int gasmix;
} dc_sample_value_t;

typedef void (*dc_logfunc_t)(dc_context_t* context, dc_loglevel_t loglevel, const char* file,
                             unsigned int line, const char* function, const char* message, void* userdata);
typedef int (*dc_cancel_callback_t)(void* userdata);
typedef void (*dc_event_callback_t)(dc_device_t* device, dc_event_type_t event, const void* data,
                                    void* userdata);
typedef int (*dc_dive_callback_t)(const unsigned char* data, unsigned int size,
                                  const unsigned char* fingerprint, unsigned int fsize, void* userdata);
#if STANDIN_PARSER_V9
/* From generation 9 the value arrives by pointer rather than by copy. In C, calling a callback
   through a function type that does not match its definition is undefined, so callback and library
   must come from the same generation. */
typedef void (*dc_sample_callback_t)(dc_sample_type_t type, const dc_sample_value_t* value, void* userdata);
#else
typedef void (*dc_sample_callback_t)(dc_sample_type_t type, dc_sample_value_t value, void* userdata);
#endif

#if STANDIN_IOSTREAM
/* Each of these three enums lists only its zero value. The enum parameter in configure still has
   an integer's size, however many values are listed. */
typedef enum dc_parity_t { DC_PARITY_NONE } dc_parity_t;
typedef enum dc_stopbits_t { DC_STOPBITS_ONE } dc_stopbits_t;
typedef enum dc_flowcontrol_t { DC_FLOWCONTROL_NONE } dc_flowcontrol_t;
/* INPUT and OUTPUT are separate bits, and ALL is their OR, 1 | 2 = 3. */
typedef enum dc_direction_t {
    DC_DIRECTION_INPUT = 1,
    DC_DIRECTION_OUTPUT = 2,
    DC_DIRECTION_ALL = 3
} dc_direction_t;

/* The table holds fifteen function pointers, 15 × 8 = 120 bytes on x86-64. The assertion for
   dc_custom_cbs_t below checks this, so adding, dropping or reordering a callback changes the ABI. */
typedef struct dc_custom_cbs_t {
    dc_status_t (*set_timeout)(void* userdata, int timeout);
    dc_status_t (*set_break)(void* userdata, unsigned int value);
    dc_status_t (*set_dtr)(void* userdata, unsigned int value);
    dc_status_t (*set_rts)(void* userdata, unsigned int value);
    dc_status_t (*get_lines)(void* userdata, unsigned int* value);
    dc_status_t (*get_available)(void* userdata, size_t* value);
    dc_status_t (*configure)(void* userdata, unsigned int baudrate, unsigned int databits, dc_parity_t parity,
                             dc_stopbits_t stopbits, dc_flowcontrol_t flowcontrol);
    dc_status_t (*poll)(void* userdata, int timeout);
    dc_status_t (*read)(void* userdata, void* data, size_t size, size_t* actual);
    dc_status_t (*write)(void* userdata, const void* data, size_t size, size_t* actual);
    dc_status_t (*ioctl)(void* userdata, unsigned int request, void* data, size_t size);
    dc_status_t (*flush)(void* userdata);
    dc_status_t (*purge)(void* userdata, dc_direction_t direction);
    dc_status_t (*sleep)(void* userdata, unsigned int milliseconds);
    dc_status_t (*close)(void* userdata);
} dc_custom_cbs_t;
#endif

#if defined(__x86_64__)
/* Sizes are asserted only on x86-64, where they are fixed. dc_datetime_t is seven ints (7 × 4 =
   28). dc_event_clock_t is 4 + 4 padding + 8 = 16, dc_event_vendor_t is 8 + 4 + 4 padding = 16,
   and dc_salinity_t is a 4-byte enum + 4 padding + 8 = 16. */
_Static_assert(sizeof(dc_datetime_t) == 28, "dc_datetime_t");
_Static_assert(sizeof(dc_event_clock_t) == 16, "dc_event_clock_t");
_Static_assert(sizeof(dc_event_vendor_t) == 16, "dc_event_vendor_t");
_Static_assert(sizeof(dc_salinity_t) == 16, "dc_salinity_t");
_Static_assert(sizeof(dc_gasmix_t) == (STANDIN_PARSER_V9 ? 32 : 24), "dc_gasmix_t");
_Static_assert(sizeof(dc_sample_value_t) == (STANDIN_PARSER_V9 ? 24 : 16), "dc_sample_value_t");
#if STANDIN_IOSTREAM
_Static_assert(sizeof(dc_custom_cbs_t) == 120, "dc_custom_cbs_t");
#endif
#endif

#endif
