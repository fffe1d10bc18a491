/* A stand-in for libdivecomputer: the same exported C functions as a release of
 * one generation (STANDIN_MINOR 6, 8 or 9), playing a scenario instead of
 * talking to a dive computer.
 *
 * The scenario is read from the file named by $LIBDC_STANDIN_SCENARIO (a built-in
 * one is played when it is unset). It is read again by dc_version,
 * dc_context_new and the descriptor iterator when the file changed; objects made
 * from an older scenario keep using it. With $LIBDC_STANDIN_TRACE set, every
 * handle made or released is appended as one line to that file.
 *
 * Scenario statements, one per line, '#' starts a comment, texts in "quotes":
 *   version <text>                       what dc_version reports
 *   descriptor "<vendor>" "<product>" <family> <model> [<transports>]
 *                                        transports: serial (default), usb, usbhid, irda,
 *                                        bluetooth, ble, or several joined by '|'
 *   library_transports <transports>      what dc_context_get_transports reports (serial); the
 *                                        USB HID, USB and Bluetooth streams open only when listed
 *   usbhid_device <vid> <pid>            a USB HID device present (hexadecimal ids)
 *   usb_device <vid> <pid>               a USB device present
 *   ble_name "<name>"                    a Bluetooth LE computer: the name it must be told (GET_NAME)
 *   ble_access <hex 16 bytes> <pin>      it wants this access code; without one stored, the PIN pairs
 *   ble_timeout <ms>                     the read timeout the device sets on its stream (3000)
 *   ble_filter_reject "<name>"           dc_descriptor_filter (0.9) refuses a Bluetooth or BLE device of
 *                                        that name (exact), for every model. Otherwise it takes a name
 *                                        that starts with the model's product name (any case): simpler
 *                                        than the library's per-family names, so a test sees whose
 *                                        rules ran
 * On a Bluetooth LE stream (dc_custom_open) the device plays the computer's side over the stream:
 * first the dive list: it writes [0x4C, 0, 0] and reads [count hi, count lo, then each dive's length
 * hi, lo], then reports progress 0 of the dives' bytes; for each dive it writes [0x44, index hi,
 * index lo] and reads notifications until it has [length hi, length lo, dive bytes], which must be
 * the dive's, and reports the progress; at the end it writes [0x45, 0, 0] (no answer) as a backend
 * ends the computer's upload mode (standin_ble_reply answers so).
 *   memory <hex>                         what dc_device_dump returns
 *   status <function>[/<field>] <status> [<nth call>]
 *                                        that call (every call without nth) returns the status
 *   log <error|warning|info|debug> "<text>"   a library message when a device opens
 *   generate <dives> <samples>           dives with generated samples
 * Then, played in file order by dc_device_foreach (dc_device_dump plays only the events):
 *   event waiting | progress <cur> <max> | devinfo <model> <fw> <serial>
 *         | clock <devtime> <systime> | vendor <hex> | raw <type>
 *   dive <hex bytes> [<fingerprint hex> | -]   cancellation is polled before each dive; the
 *                                        enumeration ends before the dive whose fingerprint
 *                                        dc_device_set_fingerprint named
 *   wait_cancel                          polls the cancellation until it is asked for
 *   fail <status>                        dc_device_foreach returns the status here
 * What the parser answers for the last dive:
 *   datetime <y> <m> <d> <H> <M> <S>     (unsupported when absent)
 *   gasmix <helium> <oxygen> <nitrogen>  (one per mix)
 *   salinity <type> <density>            (unsupported when absent)
 *   atmospheric <bar>                    (unsupported when absent)
 *   sample time <s> | time_ms <ms> | depth <m> | pressure <tank> <bar> | temperature <c>
 *        | event <type> <time> <flags> <value> | rbt <n> | heartbeat <n> | bearing <n>
 *        | vendor <type> <hex> | vendor_null <type> <size> | setpoint <bar> | ppo2 <bar> [<sensor>]
 *        | cns <x> | deco <kind> <time> <depth> [<tts>] | gasmix <index> | raw <type>
 */
#define _GNU_SOURCE
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "standin_abi.h"

/* Only functions marked this way are exported from the shared object; the static helpers stay
   internal. */
#define EXPORT __attribute__((visibility("default")))

/* ------------------------------------------------------------------ scenario */

enum { TR_SERIAL, TR_USB, TR_USBHID, TR_IRDA, TR_BLUETOOTH, TR_BLE };

/* A device model as the iterator hands it out. vendor and product are heap copies owned by the
   scenario and freed only with it, so a descriptor stays valid while the library is loaded. */
struct dc_descriptor_t {
    char* vendor;
    char* product;
    unsigned int family;
    unsigned int model;
    unsigned int transports; /* bit k: the k-th of serial, usb, usbhid, irda, bluetooth, ble */
};

/* One scripted sample. type is a DC_SAMPLE_* value, or any integer for raw samples. u holds the
   unsigned fields in the order the sample statement gives them, d the single real value, and
   bytes/nbytes the vendor data. ms marks a time written in milliseconds; null_data marks vendor
   data to be sent as a null pointer with a nonzero size. */
typedef struct {
    int type;
    int ms;
    int null_data;
    unsigned int u[4];
    double d;
    unsigned char* bytes;
    unsigned int nbytes;
} sample_t;

typedef struct {
    double helium, oxygen, nitrogen;
} gas_t;

/* One dive. data and fp are the bytes dc_device_foreach delivers and the fingerprint it compares;
   fp is NULL with fsize 0 when no fingerprint was given. Each has_ flag left at 0 makes the parser
   answer UNSUPPORTED for that field. gases grows by one entry per gasmix statement. */
typedef struct {
    unsigned char* data;
    unsigned int size;
    unsigned char* fp;
    unsigned int fsize;
    int has_datetime;
    dc_datetime_t datetime;
    gas_t* gases;
    unsigned int ngases, capgases;
    int has_salinity;
    int salinity_type;
    double density;
    int has_atmospheric;
    double atmospheric;
    sample_t* samples;
    size_t nsamples, capsamples;
    unsigned int generated; /* number of generated sample points */
} dive_t;

/* What a played action does: emit an event, deliver a dive, wait for cancellation, or end foreach
   with a status. */
enum { ACT_EVENT, ACT_DIVE, ACT_WAIT_CANCEL, ACT_FAIL };
/* The order here must match the types table in play_event, which maps these values to DC_EVENT_*
   by position. */
enum { EV_WAITING, EV_PROGRESS, EV_DEVINFO, EV_CLOCK, EV_VENDOR, EV_RAW };

/* One playback step, kept in file order. a, b, c and t carry the event's numbers: progress
   current/maximum, devinfo model/firmware/serial, clock devtime/systime, or a raw event type. dive
   is an index into scenario.dives, and status is used by ACT_FAIL. */
typedef struct {
    int kind;
    int event;
    unsigned int a, b, c;
    long long t;
    unsigned char* bytes;
    unsigned int nbytes;
    size_t dive;
    int status;
} action_t;

/* One status statement. name is a function name; for dc_parser_get_field it is the name followed
   by '/' and the field number. nth 0 means every call, otherwise only the nth call, counting from
   1. */
typedef struct {
    char name[64];
    int status;
    unsigned int nth;
} override_t;

/* How often a listed function has been called. Counts are kept per scenario, so a newly loaded
   scenario starts counting from zero. */
typedef struct {
    char name[64];
    unsigned int calls;
} counter_t;

typedef struct {
    int level;
    char* text;
} logline_t;

/* Everything one scenario says. The arrays grow through grow() and are owned by the scenario. dev,
   ino, size and mtime identify the source file so that a changed file is parsed again. older links
   to the scenario this one replaced; it stays alive until unload because handles keep pointers
   into it. */
typedef struct scenario {
    char version[96];
    unsigned int library_transports; /* bits as a descriptor's */
    unsigned int usbhid[8][2], nusbhid; /* vid, pid of the USB HID devices present */
    unsigned int usb[8][2], nusb;
    char ble_name[64];
    int has_ble_code;
    unsigned char ble_code[16];
    char ble_pin[8];
    int ble_timeout;        /* ms */
    char ble_reject[8][64]; /* names dc_descriptor_filter refuses */
    unsigned int nble_reject;
    struct dc_descriptor_t* descriptors;
    size_t ndescriptors, capdescriptors;
    dive_t* dives;
    size_t ndives, capdives;
    action_t* actions;
    size_t nactions, capactions;
    override_t* overrides;
    size_t noverrides, capoverrides;
    counter_t* counters;
    size_t ncounters, capcounters;
    logline_t* logs;
    size_t nlogs, caplogs;
    unsigned char* memory;
    unsigned int nmemory;
    /* identity of the file it came from */
    char* path;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct scenario* older;
} scenario_t;

/* g_lock guards g_scenario, the chain of older scenarios and the call counters. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static scenario_t* g_scenario;
/* Created on the first refresh so that number() parses with '.' as the decimal point whatever the
   process locale is. */
static locale_t g_c_locale;

/* Played when no scenario file is named: six descriptors, a memory dump, device info, clock and
   progress events, and two dives, each with a fingerprint, header fields and a few samples. */
static const char default_scenario[] =
    "descriptor \"Suunto\" \"Vyper\" 0x10002 0x0A serial\n"
    "descriptor \"Suunto\" \"D9\" 0x10004 0x0E serial\n"
    "descriptor \"Uwatec\" \"Smart Pro\" 0x30002 0x10 serial|irda\n"
    "descriptor \"Oceanic\" \"Atom 2.0\" 0x40002 0x4342 serial\n"
    "descriptor \"Mares\" \"Puck\" 0x50001 7 serial\n"
    "descriptor \"Mares\" \"Icon HD\" 0x50003 0x14 serial\n"
    "memory 00112233445566778899AABBCCDDEEFF\n"
    "event devinfo 10 33 123456\n"
    "event clock 1000 1700000000\n"
    "event progress 0 200\n"
    "dive 0101A0B0C0D0 0001\n"
    "datetime 2024 3 9 10 15 0\n"
    "gasmix 0 0.21 0.79\n"
    "salinity 1 1025\n"
    "atmospheric 1.01325\n"
    "sample time 0\nsample depth 0\nsample temperature 24\n"
    "sample time 20\nsample depth 6.5\n"
    "sample time 40\nsample depth 12.25\nsample temperature 21.5\n"
    "sample time 60\nsample depth 0.5\n"
    "event progress 100 200\n"
    "dive 0202A1B1C1D1 0002\n"
    "datetime 2024 3 9 14 2 30\n"
    "gasmix 0 0.32 0.68\n"
    "sample time 0\nsample depth 0\n"
    "sample time 30\nsample depth 9\nsample temperature 22\n"
    "sample time 60\nsample depth 0\n"
    "event progress 200 200\n";

/* Any error in a scenario ends the process with the file and line (0 for errors about the file
   itself), so a broken script cannot pass unnoticed. */
static void die(const char* where, size_t line, const char* what) {
    fprintf(stderr, "libdivecomputer stand-in: %s:%zu: %s\n", where, line, what);
    abort();
}

/* Returns array with room for at least one item past count. Capacity doubles, starting at 8, and
   every new slot is zeroed, so a freshly added item starts with all fields 0 or NULL; the parsers
   rely on this for fields a statement does not set. Example: count 8 with capacity 8 grows to 16
   and zeroes items 8 to 15. Running out of memory aborts. */
static void* grow(void* array, size_t* capacity, size_t count, size_t item) {
    if (count < *capacity) return array;
    size_t wanted = *capacity ? *capacity * 2 : 8;
    void* bigger = realloc(array, wanted * item);
    if (!bigger) abort();
    memset((char*)bigger + *capacity * item, 0, (wanted - *capacity) * item);
    *capacity = wanted;
    return bigger;
}

/* strdup that aborts on failure instead of returning NULL. */
static char* copy_text(const char* s) {
    char* c = strdup(s);
    if (!c) abort();
    return c;
}

/* The line being parsed. where and line feed die's messages; tokens point into the line's own
   text, at most 16 of them. */
typedef struct {
    const char* where;
    size_t line;
    char* tokens[16];
    int count;
} line_t;

/* Splits one line in place; quoted texts keep their blanks. */
static void tokenize(line_t* l, char* p) {
    l->count = 0;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
        /* '#' ends the line only where a word would start; inside a word or a quoted text it is
           kept. */
        if (!*p || *p == '#') break;
        if (l->count == 16) die(l->where, l->line, "too many words");
        /* A quoted text may hold blanks and '#'. Its closing quote is overwritten with a NUL, and
           whatever follows the quote directly starts the next word. */
        if (*p == '"') {
            char* end = strchr(p + 1, '"');
            if (!end) die(l->where, l->line, "unterminated text");
            *end = '\0';
            l->tokens[l->count++] = p + 1;
            p = end + 1;
        } else {
            l->tokens[l->count++] = p;
            while (*p && *p != ' ' && *p != '\t' && *p != '\r') ++p;
            /* Ends the word and steps past the blank; at the end of the line p stays on the NUL,
               so the loop stops. */
            if (*p) *p++ = '\0';
        }
    }
}

/* Every required argument goes through here, so a short line dies with "missing value" instead of
   reading past the tokens. */
static const char* word(line_t* l, int i) {
    if (i >= l->count) die(l->where, l->line, "missing value");
    return l->tokens[i];
}

/* strtoll with base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "010" reads
   as 8. Any trailing text is refused. */
static long long integer(line_t* l, int i) {
    const char* s = word(l, i);
    char* end = NULL;
    long long v = strtoll(s, &end, 0);
    if (end == s || *end) die(l->where, l->line, "not a whole number");
    return v;
}

/* Negative numbers wrap: -1 becomes UINT_MAX. */
static unsigned int uinteger(line_t* l, int i) {
    return (unsigned int)integer(l, i);
}

/* Reads real numbers for depths, gases and the like. The whole word must be consumed, so "3,5" is
   refused. */
static double number(line_t* l, int i) {
    const char* s = word(l, i);
    char* end = NULL;
    double v = strtod_l(s, &end, g_c_locale); /* never the caller's locale */
    if (end == s || *end) die(l->where, l->line, "not a number");
    return v;
}

/* Decodes pairs of hex digits into a new buffer that the caller frees. "-" means no bytes: it
   returns NULL with *count 0. One spare byte is allocated, so an empty word still gives a non-NULL
   buffer. Example: "A0B1" gives the two bytes 0xA0 and 0xB1. */
static unsigned char* hex_bytes(line_t* l, int i, unsigned int* count) {
    const char* s = word(l, i);
    *count = 0;
    if (strcmp(s, "-") == 0) return NULL;
    size_t n = strlen(s);
    if (n % 2) die(l->where, l->line, "odd number of hex digits");
    unsigned char* bytes = malloc(n / 2 + 1);
    if (!bytes) abort();
    for (size_t k = 0; k < n / 2; ++k) {
        unsigned int v;
        if (sscanf(s + 2 * k, "%2x", &v) != 1) die(l->where, l->line, "not hex");
        bytes[k] = (unsigned char)v;
    }
    *count = (unsigned int)(n / 2);
    return bytes;
}

/* Statuses are written as the numbers of dc_status_t, so negative error codes are accepted. */
static int status_value(line_t* l, int i) {
    return (int)integer(l, i);
}

/* Header and sample statements apply to the most recent dive, whether declared or generated; using
   one before any dive is an error. */
static dive_t* last_dive(scenario_t* sc, line_t* l) {
    if (!sc->ndives) die(l->where, l->line, "no dive before this line");
    return &sc->dives[sc->ndives - 1];
}

/* Appends an action in file order; its other fields are zero because grow zeroes new slots. */
static action_t* new_action(scenario_t* sc, int kind) {
    sc->actions = grow(sc->actions, &sc->capactions, sc->nactions, sizeof *sc->actions);
    action_t* a = &sc->actions[sc->nactions++];
    a->kind = kind;
    return a;
}

/* Adds a dive together with the ACT_DIVE action that delivers it, so each dive is delivered at the
   point in the file where it was declared. The action's index is the dive's position in dives. */
static dive_t* new_dive(scenario_t* sc) {
    sc->dives = grow(sc->dives, &sc->capdives, sc->ndives, sizeof *sc->dives);
    dive_t* d = &sc->dives[sc->ndives];
    new_action(sc, ACT_DIVE)->dive = sc->ndives;
    ++sc->ndives;
    return d;
}

static sample_t* new_sample(dive_t* d) {
    d->samples = grow(d->samples, &d->capsamples, d->nsamples, sizeof *d->samples);
    return &d->samples[d->nsamples++];
}

/* Each sample statement adds one sample to the last dive and fills the fields its kind uses; the
   other fields stay zero. */
static void parse_sample(scenario_t* sc, line_t* l) {
    dive_t* d = last_dive(sc, l);
    const char* kind = word(l, 1);
    sample_t* s = new_sample(d);
    if (!strcmp(kind, "time")) {
        s->type = DC_SAMPLE_TIME;
        s->u[0] = uinteger(l, 2);
    } else if (!strcmp(kind, "time_ms")) {
        /* The number stays in milliseconds and is marked as such; emit_sample converts it to the
           unit the emulated API version expects. */
        s->type = DC_SAMPLE_TIME;
        s->ms = 1;
        s->u[0] = uinteger(l, 2);
    } else if (!strcmp(kind, "depth")) {
        s->type = DC_SAMPLE_DEPTH;
        s->d = number(l, 2);
    } else if (!strcmp(kind, "pressure")) {
        s->type = DC_SAMPLE_PRESSURE;
        s->u[0] = uinteger(l, 2);
        s->d = number(l, 3);
    } else if (!strcmp(kind, "temperature")) {
        s->type = DC_SAMPLE_TEMPERATURE;
        s->d = number(l, 2);
    } else if (!strcmp(kind, "event")) {
        s->type = DC_SAMPLE_EVENT;
        for (int k = 0; k < 4; ++k) s->u[k] = uinteger(l, 2 + k);
    } else if (!strcmp(kind, "rbt")) {
        s->type = DC_SAMPLE_RBT;
        s->u[0] = uinteger(l, 2);
    } else if (!strcmp(kind, "heartbeat")) {
        s->type = DC_SAMPLE_HEARTBEAT;
        s->u[0] = uinteger(l, 2);
    } else if (!strcmp(kind, "bearing")) {
        s->type = DC_SAMPLE_BEARING;
        s->u[0] = uinteger(l, 2);
    } else if (!strcmp(kind, "vendor")) {
        s->type = DC_SAMPLE_VENDOR;
        s->u[0] = uinteger(l, 2);
        /* The hex bytes belong to the sample and are freed with the scenario. */
        s->bytes = hex_bytes(l, 3, &s->nbytes);
    } else if (!strcmp(kind, "vendor_null")) {
        s->type = DC_SAMPLE_VENDOR;
        /* The caller receives a null data pointer with this size. */
        s->null_data = 1;
        s->u[0] = uinteger(l, 2);
        s->nbytes = uinteger(l, 3);
    } else if (!strcmp(kind, "setpoint")) {
        s->type = DC_SAMPLE_SETPOINT;
        s->d = number(l, 2);
    } else if (!strcmp(kind, "ppo2")) {
        s->type = DC_SAMPLE_PPO2;
        s->d = number(l, 2);
        /* Without a sensor number the sample names no sensor (DC_SENSOR_NONE). */
        s->u[0] = l->count > 3 ? uinteger(l, 3) : DC_SENSOR_NONE;
    } else if (!strcmp(kind, "cns")) {
        s->type = DC_SAMPLE_CNS;
        s->d = number(l, 2);
    } else if (!strcmp(kind, "deco")) {
        s->type = DC_SAMPLE_DECO;
        s->u[0] = uinteger(l, 2);
        s->u[1] = uinteger(l, 3);
        s->d = number(l, 4);
        /* The time-to-surface is optional and defaults to 0; only the 0.9 API delivers it. */
        s->u[2] = l->count > 5 ? uinteger(l, 5) : 0;
    } else if (!strcmp(kind, "gasmix")) {
        s->type = DC_SAMPLE_GASMIX;
        s->u[0] = uinteger(l, 2);
    } else if (!strcmp(kind, "raw")) {
        /* A raw sample passes any type number through with all values zero. */
        s->type = (int)integer(l, 2);
    } else {
        die(l->where, l->line, "unknown sample kind");
    }
}

/* Adds the event as an action at its place in the file, so dc_device_foreach and dc_device_dump
   emit it between the dives around it. */
static void parse_event(scenario_t* sc, line_t* l) {
    const char* kind = word(l, 1);
    action_t* a = new_action(sc, ACT_EVENT);
    if (!strcmp(kind, "waiting")) {
        a->event = EV_WAITING;
    } else if (!strcmp(kind, "progress")) {
        a->event = EV_PROGRESS;
        a->a = uinteger(l, 2);
        a->b = uinteger(l, 3);
    } else if (!strcmp(kind, "devinfo")) {
        a->event = EV_DEVINFO;
        a->a = uinteger(l, 2);
        a->b = uinteger(l, 3);
        a->c = uinteger(l, 4);
    } else if (!strcmp(kind, "clock")) {
        a->event = EV_CLOCK;
        a->a = uinteger(l, 2);
        /* The system time is read as a signed 64-bit value and the device time as unsigned. */
        a->t = integer(l, 3);
    } else if (!strcmp(kind, "vendor")) {
        a->event = EV_VENDOR;
        a->bytes = hex_bytes(l, 2, &a->nbytes);
    } else if (!strcmp(kind, "raw")) {
        a->event = EV_RAW;
        a->a = uinteger(l, 2);
    } else {
        die(l->where, l->line, "unknown event kind");
    }
}

/* "serial", "usb|ble"...: one bit per transport (bit k: names[k]). */
static unsigned int transports_of(line_t* l, int i) {
    /* No word at all means serial only. */
    if (i >= l->count) return 1u << TR_SERIAL;
    static const char* const names[] = {"serial", "usb", "usbhid", "irda", "bluetooth", "ble"};
    unsigned int bits = 0;
    const char* p = l->tokens[i];
    while (*p) {
        const size_t n = strcspn(p, "|");
        int k = 0;
        while (k < 6 && !(strlen(names[k]) == n && !strncmp(p, names[k], n))) ++k;
        if (k == 6) die(l->where, l->line, "unknown transport");
        bits |= 1u << k;
        p += n;
        if (*p == '|') ++p;
    }
    return bits;
}

/* Adds dives with synthetic content. Each has 16 bytes that start with "GENERATED" and end with
   the dive index in big-endian order; the 4-byte fingerprint holds the same index, so every dive's
   data and fingerprint differ. Each dive is followed by a progress event i+1 of dives. Example:
   dive 258 has the fingerprint 00 00 01 02. */
static void generate(scenario_t* sc, unsigned int dives, unsigned int samples) {
    for (unsigned int i = 0; i < dives; ++i) {
        dive_t* d = new_dive(sc);
        d->size = 16;
        d->data = calloc(16, 1);
        d->fsize = 4;
        d->fp = malloc(4);
        if (!d->data || !d->fp) abort();
        memcpy(d->data, "GENERATED", 9);
        for (int k = 0; k < 4; ++k) d->data[12 + k] = d->fp[k] = (unsigned char)(i >> (24 - 8 * k));
        d->has_datetime = 1;
        /* Month and day cycle with the index (months 1 to 12, days 1 to 28), so the dates are
           valid but repeat. The timezone INT_MIN is the value dc_datetime_mktime treats as having
           no offset. */
        d->datetime = (dc_datetime_t){2024, 1 + (int)(i % 12), 1 + (int)(i % 28), 9, 30, 0, INT_MIN};
        d->gases = calloc(1, sizeof *d->gases);
        if (!d->gases) abort();
        d->gases[0] = (gas_t){0.0, 0.32, 0.68};
        d->ngases = d->capgases = 1;
        d->has_salinity = 1;
        d->salinity_type = 1;
        d->density = 1025.0;
        d->has_atmospheric = 1;
        d->atmospheric = 1.013;
        /* No samples are stored, only their count; emit_generated turns it into points when the
           dive is parsed. */
        d->generated = samples;
        action_t* p = new_action(sc, ACT_EVENT);
        p->event = EV_PROGRESS;
        p->a = i + 1;
        p->b = dives;
    }
}

/* Dispatches on the first word. Single-value statements (version, ble_name, ble_timeout,
   ble_access, memory, library_transports) let a later line replace an earlier one; list statements
   append. */
static void parse_line(scenario_t* sc, line_t* l) {
    if (l->count == 0) return;
    const char* key = l->tokens[0];
    if (!strcmp(key, "version")) {
        /* snprintf cuts a text that is too long to the field's size. */
        snprintf(sc->version, sizeof sc->version, "%s", word(l, 1));
    } else if (!strcmp(key, "descriptor")) {
        sc->descriptors =
            grow(sc->descriptors, &sc->capdescriptors, sc->ndescriptors, sizeof *sc->descriptors);
        struct dc_descriptor_t* d = &sc->descriptors[sc->ndescriptors++];
        d->vendor = copy_text(word(l, 1));
        d->product = copy_text(word(l, 2));
        d->family = uinteger(l, 3);
        d->model = uinteger(l, 4);
        d->transports = transports_of(l, 5);
    } else if (!strcmp(key, "usbhid_device") || !strcmp(key, "usb_device")) {
        /* Ids are read with strtoul in base 16, with or without a 0x prefix; a word that is not
           hex gives 0. */
        const int hid = !strcmp(key, "usbhid_device");
        unsigned int* count = hid ? &sc->nusbhid : &sc->nusb;
        /* Eight fixed slots for each kind of device. */
        if (*count == 8) die(l->where, l->line, "more than 8 devices");
        unsigned int* ids = hid ? sc->usbhid[*count] : sc->usb[*count];
        ids[0] = (unsigned int)strtoul(word(l, 1), NULL, 16);
        ids[1] = (unsigned int)strtoul(word(l, 2), NULL, 16);
        ++*count;
    } else if (!strcmp(key, "ble_name")) {
        snprintf(sc->ble_name, sizeof sc->ble_name, "%s", word(l, 1));
    } else if (!strcmp(key, "ble_timeout")) {
        sc->ble_timeout = (int)uinteger(l, 1);
    } else if (!strcmp(key, "ble_filter_reject")) {
        if (sc->nble_reject == 8) die(l->where, l->line, "more than 8 rejected names");
        snprintf(sc->ble_reject[sc->nble_reject++], sizeof sc->ble_reject[0], "%s", word(l, 1));
    } else if (!strcmp(key, "ble_access")) {
        unsigned int n = 0;
        unsigned char* code = hex_bytes(l, 1, &n);
        /* The access code must be exactly 16 bytes; the PIN after it is cut to 7 characters by its
           8-byte field. */
        if (n != 16) die(l->where, l->line, "an access code has 16 bytes");
        memcpy(sc->ble_code, code, 16);
        free(code);
        snprintf(sc->ble_pin, sizeof sc->ble_pin, "%s", word(l, 2));
        sc->has_ble_code = 1;
    } else if (!strcmp(key, "library_transports")) {
        sc->library_transports = transports_of(l, 1);
    } else if (!strcmp(key, "memory")) {
        /* A second memory statement replaces the first. */
        free(sc->memory);
        sc->memory = hex_bytes(l, 1, &sc->nmemory);
    } else if (!strcmp(key, "status")) {
        sc->overrides = grow(sc->overrides, &sc->capoverrides, sc->noverrides, sizeof *sc->overrides);
        override_t* o = &sc->overrides[sc->noverrides++];
        snprintf(o->name, sizeof o->name, "%s", word(l, 1));
        o->status = status_value(l, 2);
        /* nth 0, the default, applies the status to every call. */
        o->nth = l->count > 3 ? uinteger(l, 3) : 0;
    } else if (!strcmp(key, "log")) {
        static const char* const levels[] = {"none", "error", "warning", "info", "debug"};
        sc->logs = grow(sc->logs, &sc->caplogs, sc->nlogs, sizeof *sc->logs);
        logline_t* g = &sc->logs[sc->nlogs++];
        /* level starts at -1 so that an unmatched word is detected. Only indices 1 to 4 can match,
           so "none" is refused, and the index is used directly as the log level. */
        g->level = -1;
        for (int k = 1; k < 5; ++k)
            if (!strcmp(word(l, 1), levels[k])) g->level = k;
        if (g->level < 0) die(l->where, l->line, "unknown log level");
        g->text = copy_text(word(l, 2));
    } else if (!strcmp(key, "generate")) {
        generate(sc, uinteger(l, 1), uinteger(l, 2));
    } else if (!strcmp(key, "event")) {
        parse_event(sc, l);
    } else if (!strcmp(key, "dive")) {
        dive_t* d = new_dive(sc);
        d->data = hex_bytes(l, 1, &d->size);
        /* Without a fingerprint word the dive has none, so a fingerprint set on the device never
           stops enumeration before this dive. */
        if (l->count > 2) d->fp = hex_bytes(l, 2, &d->fsize);
    } else if (!strcmp(key, "wait_cancel")) {
        new_action(sc, ACT_WAIT_CANCEL);
    } else if (!strcmp(key, "fail")) {
        new_action(sc, ACT_FAIL)->status = status_value(l, 1);
    } else if (!strcmp(key, "datetime")) {
        dive_t* d = last_dive(sc, l);
        d->has_datetime = 1;
        /* The timezone is INT_MIN, so the parser reports the time without a timezone. */
        d->datetime = (dc_datetime_t){(int)integer(l, 1),
                                      (int)integer(l, 2),
                                      (int)integer(l, 3),
                                      (int)integer(l, 4),
                                      (int)integer(l, 5),
                                      (int)integer(l, 6),
                                      INT_MIN};
    } else if (!strcmp(key, "gasmix")) {
        dive_t* d = last_dive(sc, l);
        /* The dive counts gases with unsigned int while grow works on size_t, so the capacity
           passes through a local variable. */
        size_t cap = d->capgases;
        d->gases = grow(d->gases, &cap, d->ngases, sizeof *d->gases);
        d->capgases = (unsigned int)cap;
        d->gases[d->ngases++] = (gas_t){number(l, 1), number(l, 2), number(l, 3)};
    } else if (!strcmp(key, "salinity")) {
        dive_t* d = last_dive(sc, l);
        d->has_salinity = 1;
        d->salinity_type = (int)integer(l, 1);
        d->density = number(l, 2);
    } else if (!strcmp(key, "atmospheric")) {
        dive_t* d = last_dive(sc, l);
        d->has_atmospheric = 1;
        d->atmospheric = number(l, 1);
    } else if (!strcmp(key, "sample")) {
        parse_sample(sc, l);
    } else {
        die(l->where, l->line, "unknown statement");
    }
}

/* Parses the text line by line, cutting it in place at each newline, so the caller must pass a
   writable copy. The defaults are set first: version 0.MINOR.0, a serial-only library and a BLE
   timeout of 3000 ms; statements may change each of them. */
static scenario_t* parse_text(char* text, const char* where) {
    scenario_t* sc = calloc(1, sizeof *sc);
    if (!sc) abort();
    snprintf(sc->version, sizeof sc->version, "0.%d.0", STANDIN_MINOR);
    sc->library_transports = 1u << TR_SERIAL;
    sc->ble_timeout = 3000;
    line_t l = {where, 0, {0}, 0};
    char* p = text;
    while (p && *p) {
        char* end = strchr(p, '\n');
        if (end) *end = '\0';
        ++l.line;
        tokenize(&l, p);
        parse_line(sc, &l);
        /* A last line without a newline is still parsed. */
        p = end ? end + 1 : NULL;
    }
    return sc;
}

/* Frees everything a scenario owns. It is called only at unload, because handles may still point
   into any scenario in the chain. */
static void free_scenario(scenario_t* sc) {
    for (size_t i = 0; i < sc->ndescriptors; ++i) {
        free(sc->descriptors[i].vendor);
        free(sc->descriptors[i].product);
    }
    for (size_t i = 0; i < sc->ndives; ++i) {
        dive_t* d = &sc->dives[i];
        free(d->data);
        free(d->fp);
        free(d->gases);
        for (size_t k = 0; k < d->nsamples; ++k) free(d->samples[k].bytes);
        free(d->samples);
    }
    for (size_t i = 0; i < sc->nactions; ++i) free(sc->actions[i].bytes);
    for (size_t i = 0; i < sc->nlogs; ++i) free(sc->logs[i].text);
    free(sc->descriptors);
    free(sc->dives);
    free(sc->actions);
    free(sc->overrides);
    free(sc->counters);
    free(sc->logs);
    free(sc->memory);
    free(sc->path);
    free(sc);
}

/* Without a path, only a built-in scenario matches. With a path, the name and the file's device,
   inode, size and modification time must all agree, so editing or replacing the file makes it
   count as new. */
static int same_file(const scenario_t* sc, const char* path, const struct stat* st) {
    if (!path) return sc->path == NULL;
    return sc->path && !strcmp(sc->path, path) && sc->dev == st->st_dev && sc->ino == st->st_ino &&
           sc->size == st->st_size && sc->mtime.tv_sec == st->st_mtim.tv_sec &&
           sc->mtime.tv_nsec == st->st_mtim.tv_nsec;
}

/* The scenario to use from now on; call with g_lock held. */
static scenario_t* refresh_scenario(void) {
    /* Created once; number() needs it before the first parse. */
    if (!g_c_locale) g_c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    const char* path = getenv("LIBDC_STANDIN_SCENARIO");
    /* An empty variable counts as unset, so the built-in scenario is played. */
    if (path && !*path) path = NULL;
    struct stat st;
    /* A named file that cannot be stat'ed ends the process instead of falling back to the built-in
       scenario. */
    if (path && stat(path, &st) != 0) die(path, 0, "cannot read the scenario file");
    /* For an unchanged file the existing scenario stays current, together with its call counters. */
    if (g_scenario && same_file(g_scenario, path, &st)) return g_scenario;
    scenario_t* sc;
    if (path) {
        FILE* f = fopen(path, "rb");
        if (!f) die(path, 0, "cannot open the scenario file");
        char* text = malloc((size_t)st.st_size + 1);
        if (!text) abort();
        /* Reads at most the size stat reported and ends the text after what was actually read. */
        size_t n = fread(text, 1, (size_t)st.st_size, f);
        fclose(f);
        text[n] = '\0';
        sc = parse_text(text, path);
        free(text);
        sc->path = copy_text(path);
        sc->dev = st.st_dev;
        sc->ino = st.st_ino;
        sc->size = st.st_size;
        sc->mtime = st.st_mtim;
    } else {
        char* text = copy_text(default_scenario);
        sc = parse_text(text, "built-in scenario");
        free(text);
    }
    /* Older scenarios stay until the library is unloaded: handles made from
     * them may still point into them. */
    sc->older = g_scenario;
    g_scenario = sc;
    return sc;
}

#if STANDIN_IOSTREAM
/* Unlike fresh_scenario, this does not check the file again once a scenario exists. */
static scenario_t* current_scenario(void) {
    pthread_mutex_lock(&g_lock);
    scenario_t* sc = g_scenario ? g_scenario : refresh_scenario();
    pthread_mutex_unlock(&g_lock);
    return sc;
}
#endif

/* Takes the lock and rereads the file if it changed; the openers and the entry points named in the
   header call this. */
static scenario_t* fresh_scenario(void) {
    pthread_mutex_lock(&g_lock);
    scenario_t* sc = refresh_scenario();
    pthread_mutex_unlock(&g_lock);
    return sc;
}

/* Runs when the shared object is unloaded: it frees the whole chain, newest first, and then the C
   locale. */
__attribute__((destructor)) static void standin_unload(void) {
    while (g_scenario) {
        scenario_t* older = g_scenario->older;
        free_scenario(g_scenario);
        g_scenario = older;
    }
    if (g_c_locale) freelocale(g_c_locale);
    g_c_locale = (locale_t)0;
}

/* Whether the scenario asks this call to return a status; *status gets it. */
static int overridden(scenario_t* sc, const char* name, int* status) {
    /* Scenarios without status statements return here without taking the lock. */
    if (!sc || !sc->noverrides) return 0;
    int found = 0;
    pthread_mutex_lock(&g_lock);
    int listed = 0;
    /* Only names listed in some status statement get a counter, so unlisted calls are neither
       counted nor locked for long. */
    for (size_t i = 0; i < sc->noverrides; ++i) listed |= !strcmp(sc->overrides[i].name, name);
    if (listed) {
        counter_t* c = NULL;
        for (size_t i = 0; i < sc->ncounters && !c; ++i)
            if (!strcmp(sc->counters[i].name, name)) c = &sc->counters[i];
        if (!c) {
            sc->counters = grow(sc->counters, &sc->capcounters, sc->ncounters, sizeof *sc->counters);
            c = &sc->counters[sc->ncounters++];
            snprintf(c->name, sizeof c->name, "%s", name);
        }
        /* The counter rises on every call to a listed name, matched or not. Example: "status
           dc_device_foreach -7 2" leaves call 1 alone, makes call 2 return -7 and lets call 3 run
           normally. */
        ++c->calls;
        for (size_t i = 0; i < sc->noverrides && !found; ++i) {
            const override_t* o = &sc->overrides[i];
            /* The first matching statement in file order wins, so an every-call statement placed
               before an nth-call one hides it. */
            if (!strcmp(o->name, name) && (o->nth == 0 || o->nth == c->calls)) {
                *status = o->status;
                found = 1;
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    return found;
}

/* ------------------------------------------------------------------ trace, log */

static pthread_mutex_t g_trace_lock = PTHREAD_MUTEX_INITIALIZER;

/* Opens, appends and closes the file for each line under g_trace_lock, so lines from this process
   do not interleave and the file is complete whenever a test reads it. An unset or empty variable
   turns tracing off. */
__attribute__((format(printf, 1, 2))) static void trace(const char* format, ...) {
    const char* path = getenv("LIBDC_STANDIN_TRACE");
    if (!path || !*path) return;
    pthread_mutex_lock(&g_trace_lock);
    FILE* f = fopen(path, "a");
    if (f) {
        va_list args;
        va_start(args, format);
        vfprintf(f, format, args);
        va_end(args);
        fputc('\n', f);
        fclose(f);
    }
    pthread_mutex_unlock(&g_trace_lock);
}

/* magic identifies the kind of handle: every entry point checks it before use, and each free sets
   it to 0. sc is the scenario current at creation, and parsers made from this context search its
   dives. */
struct dc_context_t {
    unsigned int magic;
    int loglevel;
    dc_logfunc_t logfunc;
    void* userdata;
    scenario_t* sc;
};

/* Tags for the handle kinds; a handle passed to a function for another kind gets
   DC_STATUS_INVALIDARGS. */
#define MAGIC_CONTEXT 0x43545854u
#define MAGIC_ITERATOR 0x49544552u
#define MAGIC_DEVICE 0x44455649u
#define MAGIC_PARSER 0x50415253u
#define MAGIC_STREAM 0x53545245u

/* Delivers a message in the way the library's logger does. It is dropped when there is no context
   or callback, or when the level is above the context's level (WARNING unless set). Messages are
   cut to 511 characters, and __FILE__ names this source file. */
__attribute__((format(printf, 5, 6))) static void library_log(dc_context_t* ctx, int level, unsigned int line,
                                                              const char* function, const char* format, ...) {
    if (!ctx || !ctx->logfunc || level > ctx->loglevel) return;
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    ctx->logfunc(ctx, (dc_loglevel_t)level, __FILE__, line, function, message, ctx->userdata);
}

/* ------------------------------------------------------------------ version */

EXPORT const char* dc_version(dc_version_t* version) {
    /* Rereads the scenario, so a test can change the version between calls. A version text that
       does not give at least major and minor fills the structure with zeros, while the returned
       text stays as written; "0.9" gives 0, 9, 0. */
    scenario_t* sc = fresh_scenario();
    if (version) {
        version->major = version->minor = version->micro = 0;
        if (sscanf(sc->version, "%u.%u.%u", &version->major, &version->minor, &version->micro) < 2)
            version->major = version->minor = version->micro = 0;
    }
    return sc->version;
}

/* True when the reported version is at least major.minor.micro, compared in that order. With 0.8.2
   reported, (0,8,1) gives 1 and (0,9,0) gives 0. */
EXPORT int dc_version_check(unsigned int major, unsigned int minor, unsigned int micro) {
    dc_version_t v;
    dc_version(&v);
    if (v.major != major) return v.major > major;
    if (v.minor != minor) return v.minor > minor;
    return v.micro >= micro;
}

/* ------------------------------------------------------------------ buffer */

struct dc_buffer_t {
    /* size bytes are in use out of capacity allocated; data stays NULL until the first
       reservation. */
    unsigned char* data;
    size_t size;
    size_t capacity;
};

/* Ensures room for wanted bytes by doubling from the current capacity, or from 64 when there is
   none. Example: capacity 64 with wanted 200 grows to 256. On failure the old data is kept and 0
   is returned. */
static int buffer_room(dc_buffer_t* b, size_t wanted) {
    if (wanted <= b->capacity) return 1;
    size_t capacity = b->capacity ? b->capacity : 64;
    while (capacity < wanted) capacity *= 2;
    unsigned char* data = realloc(b->data, capacity);
    if (!data) return 0;
    b->data = data;
    b->capacity = capacity;
    return 1;
}

EXPORT dc_buffer_t* dc_buffer_new(size_t capacity) {
    dc_buffer_t* b = calloc(1, sizeof *b);
    if (!b) return NULL;
    /* A capacity of 0 allocates nothing until data arrives. */
    if (capacity && !buffer_room(b, capacity)) {
        free(b);
        return NULL;
    }
    trace("buffer_new");
    return b;
}

EXPORT void dc_buffer_free(dc_buffer_t* b) {
    if (!b) return;
    trace("buffer_free");
    free(b->data);
    free(b);
}

/* Keeps the allocation; only the size goes back to zero. */
EXPORT int dc_buffer_clear(dc_buffer_t* b) {
    if (!b) return 0;
    b->size = 0;
    return 1;
}

EXPORT int dc_buffer_reserve(dc_buffer_t* b, size_t capacity) {
    return b && buffer_room(b, capacity);
}

EXPORT int dc_buffer_resize(dc_buffer_t* b, size_t size) {
    if (!b || !buffer_room(b, size)) return 0;
    /* Growing fills the new bytes with zeros; shrinking keeps the memory. */
    if (size > b->size) memset(b->data + b->size, 0, size - b->size);
    b->size = size;
    return 1;
}

EXPORT int dc_buffer_append(dc_buffer_t* b, const unsigned char* data, size_t size) {
    /* A null data pointer is accepted only with size 0. */
    if (!b || (size && !data) || !buffer_room(b, b->size + size)) return 0;
    if (size) memcpy(b->data + b->size, data, size);
    b->size += size;
    return 1;
}

EXPORT int dc_buffer_prepend(dc_buffer_t* b, const unsigned char* data, size_t size) {
    if (!b || (size && !data) || !buffer_room(b, b->size + size)) return 0;
    if (size) {
        /* Moves the existing bytes up first; memmove is needed because the ranges overlap. */
        memmove(b->data + size, b->data, b->size);
        memcpy(b->data, data, size);
    }
    b->size += size;
    return 1;
}

#if STANDIN_IOSTREAM
EXPORT int dc_buffer_insert(dc_buffer_t* b, size_t offset, const unsigned char* data, size_t size) {
    /* offset may equal the size, which appends. */
    if (!b || offset > b->size || (size && !data) || !buffer_room(b, b->size + size)) return 0;
    if (size) {
        memmove(b->data + offset + size, b->data + offset, b->size - offset);
        memcpy(b->data + offset, data, size);
    }
    b->size += size;
    return 1;
}
#endif

EXPORT int dc_buffer_slice(dc_buffer_t* b, size_t offset, size_t size) {
    /* Keeps size bytes from offset on, moved to the front. The test is written as size > b->size -
       offset so that offset + size cannot overflow. Example: with 10 bytes, offset 4 and size 6
       keep bytes 4 to 9. */
    if (!b || offset > b->size || size > b->size - offset) return 0;
    if (offset) memmove(b->data, b->data + offset, size);
    b->size = size;
    return 1;
}

EXPORT unsigned char* dc_buffer_get_data(dc_buffer_t* b) {
    /* An empty buffer reports NULL data even when memory is allocated. */
    return b && b->size ? b->data : NULL;
}

EXPORT size_t dc_buffer_get_size(dc_buffer_t* b) {
    return b ? b->size : 0;
}

/* ------------------------------------------------------------------ context */

EXPORT dc_status_t dc_context_new(dc_context_t** out) {
    if (!out) return DC_STATUS_INVALIDARGS;
    /* Rereads the scenario, so each new context picks up an edited file. An override for
       dc_context_new returns its status without creating anything. */
    scenario_t* sc = fresh_scenario();
    int status;
    if (overridden(sc, "dc_context_new", &status)) return (dc_status_t)status;
    dc_context_t* ctx = calloc(1, sizeof *ctx);
    if (!ctx) return DC_STATUS_NOMEMORY;
    ctx->magic = MAGIC_CONTEXT;
    /* WARNING by default, so a scenario's info or debug log lines need dc_context_set_loglevel to
       be seen. */
    ctx->loglevel = DC_LOGLEVEL_WARNING;
    ctx->sc = sc;
    trace("context_new");
    *out = ctx;
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_context_free(dc_context_t* ctx) {
    if (!ctx) return DC_STATUS_SUCCESS;
    if (ctx->magic != MAGIC_CONTEXT) return DC_STATUS_INVALIDARGS;
    trace("context_free");
    ctx->magic = 0;
    free(ctx);
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_context_set_loglevel(dc_context_t* ctx, dc_loglevel_t level) {
    if (!ctx || ctx->magic != MAGIC_CONTEXT) return DC_STATUS_INVALIDARGS;
    ctx->loglevel = (int)level;
    trace("loglevel %d", (int)level);
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_context_set_logfunc(dc_context_t* ctx, dc_logfunc_t func, void* userdata) {
    if (!ctx || ctx->magic != MAGIC_CONTEXT) return DC_STATUS_INVALIDARGS;
    ctx->logfunc = func;
    ctx->userdata = userdata;
    return DC_STATUS_SUCCESS;
}

#if STANDIN_IOSTREAM
/* Bit k of a descriptor's transports as the library's transport value. */
static unsigned int transport_bits(unsigned int transports) {
    /* Maps the parser's bit positions to the library's DC_TRANSPORT_* values; serial|irda (bits 0
       and 3) becomes DC_TRANSPORT_SERIAL | DC_TRANSPORT_IRDA. */
    static const unsigned int bits[] = {DC_TRANSPORT_SERIAL, DC_TRANSPORT_USB,       DC_TRANSPORT_USBHID,
                                        DC_TRANSPORT_IRDA,   DC_TRANSPORT_BLUETOOTH, DC_TRANSPORT_BLE};
    unsigned int value = 0;
    for (int k = 0; k < 6; ++k)
        if (transports & (1u << k)) value |= bits[k];
    return value;
}

EXPORT unsigned int dc_context_get_transports(dc_context_t* ctx) {
    (void)ctx;
    /* Reports library_transports, not any descriptor's transports; the context is ignored. */
    return transport_bits(fresh_scenario()->library_transports);
}
#endif

/* ------------------------------------------------------------------ descriptors, iterators */

enum { IT_DESCRIPTORS, IT_EMPTY, IT_USBHID, IT_USB };

struct dc_iterator_t {
    /* kind decides what dc_iterator_next hands out, and position counts the items already handed
       out. sc is fixed at creation, so the list does not change while iterating even if the file
       is replaced. */
    unsigned int magic;
    int kind;
    size_t position;
    scenario_t* sc;
};

static dc_status_t new_iterator(dc_iterator_t** out, int kind, scenario_t* sc) {
    if (!out) return DC_STATUS_INVALIDARGS;
    dc_iterator_t* it = calloc(1, sizeof *it);
    if (!it) return DC_STATUS_NOMEMORY;
    it->magic = MAGIC_ITERATOR;
    it->kind = kind;
    it->sc = sc;
    trace("iterator_new");
    *out = it;
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_descriptor_iterator(dc_iterator_t** out) {
    scenario_t* sc = fresh_scenario();
    int status;
    /* An override here makes listing fail before any iterator exists. */
    if (overridden(sc, "dc_descriptor_iterator", &status)) return (dc_status_t)status;
    return new_iterator(out, IT_DESCRIPTORS, sc);
}

#if STANDIN_PARSER_V9
/* The 0.9 form; the context plays no part. */
EXPORT dc_status_t dc_descriptor_iterator_new(dc_iterator_t** out, dc_context_t* ctx) {
    (void)ctx;
    return dc_descriptor_iterator(out);
}

/* True when name begins with start, ignoring ASCII case. An empty start matches any name, and a
   shorter name fails at its NUL, which differs from the next character of start. */
static int starts_no_case(const char* name, const char* start) {
    for (; *start; ++name, ++start) {
        unsigned char a = (unsigned char)*name, b = (unsigned char)*start;
        if (a >= 'A' && a <= 'Z') a = (unsigned char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = (unsigned char)(b - 'A' + 'a');
        if (a != b) return 0;
    }
    return 1;
}

/* As 0.9: a null descriptor passes, one without the transport does not, and
 * without a key every model passes; so does any key but a Bluetooth name (the
 * stand-in has no USB or IrDA tables). */
EXPORT int dc_descriptor_filter(const dc_descriptor_t* descriptor, dc_transport_t transport,
                                const void* userdata) {
    if (!descriptor) return 1;
    /* A descriptor without the requested transport is refused even when there is no name to check. */
    if (!(transport_bits(descriptor->transports) & (unsigned int)transport)) return 0;
    if (!userdata || (transport != DC_TRANSPORT_BLUETOOTH && transport != DC_TRANSPORT_BLE)) return 1;
    const char* name = userdata;
    trace("descriptor_filter %s %s", descriptor->product, name);
    /* Rejected names are checked first, exactly and with case; then the prefix rule applies, so
       the name "ABC 12" passes for the product "abc". */
    const scenario_t* sc = current_scenario();
    for (unsigned int i = 0; i < sc->nble_reject; ++i)
        if (!strcmp(sc->ble_reject[i], name)) return 0;
    return starts_no_case(name, descriptor->product);
}
#endif

#if STANDIN_IOSTREAM
/* USB and USB HID devices, as their iterators hand them out; one type serves both. */
struct dc_usbhid_device_t {
    unsigned int vid, pid;
};
struct dc_usb_device_t {
    unsigned int vid, pid;
};

/* Hands out a newly allocated device carrying the ids of the next listed device; the caller
   releases it with the matching free function. One allocation type serves both iterator kinds
   because both structures hold only vid and pid. */
static dc_status_t next_usb_device(dc_iterator_t* it, void* item) {
    const int hid = it->kind == IT_USBHID;
    if (it->position >= (hid ? it->sc->nusbhid : it->sc->nusb)) return DC_STATUS_DONE;
    const unsigned int* ids = hid ? it->sc->usbhid[it->position] : it->sc->usb[it->position];
    ++it->position;
    struct dc_usbhid_device_t* dev = malloc(sizeof *dev);
    if (!dev) return DC_STATUS_NOMEMORY;
    dev->vid = ids[0];
    dev->pid = ids[1];
    trace("%s_device_new %04x:%04x", hid ? "usbhid" : "usb", dev->vid, dev->pid);
    *(void**)item = dev;
    return DC_STATUS_SUCCESS;
}

/* The real library answers UNSUPPORTED for a stream it was built without. */
static int built_with(scenario_t* sc, int transport) {
    /* transport is a bit position (TR_*), not a DC_TRANSPORT_* value. */
    return (sc->library_transports >> transport) & 1u;
}

static dc_status_t usb_iterator(dc_iterator_t** out, dc_context_t* ctx, int kind, int transport) {
    /* The scenario is read again first. Without the transport in library_transports the call
       answers UNSUPPORTED and creates no iterator. */
    scenario_t* sc = fresh_scenario();
    if (!out || !ctx || ctx->magic != MAGIC_CONTEXT) return DC_STATUS_INVALIDARGS;
    if (!built_with(sc, transport)) return DC_STATUS_UNSUPPORTED;
    return new_iterator(out, kind, sc);
}

EXPORT dc_status_t dc_usbhid_iterator_new(dc_iterator_t** out, dc_context_t* ctx, dc_descriptor_t* d) {
    (void)d;
    return usb_iterator(out, ctx, IT_USBHID, TR_USBHID);
}
EXPORT dc_status_t dc_usb_iterator_new(dc_iterator_t** out, dc_context_t* ctx, dc_descriptor_t* d) {
    (void)d;
    return usb_iterator(out, ctx, IT_USB, TR_USB);
}
EXPORT unsigned int dc_usbhid_device_get_vid(dc_usbhid_device_t* dev) {
    return dev ? dev->vid : 0;
}
EXPORT unsigned int dc_usbhid_device_get_pid(dc_usbhid_device_t* dev) {
    return dev ? dev->pid : 0;
}
EXPORT void dc_usbhid_device_free(dc_usbhid_device_t* dev) {
    if (dev) trace("usbhid_device_free %04x:%04x", dev->vid, dev->pid);
    free(dev);
}
EXPORT unsigned int dc_usb_device_get_vid(dc_usb_device_t* dev) {
    return dev ? dev->vid : 0;
}
EXPORT unsigned int dc_usb_device_get_pid(dc_usb_device_t* dev) {
    return dev ? dev->pid : 0;
}
EXPORT void dc_usb_device_free(dc_usb_device_t* dev) {
    if (dev) trace("usb_device_free %04x:%04x", dev->vid, dev->pid);
    free(dev);
}
#endif

EXPORT dc_status_t dc_iterator_next(dc_iterator_t* it, void* item) {
    if (!it || it->magic != MAGIC_ITERATOR || !item) return DC_STATUS_INVALIDARGS;
    int status;
    /* The override is checked before the kind, so it applies to every kind of iterator. Empty
       iterators (serial, IrDA, Bluetooth) answer DONE at once. */
    if (overridden(it->sc, "dc_iterator_next", &status)) return (dc_status_t)status;
#if STANDIN_IOSTREAM
    if (it->kind == IT_USBHID || it->kind == IT_USB) return next_usb_device(it, item);
#endif
    if (it->kind != IT_DESCRIPTORS || it->position >= it->sc->ndescriptors) return DC_STATUS_DONE;
    dc_descriptor_t* d = &it->sc->descriptors[it->position++];
    trace("descriptor_get %s", d->product);
    *(dc_descriptor_t**)item = d;
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_iterator_free(dc_iterator_t* it) {
    if (!it) return DC_STATUS_SUCCESS;
    if (it->magic != MAGIC_ITERATOR) return DC_STATUS_INVALIDARGS;
    trace("iterator_free");
    it->magic = 0;
    free(it);
    return DC_STATUS_SUCCESS;
}

EXPORT void dc_descriptor_free(dc_descriptor_t* d) {
    /* The descriptors live in the scenario, like the real library's static table. */
    if (d) trace("descriptor_free %s", d->product);
}

/* The getters answer NULL, 0 or DC_FAMILY_NULL for a null descriptor. */
EXPORT const char* dc_descriptor_get_vendor(dc_descriptor_t* d) {
    return d ? d->vendor : NULL;
}
EXPORT const char* dc_descriptor_get_product(dc_descriptor_t* d) {
    return d ? d->product : NULL;
}
EXPORT dc_family_t dc_descriptor_get_type(dc_descriptor_t* d) {
    return d ? (dc_family_t)d->family : DC_FAMILY_NULL;
}
EXPORT unsigned int dc_descriptor_get_model(dc_descriptor_t* d) {
    return d ? d->model : 0;
}

#if STANDIN_IOSTREAM
/* With streams, the whole set of transports is reported as library bits. */
EXPORT unsigned int dc_descriptor_get_transports(dc_descriptor_t* d) {
    return d ? transport_bits(d->transports) : DC_TRANSPORT_NONE;
}
#else
/* BLE has no value in this older form and maps to NONE, so a BLE-only descriptor reports
   DC_TRANSPORT_NONE. */
EXPORT dc_transport_t dc_descriptor_get_transport(dc_descriptor_t* d) {
    if (!d) return DC_TRANSPORT_NONE;
    /* One value: the first of the descriptor's transports. */
    static const dc_transport_t values[] = {DC_TRANSPORT_SERIAL, DC_TRANSPORT_USB,       DC_TRANSPORT_USBHID,
                                            DC_TRANSPORT_IRDA,   DC_TRANSPORT_BLUETOOTH, DC_TRANSPORT_NONE};
    for (int k = 0; k < 6; ++k)
        if (d->transports & (1u << k)) return values[k];
    return DC_TRANSPORT_NONE;
}
#endif

/* ------------------------------------------------------------------ serial streams (0.7 on) */

#if STANDIN_IOSTREAM
struct dc_iostream_t {
    /* A custom stream forwards each operation to its callbacks with userdata; any other stream
       does nothing and succeeds. name is an owned copy shown in traces and logs. sc is fixed when
       the stream opens and decides only the dc_iostream_close override. */
    unsigned int magic;
    dc_context_t* ctx;
    scenario_t* sc;
    char* name;
    dc_transport_t transport;
    int custom;
    dc_custom_cbs_t callbacks;
    void* userdata;
    dc_device_t* device; /* the device opened on it, until that device closes */
};

static dc_status_t new_stream(dc_iostream_t** out, dc_context_t* ctx, const char* name,
                              dc_transport_t transport) {
    dc_iostream_t* s = calloc(1, sizeof *s);
    if (!s) return DC_STATUS_NOMEMORY;
    s->magic = MAGIC_STREAM;
    s->ctx = ctx;
    s->sc = fresh_scenario();
    s->name = copy_text(name);
    s->transport = transport;
    *out = s;
    return DC_STATUS_SUCCESS;
}

#define STREAM_OK(s) ((s) && (s)->magic == MAGIC_STREAM)

/* No port is touched, so any name opens. */
EXPORT dc_status_t dc_serial_open(dc_iostream_t** out, dc_context_t* ctx, const char* name) {
    if (!out || !ctx || ctx->magic != MAGIC_CONTEXT || !name) return DC_STATUS_INVALIDARGS;
    int status;
    if (overridden(fresh_scenario(), "dc_serial_open", &status)) return (dc_status_t)status;
    dc_status_t rc = new_stream(out, ctx, name, DC_TRANSPORT_SERIAL);
    if (rc == DC_STATUS_SUCCESS) trace("serial_open %s", name);
    return rc;
}

static dc_status_t open_usb_stream(dc_iostream_t** out, dc_context_t* ctx, const char* kind, unsigned int vid,
                                  unsigned int pid, int transport, dc_transport_t value) {
    if (!out || !ctx || ctx->magic != MAGIC_CONTEXT) return DC_STATUS_INVALIDARGS;
    if (!built_with(fresh_scenario(), transport)) return DC_STATUS_UNSUPPORTED;
    char name[32];
    /* The stream name, for example "usbhid:1234:00ab", is what device_open traces and logs. */
    snprintf(name, sizeof name, "%s:%04x:%04x", kind, vid, pid);
    dc_status_t rc = new_stream(out, ctx, name, value);
    if (rc == DC_STATUS_SUCCESS) trace("%s_open %04x:%04x", kind, vid, pid);
    return rc;
}

EXPORT dc_status_t dc_usbhid_open(dc_iostream_t** out, dc_context_t* ctx, dc_usbhid_device_t* dev) {
    if (!dev) return DC_STATUS_INVALIDARGS;
    return open_usb_stream(out, ctx, "usbhid", dev->vid, dev->pid, TR_USBHID, DC_TRANSPORT_USBHID);
}

EXPORT dc_status_t dc_usb_open(dc_iostream_t** out, dc_context_t* ctx, dc_usb_device_t* dev) {
    if (!dev) return DC_STATUS_INVALIDARGS;
    return open_usb_stream(out, ctx, "usb", dev->vid, dev->pid, TR_USB, DC_TRANSPORT_USB);
}

/* Bluetooth addresses as the real library keeps them: 48 bits, the first octet highest. */
EXPORT unsigned long long dc_bluetooth_str2addr(const char* text) {
    unsigned long long address = 0;
    if (!text) return 0;
    for (const char* p = text; *p; ++p) {
        /* Colons are skipped, so any grouping works: "00:11:22:33:44:55" gives 0x001122334455. Any
           other character that is not a hex digit makes the result 0. */
        if (*p == ':') continue;
        const char c = *p;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return 0;
        address = (address << 4) | (unsigned long long)digit;
    }
    return address;
}

EXPORT dc_status_t dc_bluetooth_open(dc_iostream_t** out, dc_context_t* ctx, unsigned long long address,
                                     unsigned int port) {
    if (!out || !ctx || ctx->magic != MAGIC_CONTEXT) return DC_STATUS_INVALIDARGS;
    if (!built_with(fresh_scenario(), TR_BLUETOOTH)) return DC_STATUS_UNSUPPORTED;
    char name[40];
    /* The name shows the address as 12 upper-case hex digits followed by the port, for example
       "bt:001122334455:1". */
    snprintf(name, sizeof name, "bt:%012llX:%u", address, port);
    dc_status_t rc = new_stream(out, ctx, name, DC_TRANSPORT_BLUETOOTH);
    if (rc == DC_STATUS_SUCCESS) trace("bluetooth_open %012llX %u", address, port);
    return rc;
}

EXPORT dc_status_t dc_custom_open(dc_iostream_t** out, dc_context_t* ctx, dc_transport_t transport,
                                  const dc_custom_cbs_t* callbacks, void* userdata) {
    if (!out || !callbacks) return DC_STATUS_INVALIDARGS;
    dc_status_t rc = new_stream(out, ctx, "custom", transport);
    if (rc != DC_STATUS_SUCCESS) return rc;
    (*out)->custom = 1;
    (*out)->callbacks = *callbacks;
    (*out)->userdata = userdata;
    trace("custom_open");
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_iostream_close(dc_iostream_t* s) {
    if (!s) return DC_STATUS_SUCCESS;
    if (!STREAM_OK(s)) return DC_STATUS_INVALIDARGS;
    /* Closing a stream whose device is still open is allowed but traced, so tests can check the
       order of closing. */
    if (s->device) trace("stream_close_while_device_open");
    trace("stream_close");
    dc_status_t rc = DC_STATUS_SUCCESS;
    /* The custom close callback runs first; an override replaces its status but the stream is
       freed anyway. */
    if (s->custom && s->callbacks.close) rc = s->callbacks.close(s->userdata);
    int status;
    if (overridden(s->sc, "dc_iostream_close", &status)) rc = (dc_status_t)status;
    s->magic = 0;
    free(s->name);
    free(s);
    return rc;
}

EXPORT dc_transport_t dc_iostream_get_transport(dc_iostream_t* s) {
    return STREAM_OK(s) ? s->transport : DC_TRANSPORT_NONE;
}

/* Operations a stream lacks succeed and do nothing, as in the library. */
#define CUSTOM_CALL(s, member, ...)                                                                 \
    do {                                                                                            \
        if (!STREAM_OK(s)) return DC_STATUS_INVALIDARGS;                                            \
        if (s->custom && s->callbacks.member) return s->callbacks.member(s->userdata, __VA_ARGS__); \
        return DC_STATUS_SUCCESS;                                                                   \
    } while (0)

/* Each operation below answers INVALIDARGS for a non-stream, the callback's status on a custom
   stream that has the callback, and SUCCESS otherwise. */
EXPORT dc_status_t dc_iostream_set_timeout(dc_iostream_t* s, int timeout) {
    CUSTOM_CALL(s, set_timeout, timeout);
}
EXPORT dc_status_t dc_iostream_set_break(dc_iostream_t* s, unsigned int v) {
    CUSTOM_CALL(s, set_break, v);
}
EXPORT dc_status_t dc_iostream_set_dtr(dc_iostream_t* s, unsigned int v) {
    CUSTOM_CALL(s, set_dtr, v);
}
EXPORT dc_status_t dc_iostream_set_rts(dc_iostream_t* s, unsigned int v) {
    CUSTOM_CALL(s, set_rts, v);
}
EXPORT dc_status_t dc_iostream_poll(dc_iostream_t* s, int timeout) {
    CUSTOM_CALL(s, poll, timeout);
}
EXPORT dc_status_t dc_iostream_purge(dc_iostream_t* s, dc_direction_t d) {
    CUSTOM_CALL(s, purge, d);
}
EXPORT dc_status_t dc_iostream_sleep(dc_iostream_t* s, unsigned int ms) {
    CUSTOM_CALL(s, sleep, ms);
}
EXPORT dc_status_t dc_iostream_ioctl(dc_iostream_t* s, unsigned int request, void* data, size_t size) {
    CUSTOM_CALL(s, ioctl, request, data, size);
}
EXPORT dc_status_t dc_iostream_configure(dc_iostream_t* s, unsigned int baudrate, unsigned int databits,
                                         dc_parity_t parity, dc_stopbits_t stopbits, dc_flowcontrol_t flow) {
    CUSTOM_CALL(s, configure, baudrate, databits, parity, stopbits, flow);
}

/* Written out because flush passes nothing besides userdata, and the macro needs at least one
   argument for __VA_ARGS__. */
EXPORT dc_status_t dc_iostream_flush(dc_iostream_t* s) {
    if (!STREAM_OK(s)) return DC_STATUS_INVALIDARGS;
    if (s->custom && s->callbacks.flush) return s->callbacks.flush(s->userdata);
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_iostream_get_lines(dc_iostream_t* s, unsigned int* lines) {
    /* Out values are zeroed first, so a stream without the callback reports 0. */
    if (lines) *lines = 0;
    CUSTOM_CALL(s, get_lines, lines);
}

EXPORT dc_status_t dc_iostream_get_available(dc_iostream_t* s, size_t* count) {
    if (count) *count = 0;
    CUSTOM_CALL(s, get_available, count);
}

EXPORT dc_status_t dc_iostream_read(dc_iostream_t* s, void* data, size_t size, size_t* actual) {
    size_t ignored = 0;
    /* actual may be NULL, in which case a local takes its place so a callback always gets a valid
       pointer; it stays 0 unless the callback sets it. */
    if (!actual) actual = &ignored;
    *actual = 0;
    CUSTOM_CALL(s, read, data, size, actual);
}

EXPORT dc_status_t dc_iostream_write(dc_iostream_t* s, const void* data, size_t size, size_t* actual) {
    size_t ignored = 0;
    if (!actual) actual = &ignored;
    *actual = 0;
    CUSTOM_CALL(s, write, data, size, actual);
}

EXPORT dc_status_t dc_serial_iterator_new(dc_iterator_t** out, dc_context_t* ctx, dc_descriptor_t* d) {
    (void)ctx;
    (void)d;
    /* Lists nothing: the kind IT_EMPTY makes the first dc_iterator_next answer DONE, unless an
       override for that call answers otherwise. */
    return new_iterator(out, IT_EMPTY, current_scenario());
}

/* No serial device is ever handed out, so these functions never receive one. */
EXPORT const char* dc_serial_device_get_name(dc_serial_device_t* device) {
    (void)device;
    return NULL;
}

EXPORT void dc_serial_device_free(dc_serial_device_t* device) {
    (void)device;
}

/* The stand-in has no IrDA and finds no Bluetooth device: nothing to list, nothing to open. */
EXPORT dc_status_t dc_irda_iterator_new(dc_iterator_t** out, dc_context_t* ctx, dc_descriptor_t* d) {
    return dc_serial_iterator_new(out, ctx, d);
}
EXPORT dc_status_t dc_bluetooth_iterator_new(dc_iterator_t** out, dc_context_t* ctx, dc_descriptor_t* d) {
    return dc_serial_iterator_new(out, ctx, d);
}
EXPORT dc_status_t dc_irda_open(dc_iostream_t** out, dc_context_t* ctx, unsigned int address,
                                unsigned int lsap) {
    (void)out;
    (void)ctx;
    (void)address;
    (void)lsap;
    /* IrDA streams cannot be opened at all. */
    return DC_STATUS_UNSUPPORTED;
}
#endif

#if STANDIN_PARSER_V9
typedef unsigned char dc_ble_uuid_t[16];

EXPORT char* dc_ble_uuid2str(const dc_ble_uuid_t uuid, char* str, size_t size) {
    /* Writes 32 upper-case hex digits with dashes before bytes 4, 6, 8 and 10: 36 characters plus
       the NUL, hence the minimum size of 37. */
    if (!uuid || !str || size < 37) return NULL;
    char* p = str;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        p += sprintf(p, "%02X", uuid[i]);
    }
    return str;
}

EXPORT int dc_ble_str2uuid(const char* str, dc_ble_uuid_t uuid) {
    if (!str || !uuid) return 0;
    int n = 0;
    /* Dashes anywhere are skipped. Reading stops after 16 bytes, so extra text is ignored, and
       fewer than 16 bytes give 0. */
    for (const char* p = str; *p && n < 16;) {
        if (*p == '-') {
            ++p;
            continue;
        }
        unsigned int v;
        if (sscanf(p, "%2x", &v) != 1) return 0;
        uuid[n++] = (unsigned char)v;
        p += 2;
    }
    return n == 16;
}
#endif

/* ------------------------------------------------------------------ device */

struct dc_device_t {
    /* events is the mask from dc_device_set_events. fingerprint holds up to 64 bytes, compared
       whole against each dive's fingerprint. delivering lets a parser made inside the dive
       callback find the dive being delivered first. */
    unsigned int magic;
    dc_context_t* ctx;
    scenario_t* sc; /* the scenario current when the device opened */
    dc_descriptor_t* descriptor;
#if STANDIN_IOSTREAM
    dc_iostream_t* stream;
#endif
    unsigned int events;
    dc_event_callback_t event_cb;
    void* event_userdata;
    dc_cancel_callback_t cancel_cb;
    void* cancel_userdata;
    unsigned char fingerprint[64];
    unsigned int fsize;
    const dive_t* delivering; /* the dive inside the dive callback */
};

#define DEVICE_OK(d) ((d) && (d)->magic == MAGIC_DEVICE)

/* Shared by both forms of dc_device_open; its override is named dc_device_open. The descriptor is
   kept by pointer. After opening it logs an info line and then the scenario's log lines at their
   own levels, each filtered by the context's level. */
static dc_status_t device_new(dc_device_t** out, dc_context_t* ctx, dc_descriptor_t* descriptor,
                              const char* what) {
    scenario_t* sc = fresh_scenario();
    int status;
    if (overridden(sc, "dc_device_open", &status)) return (dc_status_t)status;
    dc_device_t* dev = calloc(1, sizeof *dev);
    if (!dev) return DC_STATUS_NOMEMORY;
    dev->magic = MAGIC_DEVICE;
    dev->ctx = ctx;
    dev->sc = sc;
    dev->descriptor = descriptor;
    trace("device_open %s %s", descriptor->product, what);
    library_log(ctx, DC_LOGLEVEL_INFO, __LINE__, __func__, "Opened %s %s on %s", descriptor->vendor,
                descriptor->product, what);
    for (size_t i = 0; i < sc->nlogs; ++i)
        library_log(ctx, sc->logs[i].level, __LINE__, __func__, "%s", sc->logs[i].text);
    *out = dev;
    return DC_STATUS_SUCCESS;
}

#if STANDIN_IOSTREAM
/* ---- a Bluetooth LE computer, over the application's stream */

#define IOCTL_BLE_GET_NAME 0x40006200u
/* The handshake sends these request codes through dc_iostream_ioctl, so the application's ioctl
   callback must recognise them. */
#define IOCTL_BLE_GET_PINCODE 0x40006201u
#define IOCTL_BLE_GET_ACCESSCODE 0x40006202u
#define IOCTL_BLE_SET_ACCESSCODE 0x80006202u

static int is_ble(const dc_iostream_t* s) {
    /* Both conditions are needed: a custom stream with another transport only forwards operations. */
    return s->custom && s->transport == DC_TRANSPORT_BLE;
}

/* As the real backends do at open: the timeout, the name, the access code. */
static dc_status_t ble_handshake(dc_device_t* dev) {
    dc_iostream_t* s = dev->stream;
    scenario_t* sc = dev->sc;
    /* The timeout is set first; if the callback fails, the open fails. */
    dc_status_t rc = dc_iostream_set_timeout(s, sc->ble_timeout);
    if (rc != DC_STATUS_SUCCESS) return rc;
    char name[32] = {0};
    rc = dc_iostream_ioctl(s, IOCTL_BLE_GET_NAME, name, sizeof name);
    trace("ble_name %s", rc == DC_STATUS_SUCCESS ? name : "(unsupported)");
    /* With a ble_name in the scenario, the name must be readable and equal to it exactly; without
       one, any name or none at all passes. */
    if (sc->ble_name[0] && (rc != DC_STATUS_SUCCESS || strcmp(name, sc->ble_name))) return DC_STATUS_IO;
    /* Without an access code in the scenario there is no pairing. */
    if (!sc->has_ble_code) return DC_STATUS_SUCCESS;
    unsigned char code[16] = {0};
    static const unsigned char none[16] = {0};
    rc = dc_iostream_ioctl(s, IOCTL_BLE_GET_ACCESSCODE, code, sizeof code);
    /* When the application returns a stored code, that code alone decides the open; otherwise the
       PIN is asked for. */
    if (rc == DC_STATUS_SUCCESS && memcmp(code, none, 16)) {
        /* A stored code that is not the computer's: 0.9 ends in a protocol error. */
        trace("ble_access %s", memcmp(code, sc->ble_code, 16) ? "refused" : "accepted");
        return memcmp(code, sc->ble_code, 16) ? DC_STATUS_PROTOCOL : DC_STATUS_SUCCESS;
    }
    /* UNSUPPORTED from GET_ACCESSCODE falls through to asking for the PIN; any other error ends
       the open. */
    if (rc != DC_STATUS_SUCCESS && rc != DC_STATUS_UNSUPPORTED) return rc;
    /* Room for 6 PIN characters and a NUL; the callback fills it, and it is compared with the
       scenario's PIN. */
    char pin[7] = {0};
    rc = dc_iostream_ioctl(s, IOCTL_BLE_GET_PINCODE, pin, sizeof pin);
    if (rc != DC_STATUS_SUCCESS) return rc;
    if (strcmp(pin, sc->ble_pin)) {
        trace("ble_pin refused");
        return DC_STATUS_NOACCESS;
    }
    trace("ble_pin accepted");
    /* After a correct PIN the computer's code is handed to the application to store; an
       application that cannot store it still gets the device open. */
    rc = dc_iostream_ioctl(s, IOCTL_BLE_SET_ACCESSCODE, sc->ble_code, 16);
    return rc == DC_STATUS_UNSUPPORTED ? DC_STATUS_SUCCESS : rc;
}

/* Writes one request of three bytes. */
static dc_status_t ble_request(dc_iostream_t* s, unsigned char command, size_t index) {
    /* The index is sent big-endian in two bytes, so only its low 16 bits travel: 258 is sent as 01
       02. A short write counts as an I/O error. */
    const unsigned char request[3] = {command, (unsigned char)(index >> 8), (unsigned char)index};
    size_t actual = 0;
    dc_status_t rc = dc_iostream_write(s, request, sizeof request, &actual);
    if (rc != DC_STATUS_SUCCESS) return rc;
    return actual == sizeof request ? DC_STATUS_SUCCESS : DC_STATUS_IO;
}

/* Reads notifications until `got` (of `capacity` bytes) holds [hi, lo] and the
 * `unit` * (hi lo) bytes that follow; *size is what came. */
static dc_status_t ble_answer(dc_iostream_t* s, unsigned char* got, size_t capacity, size_t unit,
                              size_t* size) {
    /* want starts at the 2-byte header and is recomputed once the header has arrived; with unit 2
       and the header 00 03, want becomes 8. */
    size_t have = 0, want = 2;
    while (have < want) {
        unsigned char packet[256];
        size_t actual = 0;
        dc_status_t rc = dc_iostream_read(s, packet, sizeof packet, &actual);
        if (rc == DC_STATUS_SUCCESS && actual == 0) rc = DC_STATUS_IO; /* never success with nothing */
        if (rc != DC_STATUS_SUCCESS) {
            trace("ble_read_failed %d", (int)rc);
            return rc;
        }
        /* A packet that would overflow the buffer is a protocol error, so capacity must be the
           exact size the caller expects. */
        if (have + actual > capacity) {
            trace("ble_too_long");
            return DC_STATUS_PROTOCOL;
        }
        memcpy(got + have, packet, actual);
        have += actual;
        if (have >= 2) want = 2 + unit * (((size_t)got[0] << 8) | got[1]);
    }
    *size = have;
    /* An answer longer than announced ends the loop with have greater than want, which is reported
       as a protocol error. */
    return have == want ? DC_STATUS_SUCCESS : DC_STATUS_PROTOCOL;
}

/* Reads the dive list and checks it; *total: the bytes of all dives. */
static dc_status_t ble_list(dc_device_t* dev, unsigned int* total) {
    scenario_t* sc = dev->sc;
    dc_status_t rc = ble_request(dev->stream, 0x4C, 0);
    if (rc != DC_STATUS_SUCCESS) return rc;
    /* The expected answer size is two count bytes plus two per dive. The count is not compared by
       itself: a different count changes the announced size, which then differs from capacity. */
    const size_t capacity = 2 + 2 * sc->ndives;
    unsigned char* got = malloc(capacity);
    if (!got) return DC_STATUS_NOMEMORY;
    size_t size = 0;
    rc = ble_answer(dev->stream, got, capacity, 2, &size);
    int same = rc == DC_STATUS_SUCCESS && size == capacity;
    *total = 0;
    for (size_t i = 0; same && i < sc->ndives; ++i) {
        /* Each entry must equal the dive's size, big-endian; total sums the sizes used for
           progress reports. */
        same = (((size_t)got[2 + 2 * i] << 8) | got[3 + 2 * i]) == sc->dives[i].size;
        *total += sc->dives[i].size;
    }
    free(got);
    if (rc != DC_STATUS_SUCCESS) return rc;
    trace("ble_list %s", same ? "checked" : "differs");
    return same ? DC_STATUS_SUCCESS : DC_STATUS_PROTOCOL;
}

static void ble_progress(dc_device_t* dev, unsigned int current, unsigned int maximum) {
    /* Progress goes only to a registered callback that asked for progress events, and never with a
       maximum of 0, as happens with no dives. */
    if (!dev->event_cb || !(dev->events & DC_EVENT_PROGRESS) || !maximum) return;
    const dc_event_progress_t progress = {current, maximum};
    dev->event_cb(dev, DC_EVENT_PROGRESS, &progress, dev->event_userdata);
}

/* Asks the computer for dive `index` and checks that the bytes are the dive's. */
static dc_status_t ble_fetch(dc_device_t* dev, size_t index, const dive_t* d) {
    dc_status_t rc = ble_request(dev->stream, 0x44, index);
    if (rc != DC_STATUS_SUCCESS) return rc;
    /* Room for the 2-byte length header and exactly the dive's bytes. */
    unsigned char* got = malloc(d->size + 2);
    if (!got) return DC_STATUS_NOMEMORY;
    size_t size = 0;
    rc = ble_answer(dev->stream, got, d->size + 2, 1, &size);
    /* Both the size and the bytes must match the scenario's dive. */
    const int same = rc == DC_STATUS_SUCCESS && size == d->size + 2 && !memcmp(got + 2, d->data, d->size);
    free(got);
    if (rc != DC_STATUS_SUCCESS) return rc;
    trace("ble_dive %zu %s", index, same ? "checked" : "differs");
    return same ? DC_STATUS_SUCCESS : DC_STATUS_PROTOCOL;
}

/* The computer's side for tests that carry the packets: the answer to one
 * request: the dive list for a list request, [length hi, length lo, dive bytes] for a
 * dive request, else nothing.
 * Returns the answer's size (0 when there is none or it does not fit). */
EXPORT size_t standin_ble_reply(const unsigned char* request, size_t size, unsigned char* reply, size_t capacity) {
    /* Example: the request 44 00 01 for a dive of 6 bytes gives 8 bytes, 00 06 followed by the
       dive. */
    scenario_t* sc = current_scenario();
    if (size == 3 && request[0] == 0x4C) {
        /* The answer is also 0 when the list would not fit in capacity or the count exceeds 16
           bits. */
        if (2 + 2 * sc->ndives > capacity || sc->ndives > 0xFFFF) return 0;
        reply[0] = (unsigned char)(sc->ndives >> 8);
        reply[1] = (unsigned char)sc->ndives;
        for (size_t i = 0; i < sc->ndives; ++i) {
            /* One dive too large for its two length bytes makes the whole list unanswerable. */
            if (sc->dives[i].size > 0xFFFF) return 0;
            reply[2 + 2 * i] = (unsigned char)(sc->dives[i].size >> 8);
            reply[3 + 2 * i] = (unsigned char)sc->dives[i].size;
        }
        return 2 + 2 * sc->ndives;
    }
    if (size != 3 || request[0] != 0x44) return 0;
    const size_t index = ((size_t)request[1] << 8) | request[2];
    if (index >= sc->ndives) return 0;
    const dive_t* d = &sc->dives[index];
    if (d->size + 2 > capacity || d->size > 0xFFFF) return 0;
    reply[0] = (unsigned char)(d->size >> 8);
    reply[1] = (unsigned char)d->size;
    memcpy(reply + 2, d->data, d->size);
    return d->size + 2;
}
#endif

#if STANDIN_IOSTREAM
EXPORT dc_status_t dc_device_open(dc_device_t** out, dc_context_t* ctx, dc_descriptor_t* descriptor,
                                  dc_iostream_t* stream) {
    /* A stream carries at most one device at a time, so a second open on it answers INVALIDARGS
       until the first device closes. */
    if (!out || !ctx || ctx->magic != MAGIC_CONTEXT || !descriptor || !STREAM_OK(stream) || stream->device)
        return DC_STATUS_INVALIDARGS;
    dc_status_t rc = device_new(out, ctx, descriptor, stream->name);
    if (rc == DC_STATUS_SUCCESS) {
        (*out)->stream = stream;
        stream->device = *out;
        /* The handshake runs after the device exists. On failure the device is freed, *out is
           cleared and the stream can carry a device again. */
        if (is_ble(stream)) {
            rc = ble_handshake(*out);
            if (rc != DC_STATUS_SUCCESS) {
                stream->device = NULL;
                (*out)->magic = 0;
                free(*out);
                *out = NULL;
            }
        }
    }
    return rc;
}
#else
EXPORT dc_status_t dc_device_open(dc_device_t** out, dc_context_t* ctx, dc_descriptor_t* descriptor,
                                  const char* name) {
    /* Before streams the device is opened by name; a null name shows as "(null)". */
    if (!out || !ctx || ctx->magic != MAGIC_CONTEXT || !descriptor) return DC_STATUS_INVALIDARGS;
    return device_new(out, ctx, descriptor, name ? name : "(null)");
}
#endif

EXPORT dc_status_t dc_device_close(dc_device_t* dev) {
    if (!dev) return DC_STATUS_SUCCESS;
    if (!DEVICE_OK(dev)) return DC_STATUS_INVALIDARGS;
    trace("device_close");
#if STANDIN_IOSTREAM
    /* Detaches from the stream first, so the stream can carry another device. */
    if (dev->stream) dev->stream->device = NULL;
#endif
    int status;
    /* An override changes only the returned status; the device is freed either way. */
    dc_status_t rc =
        overridden(dev->sc, "dc_device_close", &status) ? (dc_status_t)status : DC_STATUS_SUCCESS;
    dev->magic = 0;
    free(dev);
    return rc;
}

EXPORT dc_family_t dc_device_get_type(dc_device_t* dev) {
    return DEVICE_OK(dev) ? (dc_family_t)dev->descriptor->family : DC_FAMILY_NULL;
}

/* The callback is polled before a dump, before each dive, and repeatedly during wait_cancel;
   passing NULL turns polling off. */
EXPORT dc_status_t dc_device_set_cancel(dc_device_t* dev, dc_cancel_callback_t callback, void* userdata) {
    if (!DEVICE_OK(dev)) return DC_STATUS_INVALIDARGS;
    int status;
    if (overridden(dev->sc, "dc_device_set_cancel", &status)) return (dc_status_t)status;
    dev->cancel_cb = callback;
    dev->cancel_userdata = userdata;
    trace("set_cancel");
    return DC_STATUS_SUCCESS;
}

/* events is a DC_EVENT_* mask: play_event emits only the kinds it contains, except raw events. */
EXPORT dc_status_t dc_device_set_events(dc_device_t* dev, unsigned int events, dc_event_callback_t callback,
                                        void* userdata) {
    if (!DEVICE_OK(dev)) return DC_STATUS_INVALIDARGS;
    int status;
    if (overridden(dev->sc, "dc_device_set_events", &status)) return (dc_status_t)status;
    dev->events = events;
    dev->event_cb = callback;
    dev->event_userdata = userdata;
    trace("set_events %u", events);
    return DC_STATUS_SUCCESS;
}

/* Like the library: dc_device_foreach stops before the dive that carries it. */
EXPORT dc_status_t dc_device_set_fingerprint(dc_device_t* dev, const unsigned char* data, unsigned int size) {
    /* Accepts up to 64 bytes; size 0 clears the fingerprint, so foreach delivers every dive. */
    if (!DEVICE_OK(dev) || size > sizeof dev->fingerprint || (size && !data)) return DC_STATUS_INVALIDARGS;
    int status;
    if (overridden(dev->sc, "dc_device_set_fingerprint", &status)) return (dc_status_t)status;
    char hex[2 * sizeof dev->fingerprint + 1] = "";
    /* The trace shows two upper-case hex digits per byte, or "-" when the fingerprint is cleared. */
    for (unsigned int i = 0; i < size; ++i) snprintf(hex + 2 * i, 3, "%02X", data[i]);
    trace("set_fingerprint %s", size ? hex : "-");
    if (size) memcpy(dev->fingerprint, data, size);
    dev->fsize = size;
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_device_read(dc_device_t* dev, unsigned int address, unsigned char* data,
                                  unsigned int size) {
    (void)address;
    (void)data;
    (void)size;
    /* Memory access is not offered: a valid device gets UNSUPPORTED. */
    return DEVICE_OK(dev) ? DC_STATUS_UNSUPPORTED : DC_STATUS_INVALIDARGS;
}

EXPORT dc_status_t dc_device_write(dc_device_t* dev, unsigned int address, const unsigned char* data,
                                   unsigned int size) {
    (void)address;
    (void)data;
    (void)size;
    return DEVICE_OK(dev) ? DC_STATUS_UNSUPPORTED : DC_STATUS_INVALIDARGS;
}

EXPORT dc_status_t dc_device_timesync(dc_device_t* dev, const dc_datetime_t* datetime) {
    (void)datetime;
    /* Setting the clock is not offered either. */
    return DEVICE_OK(dev) ? DC_STATUS_UNSUPPORTED : DC_STATUS_INVALIDARGS;
}

static int cancelled(dc_device_t* dev) {
    /* Without a cancel callback there is never a cancellation. */
    return dev->cancel_cb && dev->cancel_cb(dev->cancel_userdata);
}

static void play_event(dc_device_t* dev, const action_t* a) {
    /* EV_* indexes this table, so both lists must keep the same order; EV_RAW, the last, is
       handled before the table is used. */
    static const unsigned int types[] = {DC_EVENT_WAITING, DC_EVENT_PROGRESS, DC_EVENT_DEVINFO,
                                         DC_EVENT_CLOCK, DC_EVENT_VENDOR};
    if (!dev->event_cb) return;
    if (a->event == EV_RAW) { /* a kind the caller never asked for */
        /* Raw events ignore the mask and carry no payload. */
        dev->event_cb(dev, (dc_event_type_t)a->a, NULL, dev->event_userdata);
        return;
    }
    unsigned int type = types[a->event];
    if (!(dev->events & type)) return;
    /* Every payload is filled for every kind and only the matching one is passed; waiting passes
       NULL. */
    dc_event_progress_t progress = {a->a, a->b};
    dc_event_devinfo_t devinfo = {a->a, a->b, a->c};
    dc_event_clock_t clock = {a->a, a->t};
    dc_event_vendor_t vendor = {a->bytes, a->nbytes};
    const void* data = NULL;
    switch (a->event) {
        case EV_PROGRESS:
            data = &progress;
            break;
        case EV_DEVINFO:
            data = &devinfo;
            break;
        case EV_CLOCK:
            data = &clock;
            break;
        case EV_VENDOR:
            data = &vendor;
            break;
        default:
            break;
    }
    dev->event_cb(dev, (dc_event_type_t)type, data, dev->event_userdata);
}

/* Waits up to ten seconds for the caller to ask for cancellation. */
static dc_status_t wait_for_cancel(dc_device_t* dev) {
    /* 10000 polls 1 ms apart; if the caller never cancels, the call ends with TIMEOUT. */
    for (int i = 0; i < 10000; ++i) {
        if (cancelled(dev)) return DC_STATUS_CANCELLED;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    return DC_STATUS_TIMEOUT;
}

/* Plays the events and cancellation waits in file order but no dives and no fail actions, then
   returns the memory statement's bytes. The buffer is emptied first, so a cancelled dump leaves it
   empty. */
EXPORT dc_status_t dc_device_dump(dc_device_t* dev, dc_buffer_t* buffer) {
    if (!DEVICE_OK(dev) || !buffer) return DC_STATUS_INVALIDARGS;
    scenario_t* sc = dev->sc;
    int status;
    if (overridden(sc, "dc_device_dump", &status)) return (dc_status_t)status;
    trace("dump");
    dc_buffer_clear(buffer);
    /* Cancellation is polled once before playing anything. */
    if (cancelled(dev)) return DC_STATUS_CANCELLED;
    for (size_t i = 0; i < sc->nactions; ++i) {
        const action_t* a = &sc->actions[i];
        if (a->kind == ACT_EVENT) play_event(dev, a);
        if (a->kind == ACT_WAIT_CANCEL) {
            dc_status_t rc = wait_for_cancel(dev);
            if (rc != DC_STATUS_SUCCESS) return rc;
        }
    }
    if (!dc_buffer_append(buffer, sc->memory, sc->nmemory)) return DC_STATUS_NOMEMORY;
    return DC_STATUS_SUCCESS;
}

static unsigned char* copy_bytes(const unsigned char* bytes, unsigned int size) {
    /* Always returns a fresh allocation, one byte when size is 0, so the caller gets a non-NULL
       pointer it must free. */
    unsigned char* copy = malloc(size ? size : 1);
    if (!copy) abort();
    if (size) memcpy(copy, bytes, size);
    return copy;
}

/* Plays every action in file order: events go to the event callback, fail returns its status at
   once, and wait_cancel blocks until cancelled. Each dive is checked for cancellation and the
   fingerprint before delivery. On a BLE stream the dive list is fetched first and each dive is
   fetched over the stream before its callback. The end request is sent after a normal finish or a
   stop, but not when an error returns early. */
EXPORT dc_status_t dc_device_foreach(dc_device_t* dev, dc_dive_callback_t callback, void* userdata) {
    if (!DEVICE_OK(dev)) return DC_STATUS_INVALIDARGS;
    scenario_t* sc = dev->sc;
    int status;
    if (overridden(sc, "dc_device_foreach", &status)) return (dc_status_t)status;
    trace("foreach");
#if STANDIN_IOSTREAM
    const int ble = dev->stream && is_ble(dev->stream);
    unsigned int total = 0, done = 0;
    if (ble) {
        dc_status_t rc = ble_list(dev, &total);
        if (rc != DC_STATUS_SUCCESS) return rc;
        ble_progress(dev, 0, total);
    }
#endif
    for (size_t i = 0; i < sc->nactions; ++i) {
        const action_t* a = &sc->actions[i];
        if (a->kind == ACT_EVENT) {
            play_event(dev, a);
        } else if (a->kind == ACT_FAIL) {
            return (dc_status_t)a->status;
        } else if (a->kind == ACT_WAIT_CANCEL) {
            dc_status_t rc = wait_for_cancel(dev);
            if (rc != DC_STATUS_SUCCESS) return rc;
        } else if (a->kind == ACT_DIVE) {
            if (cancelled(dev)) {
                trace("cancelled");
                return DC_STATUS_CANCELLED;
            }
            const dive_t* d = &sc->dives[a->dive];
            /* The fingerprint must match in length and bytes, so a dive without one never matches
               a set fingerprint. A match ends the enumeration with SUCCESS before that dive. */
            if (dev->fsize && dev->fsize == d->fsize && !memcmp(dev->fingerprint, d->fp, d->fsize)) {
                trace("fingerprint_stop");
                break;
            }
#if STANDIN_IOSTREAM
            if (ble) {
                dc_status_t rc = ble_fetch(dev, a->dive, d);
                if (rc != DC_STATUS_SUCCESS) return rc;
                done += d->size;
                ble_progress(dev, done, total);
            }
#endif
            /* Without a callback the dives are still checked, fetched and counted; only delivery
               is skipped. */
            if (!callback) continue;
            /* The bytes are valid during the callback only. */
            unsigned char* data = copy_bytes(d->data, d->size);
            unsigned char* fp = d->fsize ? copy_bytes(d->fp, d->fsize) : NULL;
            /* Lets a parser made in the callback find this dive first, even when another dive has
               the same bytes. */
            dev->delivering = d;
            int more = callback(data, d->size, fp, d->fsize, userdata);
            dev->delivering = NULL;
            free(data);
            free(fp);
            /* A zero return from the callback ends the enumeration with SUCCESS. */
            if (!more) {
                trace("stopped");
                break;
            }
        }
    }
#if STANDIN_IOSTREAM
    if (ble) {
        dc_status_t rc = ble_request(dev->stream, 0x45, 0);
        trace("ble_end %d", (int)rc);
        if (rc != DC_STATUS_SUCCESS) return rc;
    }
#endif
    return DC_STATUS_SUCCESS;
}

/* ------------------------------------------------------------------ parser */

struct dc_parser_t {
    /* dive is the scenario dive whose bytes the parser was given, NULL until then. device, when
       set, supplies the dive being delivered as a hint. family comes from the device's descriptor
       or the given one. */
    unsigned int magic;
    scenario_t* sc;
    dc_device_t* device;
    dc_family_t family;
    const dive_t* dive;
    unsigned char* copy; /* 0.9 keeps its own copy of the bytes */
};

#define PARSER_OK(p) ((p) && (p)->magic == MAGIC_PARSER)

/* Finds the scenario dive with exactly these bytes, trying the hint first. When several dives have
   equal bytes, the hint wins, and otherwise the first one. Bytes not in the scenario give NULL,
   which the callers report as DATAFORMAT. The unused attribute covers builds in which nothing
   calls it. */
__attribute__((unused)) static const dive_t* find_dive(scenario_t* sc, const dive_t* hint,
                                                       const unsigned char* data, size_t size) {
    /* Null data with size 0 is accepted and matches an empty dive. */
    if (!data && size) return NULL;
    if (hint && hint->size == size && (!size || !memcmp(hint->data, data, size))) return hint;
    for (size_t i = 0; i < sc->ndives; ++i) {
        const dive_t* d = &sc->dives[i];
        if (d->size == size && (!size || !memcmp(d->data, data, size))) return d;
    }
    return NULL;
}

static dc_status_t parser_new(dc_parser_t** out, scenario_t* sc, dc_device_t* dev, dc_family_t family) {
    int status;
    /* The override is named dc_parser_new for both constructors. */
    if (overridden(sc, "dc_parser_new", &status)) return (dc_status_t)status;
    dc_parser_t* p = calloc(1, sizeof *p);
    if (!p) return DC_STATUS_NOMEMORY;
    p->magic = MAGIC_PARSER;
    p->sc = sc;
    p->device = dev;
    p->family = family;
    trace("parser_new");
    *out = p;
    return DC_STATUS_SUCCESS;
}

static void parser_free(dc_parser_t* p) {
    p->magic = 0;
    free(p->copy);
    free(p);
}

#if STANDIN_PARSER_V9
/* In 0.9 the bytes arrive at creation. They are copied, so the caller's buffer may go away, while
   the dive found remains the scenario's. */
static dc_status_t parser_take(dc_parser_t* p, const unsigned char* data, size_t size) {
    p->dive = find_dive(p->sc, p->device ? p->device->delivering : NULL, data, size);
    if (!p->dive) return DC_STATUS_DATAFORMAT;
    p->copy = copy_bytes(data, (unsigned int)size);
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_parser_new(dc_parser_t** out, dc_device_t* dev, const unsigned char* data,
                                 size_t size) {
    if (!out || !DEVICE_OK(dev)) return DC_STATUS_INVALIDARGS;
    dc_status_t rc = parser_new(out, dev->sc, dev, (dc_family_t)dev->descriptor->family);
    if (rc != DC_STATUS_SUCCESS) return rc;
    rc = parser_take(*out, data, size);
    /* On failure the partly made parser is freed and traced as destroyed, and *out is NULL. */
    if (rc != DC_STATUS_SUCCESS) {
        trace("parser_destroy");
        parser_free(*out);
        *out = NULL;
    }
    return rc;
}

EXPORT dc_status_t dc_parser_new2(dc_parser_t** out, dc_context_t* ctx, dc_descriptor_t* descriptor,
                                  const unsigned char* data, size_t size) {
    if (!out || !ctx || ctx->magic != MAGIC_CONTEXT || !descriptor) return DC_STATUS_INVALIDARGS;
    /* Without a device there is no delivering hint; the context's scenario is searched. */
    dc_status_t rc = parser_new(out, ctx->sc, NULL, (dc_family_t)descriptor->family);
    if (rc != DC_STATUS_SUCCESS) return rc;
    rc = parser_take(*out, data, size);
    if (rc != DC_STATUS_SUCCESS) {
        trace("parser_destroy");
        parser_free(*out);
        *out = NULL;
    }
    return rc;
}
#else
/* Before 0.9 the parser starts without data; dc_parser_set_data attaches it. */
EXPORT dc_status_t dc_parser_new(dc_parser_t** out, dc_device_t* dev) {
    if (!out || !DEVICE_OK(dev)) return DC_STATUS_INVALIDARGS;
    return parser_new(out, dev->sc, dev, (dc_family_t)dev->descriptor->family);
}

EXPORT dc_status_t dc_parser_new2(dc_parser_t** out, dc_context_t* ctx, dc_descriptor_t* descriptor,
                                  unsigned int devtime, dc_ticks_t systime) {
    (void)devtime;
    (void)systime;
    if (!out || !ctx || ctx->magic != MAGIC_CONTEXT || !descriptor) return DC_STATUS_INVALIDARGS;
    return parser_new(out, ctx->sc, NULL, (dc_family_t)descriptor->family);
}

#ifndef STANDIN_WITHOUT_SET_DATA
EXPORT dc_status_t dc_parser_set_data(dc_parser_t* p, const unsigned char* data, unsigned int size) {
    if (!PARSER_OK(p)) return DC_STATUS_INVALIDARGS;
    int status;
    if (overridden(p->sc, "dc_parser_set_data", &status)) return (dc_status_t)status;
    /* Like the library, only the pointer is kept: the bytes must outlive the parser's use. */
    p->dive = find_dive(p->sc, p->device ? p->device->delivering : NULL, data, size);
    /* Each call replaces the dive. Unknown bytes leave the parser without a dive, so the later
       getters answer INVALIDARGS. */
    return p->dive ? DC_STATUS_SUCCESS : DC_STATUS_DATAFORMAT;
}
#endif

EXPORT dc_status_t reefnet_sensus_parser_set_calibration(dc_parser_t* p, double atmospheric,
                                                         double hydrostatic) {
    (void)atmospheric;
    (void)hydrostatic;
    /* No family accepts calibration: a valid parser gets UNSUPPORTED. */
    return PARSER_OK(p) ? DC_STATUS_UNSUPPORTED : DC_STATUS_INVALIDARGS;
}
EXPORT dc_status_t reefnet_sensuspro_parser_set_calibration(dc_parser_t* p, double atmospheric,
                                                            double hydrostatic) {
    return reefnet_sensus_parser_set_calibration(p, atmospheric, hydrostatic);
}
EXPORT dc_status_t reefnet_sensusultra_parser_set_calibration(dc_parser_t* p, double atmospheric,
                                                              double hydrostatic) {
    return reefnet_sensus_parser_set_calibration(p, atmospheric, hydrostatic);
}
EXPORT dc_status_t atomics_cobalt_parser_set_calibration(dc_parser_t* p, double atmospheric,
                                                         double hydrostatic) {
    return reefnet_sensus_parser_set_calibration(p, atmospheric, hydrostatic);
}
#endif

#if STANDIN_PARSER_CLOCK
EXPORT dc_status_t dc_parser_set_clock(dc_parser_t* p, unsigned int devtime, dc_ticks_t systime) {
    (void)devtime;
    (void)systime;
    /* These setters are accepted and change nothing the parser reports. */
    return PARSER_OK(p) ? DC_STATUS_SUCCESS : DC_STATUS_INVALIDARGS;
}
EXPORT dc_status_t dc_parser_set_atmospheric(dc_parser_t* p, double atmospheric) {
    (void)atmospheric;
    return PARSER_OK(p) ? DC_STATUS_SUCCESS : DC_STATUS_INVALIDARGS;
}
EXPORT dc_status_t dc_parser_set_density(dc_parser_t* p, double density) {
    (void)density;
    return PARSER_OK(p) ? DC_STATUS_SUCCESS : DC_STATUS_INVALIDARGS;
}
#endif

EXPORT dc_family_t dc_parser_get_type(dc_parser_t* p) {
    return PARSER_OK(p) ? p->family : DC_FAMILY_NULL;
}

EXPORT dc_status_t dc_parser_get_datetime(dc_parser_t* p, dc_datetime_t* datetime) {
    if (!PARSER_OK(p) || !datetime) return DC_STATUS_INVALIDARGS;
    int status;
    /* The override comes before the data check, so a scenario can make this call fail even without
       data. */
    if (overridden(p->sc, "dc_parser_get_datetime", &status)) return (dc_status_t)status;
    if (!p->dive) return DC_STATUS_INVALIDARGS;
    if (!p->dive->has_datetime) return DC_STATUS_UNSUPPORTED;
    *datetime = p->dive->datetime;
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_parser_get_field(dc_parser_t* p, dc_field_type_t type, unsigned int flags,
                                       void* value) {
    if (!PARSER_OK(p)) return DC_STATUS_INVALIDARGS;
    char name[64];
    /* Overrides are looked up per field as "dc_parser_get_field/<number>", with the field's
       dc_field_type_t value as the number. */
    snprintf(name, sizeof name, "dc_parser_get_field/%d", (int)type);
    int status;
    if (overridden(p->sc, name, &status)) return (dc_status_t)status;
    const dive_t* d = p->dive;
    if (!d || !value) return DC_STATUS_INVALIDARGS;
    switch (type) {
        case DC_FIELD_GASMIX_COUNT:
            *(unsigned int*)value = d->ngases;
            return DC_STATUS_SUCCESS;
        case DC_FIELD_GASMIX: {
            /* flags is the gas mix index; an index past the last mix answers INVALIDARGS. */
            if (flags >= d->ngases) return DC_STATUS_INVALIDARGS;
            dc_gasmix_t mix;
            /* Zeroed first, so any fields of dc_gasmix_t beyond the three set here read 0. */
            memset(&mix, 0, sizeof mix);
            mix.helium = d->gases[flags].helium;
            mix.oxygen = d->gases[flags].oxygen;
            mix.nitrogen = d->gases[flags].nitrogen;
            *(dc_gasmix_t*)value = mix;
            return DC_STATUS_SUCCESS;
        }
        case DC_FIELD_SALINITY: {
            if (!d->has_salinity) return DC_STATUS_UNSUPPORTED;
            dc_salinity_t salinity = {(dc_water_t)d->salinity_type, d->density};
            *(dc_salinity_t*)value = salinity;
            return DC_STATUS_SUCCESS;
        }
        case DC_FIELD_ATMOSPHERIC:
            if (!d->has_atmospheric) return DC_STATUS_UNSUPPORTED;
            *(double*)value = d->atmospheric;
            return DC_STATUS_SUCCESS;
        default:
            /* Every other field answers UNSUPPORTED. */
            return DC_STATUS_UNSUPPORTED;
    }
}

/* 0.9 passes the value by pointer; older versions pass it by value. */
static void emit(dc_sample_callback_t callback, dc_sample_type_t type, const dc_sample_value_t* value,
                 void* userdata) {
#if STANDIN_PARSER_V9
    callback(type, value, userdata);
#else
    callback(type, *value, userdata);
#endif
}

/* Builds the value union for one sample; the fields of other kinds stay zero. */
static void emit_sample(const sample_t* s, dc_sample_callback_t callback, void* userdata) {
    dc_sample_value_t v;
    memset(&v, 0, sizeof v);
    unsigned char* bytes = NULL;
    switch (s->type) {
        case DC_SAMPLE_TIME:
#if STANDIN_PARSER_V9
            /* 0.9 times are in milliseconds: "time 20" gives 20000 and "time_ms 1500" gives 1500.
               Older versions get seconds, so 1500 ms becomes 1. */
            v.time = s->ms ? s->u[0] : s->u[0] * 1000u;
#else
            v.time = s->ms ? s->u[0] / 1000u : s->u[0];
#endif
            break;
        case DC_SAMPLE_DEPTH:
            v.depth = s->d;
            break;
        case DC_SAMPLE_PRESSURE:
            v.pressure.tank = s->u[0];
            v.pressure.value = s->d;
            break;
        case DC_SAMPLE_TEMPERATURE:
            v.temperature = s->d;
            break;
        case DC_SAMPLE_EVENT:
            v.event.type = s->u[0];
            v.event.time = s->u[1];
            v.event.flags = s->u[2];
            v.event.value = s->u[3];
            break;
        case DC_SAMPLE_RBT:
            v.rbt = s->u[0];
            break;
        case DC_SAMPLE_HEARTBEAT:
            v.heartbeat = s->u[0];
            break;
        case DC_SAMPLE_BEARING:
            v.bearing = s->u[0];
            break;
        case DC_SAMPLE_VENDOR:
            v.vendor.type = s->u[0];
            v.vendor.size = s->nbytes;
            /* Vendor bytes are copied for the call and freed right after it, so the caller must
               copy whatever it keeps; vendor_null passes NULL with the stated size. */
            if (!s->null_data) bytes = copy_bytes(s->bytes, s->nbytes);
            v.vendor.data = bytes;
            break;
        case DC_SAMPLE_SETPOINT:
            v.setpoint = s->d;
            break;
        case DC_SAMPLE_PPO2:
#if STANDIN_PARSER_V9
            v.ppo2.sensor = s->u[0];
            v.ppo2.value = s->d;
#else
            /* Before 0.9 a ppo2 value has no sensor number. */
            v.ppo2 = s->d;
#endif
            break;
        case DC_SAMPLE_CNS:
            v.cns = s->d;
            break;
        case DC_SAMPLE_DECO:
            v.deco.type = s->u[0];
            v.deco.time = s->u[1];
            v.deco.depth = s->d;
#if STANDIN_PARSER_V9
            v.deco.tts = s->u[2];
#endif
            break;
        case DC_SAMPLE_GASMIX:
            v.gasmix = s->u[0];
            break;
        /* Raw types send the zeroed value. */
        default:
            break;
    }
    emit(callback, (dc_sample_type_t)s->type, &v, userdata);
    free(bytes);
}

/* Generated points: every 10 s a depth, every tenth point a temperature, every
 * fiftieth a tank pressure. */
static void emit_generated(unsigned int count, dc_sample_callback_t callback, void* userdata) {
    for (unsigned int i = 0; i < count; ++i) {
        sample_t s;
        memset(&s, 0, sizeof s);
        s.type = DC_SAMPLE_TIME;
        s.u[0] = i * 10;
        emit_sample(&s, callback, userdata);
        s.type = DC_SAMPLE_DEPTH;
        /* Depth rises 0.1 m per point and wraps every 400 points, so point 405 is at 0.5 m. */
        s.d = (double)(i % 400) * 0.1;
        emit_sample(&s, callback, userdata);
        if (i % 10 == 0) {
            s.type = DC_SAMPLE_TEMPERATURE;
            /* Temperature falls 0.5 per step of the index modulo 7: point 20 gives 20 - 6 * 0.5 =
               17. */
            s.d = 20.0 - (double)(i % 7) * 0.5;
            emit_sample(&s, callback, userdata);
        }
        if (i % 50 == 0) {
            s.type = DC_SAMPLE_PRESSURE;
            s.u[0] = 0;
            /* Pressure falls 0.1 bar per point: point 100 reads 190. */
            s.d = 200.0 - (double)i * 0.1;
            emit_sample(&s, callback, userdata);
        }
    }
}

EXPORT dc_status_t dc_parser_samples_foreach(dc_parser_t* p, dc_sample_callback_t callback, void* userdata) {
    if (!PARSER_OK(p)) return DC_STATUS_INVALIDARGS;
    int status;
    if (overridden(p->sc, "dc_parser_samples_foreach", &status)) return (dc_status_t)status;
    if (!p->dive) return DC_STATUS_INVALIDARGS;
    /* A null callback succeeds without emitting anything. */
    if (!callback) return DC_STATUS_SUCCESS;
    /* Scripted samples come first, then the generated points. */
    for (size_t i = 0; i < p->dive->nsamples; ++i) emit_sample(&p->dive->samples[i], callback, userdata);
    emit_generated(p->dive->generated, callback, userdata);
    return DC_STATUS_SUCCESS;
}

EXPORT dc_status_t dc_parser_destroy(dc_parser_t* p) {
    if (!p) return DC_STATUS_SUCCESS;
    if (!PARSER_OK(p)) return DC_STATUS_INVALIDARGS;
    trace("parser_destroy");
    int status;
    dc_status_t rc =
        overridden(p->sc, "dc_parser_destroy", &status) ? (dc_status_t)status : DC_STATUS_SUCCESS;
    parser_free(p);
    return rc;
}

/* ------------------------------------------------------------------ date and time */

EXPORT dc_ticks_t dc_datetime_now(void) {
    /* Seconds since the epoch, from time(). */
    return (dc_ticks_t)time(NULL);
}

/* Undoes struct tm's offsets (years from 1900, months from 0) to give calendar values. */
static dc_datetime_t* from_tm(dc_datetime_t* result, const struct tm* tm, int timezone) {
    result->year = tm->tm_year + 1900;
    result->month = tm->tm_mon + 1;
    result->day = tm->tm_mday;
    result->hour = tm->tm_hour;
    result->minute = tm->tm_min;
    result->second = tm->tm_sec;
    result->timezone = timezone;
    return result;
}

EXPORT dc_datetime_t* dc_datetime_localtime(dc_datetime_t* result, dc_ticks_t ticks) {
    time_t t = (time_t)ticks;
    struct tm tm;
    if (!result || !localtime_r(&t, &tm)) return NULL;
    /* tm_gmtoff is the local offset in seconds east of UTC, an extension made visible by
       _GNU_SOURCE. */
    return from_tm(result, &tm, (int)tm.tm_gmtoff);
}

EXPORT dc_datetime_t* dc_datetime_gmtime(dc_datetime_t* result, dc_ticks_t ticks) {
    time_t t = (time_t)ticks;
    struct tm tm;
    if (!result || !gmtime_r(&t, &tm)) return NULL;
    return from_tm(result, &tm, 0);
}

/* Reads the fields as UTC with timegm, then subtracts the timezone offset unless it is INT_MIN.
   Example: 12:00 with timezone 3600 gives the ticks of 11:00 UTC. A null argument gives -1. */
EXPORT dc_ticks_t dc_datetime_mktime(const dc_datetime_t* dt) {
    if (!dt) return -1;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = dt->year - 1900;
    tm.tm_mon = dt->month - 1;
    tm.tm_mday = dt->day;
    tm.tm_hour = dt->hour;
    tm.tm_min = dt->minute;
    tm.tm_sec = dt->second;
    dc_ticks_t ticks = (dc_ticks_t)timegm(&tm);
    if (dt->timezone != INT_MIN) ticks -= dt->timezone;
    return ticks;
}
