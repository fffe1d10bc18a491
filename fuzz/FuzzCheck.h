/*
 * Checks that must hold for every fuzz input: FUZZ_CHECK prints the file, line and failed
 * condition, then aborts so the fuzzer records a finding. The prefix and suffix tests serve those
 * checks.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// An invariant that must hold for every input: a finding when it does not.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

inline bool startsWith(const std::string& text, const char* prefix) {
    // rfind from position 0 only tries a match at index 0, so the text is not scanned past it.
    return text.rfind(prefix, 0) == 0;
}
inline bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first, so the unsigned subtraction cannot wrap.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
