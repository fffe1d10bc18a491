// The development service's reader of uploaded dive documents on any bytes,
// with the completion page and the depth profiles it draws from them.
#include <cstdint>
#include <string>

#include "DepthProfileSvg.h"
#include "DiveParser.h"
#include "FuzzCheck.h"
#include "Pages.h"

namespace {

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Upload upload;
    upload.id = 1;
    upload.publicId = "0123456789abcdef0123456789abcdef";
    upload.computerModel = "MARES EMU";
    upload.document.assign(reinterpret_cast<const char*>(data), size);
    try {
        const DiveParser::DiveLog log = DiveParser::parse(upload.document);
        for (const auto& dive : log.dives) {
            FUZZ_CHECK(dive.warnings.size() <= 21);
            for (std::size_t i = 1; i < dive.profile.size(); ++i)
                FUZZ_CHECK(dive.profile[i - 1].seconds <= dive.profile[i].seconds);
            const std::string svg = DepthProfileSvg::render(dive);
            FUZZ_CHECK(startsWith(svg, "<svg ") && endsWith(svg, "</svg>"));
        }
        // Whatever the document holds reaches the page escaped: the only
        // pictures are the ones drawn, one per dive.
        const std::string page = Pages::completion(upload, std::nullopt);
        FUZZ_CHECK(count(page, "<svg ") == log.dives.size());
        FUZZ_CHECK(page.find("<script") == std::string::npos);
    } catch (const DiveParser::DocumentError& e) {
        FUZZ_CHECK(*e.what() != '\0');
        const std::string page = Pages::completion(upload, std::nullopt);
        FUZZ_CHECK(page.find("These dives cannot be shown.") != std::string::npos);
        FUZZ_CHECK(count(page, "<svg ") == 0);
    }
    return 0;
}
