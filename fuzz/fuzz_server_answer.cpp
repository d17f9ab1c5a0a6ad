// Any body at all as the server's answer to the statistics fetch: reading it and making
// the overlay texts must neither crash nor throw, and a number must come out as a text
// that reads back as the same number.

#include "capture/obs_stats.hpp"
#include "service/endpoints.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::HttpResponse response;
    response.failure = velmora::HttpFailure::none;
    response.status = 200;
    response.body.assign(reinterpret_cast<const char*>(data), size);
    const auto answer = velmora::answer_object(response);
    if (!answer) return 0;
    if (!answer->is_object()) std::abort();
    for (const auto& [key, file] : velmora::OBS_FILES) {
        (void)file;
        const auto found = answer->find(key);
        const velmora::Json* value = found == answer->end() ? nullptr : &*found;
        const std::string text = velmora::obs_value_text(value);
        if (value == nullptr || !value->is_number()) continue;
        char* end = nullptr;
        const double read_back = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size()) std::abort();
        if (value->is_number_float()) {
            const double number = value->get<double>();
            if (std::isfinite(number) && read_back != number) std::abort();
        } else if (value->is_number_unsigned()) {
            if (text != std::to_string(value->get<std::uint64_t>())) std::abort();
        } else if (text != std::to_string(value->get<std::int64_t>())) {
            std::abort();
        }
    }
    return 0;
}
