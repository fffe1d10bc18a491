// The Mares emulator given any command: it answers a well-formed read with
// exactly echo, "<", the data, two checksum characters and ">", or not at all.
#include <cstdint>
#include <vector>

#include "FuzzDevice.h"
#include "computers/DeviceMaresEmu.h"
#include "foundation/Logger.h"

static int run(const std::uint8_t* data, std::size_t size) {
    static DeviceMaresEmu* emu = new DeviceMaresEmu([](int) {});
    std::vector<unsigned char> command(data, data + size);
    const int length = static_cast<int>(command.size());
    FUZZ_CHECK(emu->write_serial(command.data(), length) == length);
    std::vector<unsigned char> answer;
    unsigned char chunk[64];
    int n;
    while ((n = emu->read_serial(chunk, sizeof chunk, 0)) > 0) answer.insert(answer.end(), chunk, chunk + n);
    if (!answer.empty()) {
        FUZZ_CHECK(answer.size() >= command.size() + 4);
        const std::size_t chars = answer.size() - command.size() - 4;
        FUZZ_CHECK(chars % 2 == 0 && chars <= 2 * 255);
        FUZZ_CHECK(answer[command.size()] == '<' && answer.back() == '>');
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
