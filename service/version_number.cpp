#include "service/version_number.hpp"

namespace velmora {

std::optional<VersionNumber> parse_version(std::string_view text) {
    VersionNumber number{};
    std::size_t index = 0;
    std::size_t at = 0;
    while (true) {
        if (index == number.size()) return std::nullopt;
        std::uint32_t value = 0;
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            if (value > 0xFFFF) return std::nullopt;
            ++at;
        }
        if (at == first) return std::nullopt;
        number[index++] = static_cast<std::uint16_t>(value);
        if (at == text.size()) return number;
        if (text[at] != '.') return std::nullopt;
        ++at;
    }
}

bool is_newer_version(std::string_view offered, std::string_view running) {
    const std::optional<VersionNumber> next = parse_version(offered);
    const std::optional<VersionNumber> now = parse_version(running);
    return next && now && *next > *now;
}

}  // namespace velmora
