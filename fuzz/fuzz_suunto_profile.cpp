// The Suunto profile parser on any bytes: first byte picks the layout (model 1
// or the others), the rest is the profile, in a buffer of exactly its size.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDevice.h"
#include "computers/ComputerSuunto.h"
#include "foundation/Logger.h"

static int run(const std::uint8_t* data, std::size_t size) {
    static ComputerSuunto* driver = new ComputerSuunto(std::make_unique<FuzzDevice>(nullptr, 0));
    if (size == 0) return 0;
    const ComputerModel model = (data[0] & 1) ? MODEL_1 : MODEL_4;
    std::vector<unsigned char> profile(data + 1, data + size);
    DiveData dive;
    try {
        driver->parse_dive(profile.data(), static_cast<int>(profile.size()), model, dive);
        FUZZ_CHECK(startsWith(dive.samples, "<t>0.000000</t><d>0.000000</d>"));
        FUZZ_CHECK(dive.duration >= 0);
        FUZZ_CHECK(dive.max_depth >= 0);
    } catch (const SVException&) {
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
