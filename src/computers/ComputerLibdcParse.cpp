// The content of one DIVE element, from libdivecomputer's parser.
#include <charconv>
#include <cstdio>

#include "computers/ComputerLibdc.h"
#include "foundation/SVException.h"

using libdc::Generation;

namespace {

// Names of event types, indexed by the event's type number; a type of 26 or more is written as
// "unknown" (see the ALARM case below).
const char* const events[26] = {"none",
                                "DECO",
                                "rbt",
                                "ASCENT",
                                "CEILING",
                                "workload",
                                "transmitter",
                                "violation",
                                "bookmark",
                                "surface",
                                "safety stop",
                                "gaschange",
                                "safety stop (voluntary)",
                                "safety stop (mandatory)",
                                "deepstop",
                                "ceiling (safety stop)",
                                "unknown",
                                "divetime",
                                "maxdepth",
                                "OLF",
                                "PO2",
                                "airtime",
                                "rgbm",
                                "heading",
                                "tissue level warning",
                                "gaschange2"};

// Names of deco stop kinds, indexed by the deco sample's type; a type of 4 or more is written as
// "unknown".
const char* const decostop[4] = {"ndl", "deco", "deep", "safety"};

// Names for the debug log, indexed directly by the sample type once addSample has checked it lies
// between DC_SAMPLE_TIME and DC_SAMPLE_DECO.
const char* const sampleNames[13] = {"DC_SAMPLE_TIME",        "DC_SAMPLE_DEPTH",   "DC_SAMPLE_PRESSURE",
                                     "DC_SAMPLE_TEMPERATURE", "DC_SAMPLE_EVENT",   "DC_SAMPLE_RBT",
                                     "DC_SAMPLE_HEARTBEAT",   "DC_SAMPLE_BEARING", "DC_SAMPLE_VENDOR",
                                     "DC_SAMPLE_SETPOINT",    "DC_SAMPLE_PPO2",    "DC_SAMPLE_CNS",
                                     "DC_SAMPLE_DECO"};

// What one walk over a dive's samples builds: the sample elements, plus the summaries that doparse
// writes before them.
struct sample_cb_data {
    std::string samples;
    // Largest sample time seen, written as DURATION; stays 0 when the dive has no time samples.
    unsigned int maxTime = 0;
    // Sentinel meaning no temperature was seen; doparse writes TEMPERATURE only when the value
    // fell below it.
    double minTemperature = 99999;
    // A failure inside the callback; the library cannot be stopped from a sample
    // callback, so the rest of the walk is ignored and the failure is thrown once
    // the library has returned.
    std::exception_ptr failure;
};

// Number forms of the document; none of them depends on the locale.
void fixed(std::string& out, double v, int decimals) {
    // to_chars in fixed form rounds to `decimals` digits, so 3.5 with 2 decimals appends "3.50".
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

// printf's "%0<width>d" / "%0<width>u": the sign counts in the width.
template <typename T>
void padded(std::string& out, T v, int width) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    const char* digits = buffer;
    int length = static_cast<int>(result.ptr - buffer);
    // The sign is written first and takes one place of the width: -5 with width 3 becomes "-" plus
    // "05", giving "-05", as printf's "%03d" does.
    if (*digits == '-') {
        out += '-';
        ++digits;
        --width;
        --length;
    }
    // Zeros make up the width; a number already as long as the width, or a width of 0, gets none.
    for (int i = length; i < width; ++i) out += '0';
    out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// A number with no padding at all.
void plain(std::string& out, unsigned int v) {
    padded(out, v, 0);
}

// The 0.6 to 0.8 sample value already holds whole seconds.
unsigned int seconds(const dc_sample_value_v6_t& v) {
    return v.time;
}
// Whole-second division drops the remainder, so 90500 gives 90.
unsigned int seconds(const dc_sample_value_v9_t& v) {
    return v.time / 1000;
}  // the second the sample falls in
// Overloads let addSample use one body for both value layouts; 0.9 nests the PPO2 reading inside a
// structure.
double ppo2(const dc_sample_value_v6_t& v) {
    return v.ppo2;
}
double ppo2(const dc_sample_value_v9_t& v) {
    return v.ppo2.value;
}

template <typename Value>
void addSample(dc_sample_type_t type, const Value& value, sample_cb_data& d) {
    // Types outside the range are logged and skipped, so the document only ever gets elements this
    // switch knows.
    if (type < DC_SAMPLE_TIME || type > DC_SAMPLE_DECO) {
        LDC_LOG("WARNING", "Received an element of unknown type '%d'", type);
        return;
    }
    LDC_LOG("DEBUG", "Parsing element of type %s", sampleNames[type]);
    std::string& s = d.samples;
    switch (type) {
        case DC_SAMPLE_TIME: {
            // Time is padded to at least two digits: 7 is written as "07".
            const unsigned int t = seconds(value);
            s += "<t>";
            padded(s, t, 2);
            s += "</t>";
            // The largest time, not the last one, becomes the duration, so samples that arrive out
            // of order still give the right span.
            if (t > d.maxTime) d.maxTime = t;
            break;
        }
        case DC_SAMPLE_DEPTH:
            s += "<d>";
            fixed(s, value.depth, 2);
            s += "</d>";
            break;
        case DC_SAMPLE_PRESSURE:
            s += "<pressure tank=\"";
            plain(s, value.pressure.tank);
            s += "\">";
            fixed(s, value.pressure.value, 2);
            s += "</pressure>";
            break;
        case DC_SAMPLE_TEMPERATURE:
            s += "<temperature>";
            fixed(s, value.temperature, 2);
            s += "</temperature>";
            // The coldest reading becomes the dive's TEMPERATURE.
            if (value.temperature < d.minTemperature) d.minTemperature = value.temperature;
            break;
        case DC_SAMPLE_EVENT:
            s += "<ALARM type=\"";
            plain(s, value.event.type);
            s += "\" time=\"";
            plain(s, value.event.time);
            s += "\" flags=\"";
            plain(s, value.event.flags);
            s += "\" value=\"";
            plain(s, value.event.value);
            s += "\">";
            // The bound matches the size of the events table, so no index past its end is read.
            s += value.event.type < 26 ? events[value.event.type] : "unknown";
            s += "</ALARM>";
            break;
        case DC_SAMPLE_RBT:
            s += "<rbt>";
            plain(s, value.rbt);
            s += "</rbt>";
            break;
        case DC_SAMPLE_HEARTBEAT:
            s += "<heartbeat>";
            plain(s, value.heartbeat);
            s += "</heartbeat>";
            break;
        case DC_SAMPLE_BEARING:
            s += "<bearing>";
            plain(s, value.bearing);
            s += "</bearing>";
            break;
        case DC_SAMPLE_VENDOR: {
            const auto* bytes = static_cast<const unsigned char*>(value.vendor.data);
            // A nonzero size with no data is a failure; a size of 0 with no data writes an empty
            // hex line.
            if (!bytes && value.vendor.size > 0) throw SVException("vendor sample without its data");
            // The log cuts a line at 2047 characters: more bytes would never show.
            const unsigned int shown = value.vendor.size < 1024 ? value.vendor.size : 1024;
            static const char hex[] = "0123456789ABCDEF";
            std::string line;
            line.reserve(2 * shown);
            for (unsigned int i = 0; i < shown; ++i) {
                // The high nibble comes first, so the byte 0x3C is written as "3C".
                line += hex[bytes[i] >> 4];
                line += hex[bytes[i] & 0x0F];
            }
            LDC_LOG("INFO", "vendor type=\"%u\" size=\"%u\"%s", value.vendor.type, value.vendor.size,
                    line.c_str());
            break;
        }
        case DC_SAMPLE_SETPOINT:
            s += "<setpoint>";
            fixed(s, value.setpoint, 2);
            s += "</setpoint>";
            break;
        case DC_SAMPLE_PPO2:
            s += "<ppo2>";
            fixed(s, ppo2(value), 2);
            s += "</ppo2>";
            break;
        case DC_SAMPLE_CNS:
            s += "<cns>";
            fixed(s, value.cns, 2);
            s += "</cns>";
            break;
        case DC_SAMPLE_DECO:
            s += "<deco time=\"";
            plain(s, value.deco.time);
            s += "\" depth=\"";
            fixed(s, value.deco.depth, 2);
            s += "\">";
            // The bound matches the size of the decostop table.
            s += value.deco.type < 4 ? decostop[value.deco.type] : "unknown";
            s += "</deco>";
            break;
        default:
            break;
    }
}

// Called from inside the library: nothing may leave these functions.
template <typename Value>
void guardedSample(dc_sample_type_t type, const Value* value, void* userdata) {
    // Once one sample has failed, every later call returns at once, so the walk runs to its end
    // without adding anything.
    auto* d = static_cast<sample_cb_data*>(userdata);
    if (!d || d->failure) return;
    try {
        // The 0.9 callback receives a pointer, which may be null.
        if (!value) throw SVException("sample without its value");
        addSample(type, *value, *d);
    } catch (const std::exception& e) {
        try {
            // LDC_THROW is used here for its logging and its exception; the exception is caught at
            // once and kept, never let out into the library's C frames.
            LDC_THROW("ERROR", "Error in sample_cb : %s", e.what());
        } catch (...) {
            d->failure = std::current_exception();
        }
    } catch (...) {
        try {
            LDC_THROW("ERROR", "Error in sample_cb");
        } catch (...) {
            d->failure = std::current_exception();
        }
    }
}

// 0.6 to 0.8: the value comes by value.
void sample_cb(dc_sample_type_t type, dc_sample_value_v6_t value, void* userdata) {
    // The address of this by-value copy is valid only during this call, which is as long as
    // guardedSample needs it.
    guardedSample(type, &value, userdata);
}

// 0.9: the value comes by pointer, valid during the call only.
void sample_cb_ptr(dc_sample_type_t type, const dc_sample_value_v9_t* value, void* userdata) {
    guardedSample(type, value, userdata);
}

}  // namespace

// Builds one parser per dive, writes DATE, TIME, gases, salinity, atmospheric pressure, DURATION,
// TEMPERATURE and SAMPLES into *xmlOutput, then destroys the parser on every path. It returns the
// library's status when no parser can be made, writing nothing; on any later failure it throws.
int ComputerLibdc::doparse(const unsigned char* data, unsigned int size) {
    const libdc::libdivecomputer_t& f = dcFunctions;
    LDC_LOG("INFO", "starting doparse");
    LDC_LOG("INFO", "Creating the correct parser");
    dc_parser_t* parser = nullptr;
    // In 0.9 the dive's bytes go to the parser when it is created; older generations register them
    // afterwards, at dc_parser_set_data below.
    int rc = f.generation == Generation::V09 ? f.dc_parser_new_data(&parser, dcDevice, data, size)
                                             : f.dc_parser_new(&parser, dcDevice);
    if (rc != DC_STATUS_SUCCESS) {
        LDC_LOG("WARNING", "Error creating the parser : %d", rc);
        return rc;
    }
    // The parser is destroyed here by hand because the try block that would otherwise destroy it
    // has not been entered yet.
    if (!xmlOutput) {
        f.dc_parser_destroy(parser);
        throw SVException("No document to write the dive to");
    }
    std::string& out = *xmlOutput;

    // `destroyed` makes destroy idempotent: fail() destroys the parser and throws, and the catch
    // block then calls destroy again with no effect.
    bool destroyed = false;
    int destroyStatus = DC_STATUS_SUCCESS;
    const auto destroy = [&] {
        if (destroyed) return;
        destroyed = true;
        destroyStatus = f.dc_parser_destroy(parser);
    };
    // fail never returns, since LDC_THROW throws; the catch blocks below log the error and rethrow
    // it.
    const auto fail = [&](const char* shortText, const char* what, int status) {
        LDC_LOG("DEBUG", "%s", shortText);
        destroy();
        LDC_THROW("ERROR", "%s - Error code : %d", what, status);
    };
    // UNSUPPORTED means this computer lacks the field; that field's element is left out rather
    // than failing the dive.
    const auto supported = [](int status) {
        return status == DC_STATUS_SUCCESS || status == DC_STATUS_UNSUPPORTED;
    };

    try {
        LDC_LOG("INFO", "Registering the data.");
        // 0.9 took the bytes when the parser was made.
        if (f.generation != Generation::V09) {
            rc = f.dc_parser_set_data(parser, data, size);
            if (rc != DC_STATUS_SUCCESS) fail("Error registering the data", "Error registering the data", rc);
        }

        LDC_LOG("INFO", "Parsing the datetime.");
        // Zero-initialized, so a computer without a date still gets DATE and TIME elements,
        // written as zeros, such as "0000-00-00".
        dc_datetime_t when{};
        rc = f.dc_parser_get_datetime(parser, &when);
        if (!supported(rc)) fail("Error parsing the datetime.", "Error parsing the datetime", rc);
        // diveWhen is set only when the library actually reported a start time.
        if (rc == DC_STATUS_SUCCESS) {
            char start[64];
            std::snprintf(start, sizeof start, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month,
                          when.day, when.hour, when.minute, when.second);
            diveWhen = start;
        }
        out += "<DATE>";
        padded(out, when.year, 4);
        out += '-';
        padded(out, when.month, 2);
        out += '-';
        padded(out, when.day, 2);
        out += "</DATE><TIME>";
        padded(out, when.hour, 2);
        out += ':';
        padded(out, when.minute, 2);
        out += ':';
        padded(out, when.second, 2);
        out += "</TIME>";

        LDC_LOG("INFO", "Parsing the gas mixes.");
        unsigned int count = 0;
        // When the count is unsupported it stays 0, and no gases element is written.
        rc = f.dc_parser_get_field(parser, DC_FIELD_GASMIX_COUNT, 0, &count);
        if (!supported(rc)) fail("Error parsing the gas mix count.", "Error parsing the gas mix count", rc);
        LDC_LOG("DEBUG", "Gas mixes found: %u", count);
        if (count != 0) out += "<gases>";
        for (unsigned int i = 0; i < count; ++i) {
            dc_gasmix_t mix{};
            rc = f.dc_parser_get_field(parser, DC_FIELD_GASMIX, i, &mix);
            if (!supported(rc)) fail("Error parsing the gas mix.", "Error parsing the gas mix", rc);
            out += "<mix><mixname>";
            // A mix is named by its index in the parser's list: 0, 1, 2 and so on.
            plain(out, i);
            out += "</mixname><o2>";
            fixed(out, mix.oxygen, 3);
            out += "</o2><n2>";
            fixed(out, mix.nitrogen, 3);
            out += "</n2><he>";
            fixed(out, mix.helium, 3);
            out += "</he></mix>";
        }
        if (count != 0) out += "</gases>";

        LDC_LOG("INFO", "Parsing the salinity.");
        dc_salinity_t salinity{};
        rc = f.dc_parser_get_field(parser, DC_FIELD_SALINITY, 0, &salinity);
        if (!supported(rc)) fail("Error parsing the salinity.", "Error parsing the salinity", rc);
        // Salinity, like atmospheric pressure below, appears only when the computer reports it.
        if (rc == DC_STATUS_SUCCESS) {
            out += "<salinity type=\"";
            plain(out, static_cast<unsigned int>(salinity.type));
            out += "\">";
            fixed(out, salinity.density, 1);
            out += "</salinity>";
        }

        LDC_LOG("INFO", "Parsing the atmospheric pressure.");
        double atmospheric = 0;
        rc = f.dc_parser_get_field(parser, DC_FIELD_ATMOSPHERIC, 0, &atmospheric);
        if (!supported(rc))
            fail("Error parsing the atmospheric pressure.", "Error parsing the atmospheric pressure", rc);
        if (rc == DC_STATUS_SUCCESS) {
            out += "<atmospheric>";
            fixed(out, atmospheric, 5);
            out += "</atmospheric>";
        }

        LDC_LOG("INFO", "Parsing the sample data.");
        // Samples are collected apart from the output, because DURATION and TEMPERATURE are known
        // only after the walk, yet they are written before SAMPLES.
        sample_cb_data samples;
        rc = f.generation == Generation::V09
                 ? f.dc_parser_samples_foreach_ptr(parser, sample_cb_ptr, &samples)
                 : f.dc_parser_samples_foreach(parser, sample_cb, &samples);
        // A failure kept by the callback is thrown before the status is checked, so the caller
        // sees the callback's own error rather than a status code.
        if (samples.failure) std::rethrow_exception(samples.failure);
        if (rc != DC_STATUS_SUCCESS)
            fail("Error parsing the sample data.", "Error parsing the sample data", rc);

        // Padded like a sample time: a dive with no time samples gives "00".
        out += "<DURATION>";
        padded(out, samples.maxTime, 2);
        out += "</DURATION>";
        if (samples.minTemperature < 99999) {
            out += "<TEMPERATURE>";
            fixed(out, samples.minTemperature, 2);
            out += "</TEMPERATURE>";
        }
        out += "<SAMPLES>";
        out += samples.samples;
        out += "</SAMPLES>";
    } catch (const std::exception& e) {
        LDC_LOG("WARNING", "Caught Exception : %s", e.what());
        LDC_LOG("INFO", "Destroying the parser.");
        destroy();
        if (destroyStatus != DC_STATUS_SUCCESS)
            LDC_LOG("INFO", "WARNING - Error destroying the parser - Error %d", destroyStatus);
        throw;
    } catch (...) {
        LDC_LOG("WARNING", "Caught Exception : %s", "Unknown");
        LDC_LOG("INFO", "Destroying the parser.");
        destroy();
        if (destroyStatus != DC_STATUS_SUCCESS)
            LDC_LOG("INFO", "WARNING - Error destroying the parser - Error %d", destroyStatus);
        // An exception not derived from std::exception is replaced with an SVException, so callers
        // only need to handle that type.
        throw SVException("Caught Exception Unknown");
    }

    LDC_LOG("INFO", "Destroying the parser.");
    destroy();
    if (destroyStatus != DC_STATUS_SUCCESS)
        LDC_LOG("INFO", "WARNING - Error destroying the parser - Error %d", destroyStatus);
    // 0 means the dive was written; a failure to destroy the parser is logged but does not change
    // the result.
    return 0;
}
