// The Suunto packet reader fed by a cable that plays the input: the whole
// download (first byte even) or the model query (odd).
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzDevice.h"
#include "computers/ComputerSuunto.h"
#include "computers/DiveDocument.h"
#include "foundation/Logger.h"

static int run(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ComputerSuunto driver(std::make_unique<FuzzDevice>(data + 1, size - 1));
    if (data[0] & 1) {
        try {
            const int model = driver._get_model();
            FUZZ_CHECK(model >= 0 && model <= 7);
        } catch (const SVException&) {
        }
        return 0;
    }
    std::string document;
    try {
        FUZZ_CHECK(driver.get_all_dives(document) == 0);
        const ComputerStatus s = driver.get_status();
        FUZZ_CHECK(s.state == 2);
        FUZZ_CHECK(startsWith(document, DiveDocument::SUUNTO_START));
        FUZZ_CHECK(endsWith(document, DiveDocument::END));
    } catch (const SVException&) {
        FUZZ_CHECK(document.empty());
        FUZZ_CHECK(driver.get_status().state == 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int result = run(data, size);
    // The log keeps its lines; dropping them each time keeps the heap of one
    // input balanced (libFuzzer looks for leaks when it is not).
    Logger::clear();
    return result;
}
