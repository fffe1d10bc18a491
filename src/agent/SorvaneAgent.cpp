#include "agent/SorvaneAgent.h"

#include <libconfig.h++>
#include <memory>
#include <mutex>

#include "platform/AtomicFile.h"
#include "platform/DataProtection.h"
#include "platform/Folders.h"

namespace {

// The profile as loaded, and the lock that guards it and its file. Built on
// first use and never destroyed, so other modules' static objects may use it.
struct Profile {
    std::mutex lock;
    std::unique_ptr<libconfig::Config> conf = std::make_unique<libconfig::Config>();
};

Profile& profile() {
    static Profile* p = new Profile;
    return *p;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Each byte as two lower-case digits followed by one blank.
std::string toHexPairs(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += kHexDigits[b >> 4];
        text += kHexDigits[b & 0x0f];
        text += ' ';
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Hexadecimal numbers separated by white space, up to the first that cannot be
// read; each gives its lowest eight bits.
std::string fromHexNumbers(const std::string& text) {
    std::string bytes;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size() || hexValue(text[i]) < 0) break;
        unsigned value = 0;
        for (; i < text.size() && hexValue(text[i]) >= 0; ++i)
            value = ((value << 4) | static_cast<unsigned>(hexValue(text[i]))) & 0xff;
        bytes += static_cast<char>(value);
    }
    return bytes;
}

}  // namespace

std::string SorvaneAgent::AppName() {
    return "SorvaneAgent";
}

std::string SorvaneAgent::homeFolder() {
    return platform::homeFolder();
}

std::string SorvaneAgent::exeFolder() {
    return platform::exeFolder();
}

std::string SorvaneAgent::configFile() {
    return homeFolder() + "." + AppName() + ".cfg";
}

void SorvaneAgent::loadProfile() {
    auto fresh = std::make_unique<libconfig::Config>();
    try {
        fresh->readFile(configFile().c_str());
    } catch (const libconfig::ConfigException&) {
        // Missing, unreadable or unparsable: start empty.
        fresh = std::make_unique<libconfig::Config>();
    }
    Profile& p = profile();
    std::lock_guard<std::mutex> guard(p.lock);
    p.conf = std::move(fresh);
}

void SorvaneAgent::writeProfile(const std::string& name, const std::string& value) {
    Profile& p = profile();
    std::lock_guard<std::mutex> guard(p.lock);
    try {
        libconfig::Setting& root = p.conf->getRoot();
        if (root.exists(name))
            root[name.c_str()] = value;
        else
            root.add(name, libconfig::Setting::TypeString) = value;
        libconfig::Config& conf = *p.conf;
        // A crash or a full disk mid-write must not cost the diver the profile.
        platform::replaceFile(configFile(), [&conf](std::FILE* file) {
            conf.write(file);
            return true;
        });
    } catch (const libconfig::ConfigException&) {
    }
}

std::string SorvaneAgent::readProfile(const std::string& name) {
    Profile& p = profile();
    std::lock_guard<std::mutex> guard(p.lock);
    try {
        const libconfig::Setting& root = p.conf->getRoot();
        if (!root.exists(name)) return std::string();
        const libconfig::Setting& setting = root[name.c_str()];
        if (setting.getType() != libconfig::Setting::TypeString) return std::string();
        return setting.c_str();
    } catch (const libconfig::ConfigException&) {
        return std::string();
    }
}

void SorvaneAgent::writeSecureProfile(const std::string& name, const std::string& value) {
    const std::optional<std::string> blob = platform::protectData(value, name);
    if (!blob) return;
    writeProfile(name, toHexPairs(*blob));
}

std::string SorvaneAgent::readSecureProfile(const std::string& name) {
    const std::string text = readProfile(name);
    if (text.empty()) return std::string();
    return platform::unprotectData(fromHexNumbers(text), name).value_or(std::string());
}
