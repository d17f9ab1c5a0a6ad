// Any bytes at all: decoding must give well-formed UTF-8, and reading and pairing the
// decoded texts must neither crash nor throw.

#include "capture/first_csv_row.hpp"
#include "capture/matching_summary.hpp"
#include "capture/result_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t trail = 0;
        std::uint32_t cp = b;
        if (b >= 0xF0) {
            trail = 3;
            cp = b & 0x07;
        } else if (b >= 0xE0) {
            trail = 2;
            cp = b & 0x0F;
        } else if (b >= 0xC0) {
            trail = 1;
            cp = b & 0x1F;
        } else if (b >= 0x80) {
            return false;
        }
        if (text.size() - i <= trail) return false;
        for (std::size_t k = 1; k <= trail; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[trail] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += trail + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = velmora::decode_result_bytes(bytes);
    if (!is_utf8(text)) std::abort();
    if (velmora::decode_result_bytes(std::string(bytes)) != text) std::abort();

    const velmora::CsvRecord record = velmora::first_csv_row(text);
    for (const auto& [name, value] : record) {
        if (!is_utf8(name) || !is_utf8(value)) std::abort();
    }
    // Raw bytes too: the reader is public and must hold up on any text.
    (void)velmora::first_csv_row(bytes);

    const std::string_view result = std::string_view(text).substr(0, text.size() / 2);
    const std::string_view summary = std::string_view(text).substr(text.size() / 2);
    const auto paired = velmora::matching_summary(result, summary);
    if (paired && !paired->empty() && *paired != summary) std::abort();
    return 0;
}
