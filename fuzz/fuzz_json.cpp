// Any text that parses must survive both written forms unchanged, and the compact form
// must read back into the very same text: the outbox holds items as that text and knows
// an item again by it.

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
    const std::string compact = velmora::to_compact_text(*value);
    check_round_trip(*value, compact);
    if (velmora::to_compact_text(*velmora::parse_json(compact)) != compact) std::abort();
    check_round_trip(*value, velmora::to_settings_text(*value));
    return 0;
}
