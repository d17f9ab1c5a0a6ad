// Any text that parses must survive both written forms unchanged.

#include "settings/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_round_trip(const velmora::Json& value, const std::string& text) {
    for (const unsigned char c : text) {
        if (c >= 0x80) std::abort();  // both forms are pure ASCII
    }
    const auto again = velmora::parse_json(text);
    if (!again || *again != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = velmora::parse_json(text);
    if (!value) return 0;
    check_round_trip(*value, velmora::to_compact_text(*value));
    check_round_trip(*value, velmora::to_settings_text(*value));
    return 0;
}
