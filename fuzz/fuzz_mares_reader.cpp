// The Mares reader and listing fed by a cable that plays the input. First
// byte: bit 0, the cable times out like the real one (throws) instead of
// reporting -1; bit 1, a small sample buffer so its end is reached.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzDevice.h"
#include "computers/ComputerMares.h"
#include "computers/DiveDocument.h"
#include "foundation/Logger.h"

namespace {

class SmallBuffer : public ComputerMares {
public:
    SmallBuffer(std::unique_ptr<Device> device, int size) : ComputerMares(std::move(device)) {
        sample_text_size = size;
    }
};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

static int run(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool throws = data[0] & 1;
    const int buffer = (data[0] & 2) ? 300 : ComputerMares::SAMPLE_TEXT_SIZE;
    SmallBuffer driver(std::make_unique<FuzzDevice>(data + 1, size - 1, throws), buffer);
    std::string document;
    try {
        FUZZ_CHECK(driver.get_all_dives(document) == 0);
        const ComputerStatus s = driver.get_status();
        FUZZ_CHECK(s.state == 2);
        FUZZ_CHECK(s.total_dives >= 0 && s.total_dives <= 50);
        FUZZ_CHECK(startsWith(document, DiveDocument::MARES_START));
        FUZZ_CHECK(endsWith(document, DiveDocument::END));
        FUZZ_CHECK(count(document, "<DIVE>") == s.total_dives);
    } catch (const SVException&) {
        FUZZ_CHECK(throws);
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
