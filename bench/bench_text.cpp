// Speed of result-file decoding, first-row reading and the compact JSON form, on 10 MB
// texts built in memory, and the heap a decode needs beyond its input.

#include "capture/first_csv_row.hpp"
#include "capture/result_file.hpp"
#include "settings/json_text.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>

// Heap accounting: every allocation carries its size in front so that the peak can be
// followed without any OS call.
namespace {

constexpr std::size_t HEADER = 16;
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void* counted_alloc(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + HEADER));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    const std::size_t now = heap_now += size;
    std::size_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
    return block + HEADER;
}

void counted_free(void* p) {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - HEADER;
    heap_now -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_alloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_alloc(size);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    counted_free(p);
}

namespace {

constexpr std::size_t TARGET_SIZE = 10 * 1000 * 1000;
constexpr int REPETITIONS = 10;

volatile std::size_t keep_alive = 0;

// A race result: a header and rows of players, some with names outside ASCII.
std::string race_csv() {
    const char* names[] = {"Zoë",  "Дмитрий", "marble_fan", "日本のビー玉",
                           "José", "Ωmega",   "plain"};
    std::string text = "SnapshotId,Place,Player,Time,Points,Marble\r\n";
    for (int row = 0; text.size() < TARGET_SIZE; ++row) {
        // Appended piece by piece: GCC 12 warns wrongly on "literal" + std::string.
        text += "a1b2c3d4,";
        text += std::to_string(row + 1);
        text += ',';
        text += names[row % 7];
        text += ',';
        text += std::to_string(60000 + row % 9000);
        text += ',';
        text += std::to_string(row % 100);
        text += ",\"Blue, the Fast\"\r\n";
    }
    return text;
}

std::string latin1_csv() {
    const char* names[] = {"Jos\xE9", "M\xFCller", "plain_name", "Fran\xE7ois", "\xC5sa"};
    std::string text = "SnapshotId,Place,Player,Time\r\n";
    for (int row = 0; text.size() < TARGET_SIZE; ++row) {
        text += "a1b2c3d4,";
        text += std::to_string(row + 1);
        text += ',';
        text += names[row % 5];
        text += ',';
        text += std::to_string(60000 + row);
        text += "\r\n";
    }
    return text;
}

// UTF-16 little-endian with its mark, from UTF-8 text (well-formed by construction).
std::string to_utf16le(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    auto put = [&](std::uint32_t unit) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp;
        std::size_t length;
        if (b < 0x80) {
            cp = b;
            length = 1;
        } else if (b < 0xE0) {
            cp = b & 0x1F;
            length = 2;
        } else if (b < 0xF0) {
            cp = b & 0x0F;
            length = 3;
        } else {
            cp = b & 0x07;
            length = 4;
        }
        for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (utf8[i + k] & 0x3F);
        i += length;
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Throughput of the fastest of the repetitions, after one warm-up run: the machine is
// shared, and the fastest run is the one least disturbed by others.
double megabytes_per_second(std::size_t bytes, const std::function<void()>& run) {
    run();
    double best = 1e300;
    for (int i = 0; i < REPETITIONS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed.count() < best) best = elapsed.count();
    }
    return static_cast<double>(bytes) / 1e6 / best;
}

void report(const char* name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name, value, unit);
}

void bench_decode(const char* name, const std::string& bytes) {
    report(name,
           megabytes_per_second(
               bytes.size(),
               [&] {
                   const std::string text = velmora::decode_result_bytes(std::string_view(bytes));
                   keep_alive = keep_alive + text.size() + velmora::first_csv_row(text).size();
               }),
           "MB/s");
}

// Heap in use at the decode's peak, as a multiple of the input: the input itself
// counts 1.
void bench_peak(const char* name, const std::string& bytes) {
    std::string input = bytes;
    const std::size_t before = heap_now.load() - input.size();
    heap_peak = heap_now.load();
    const std::string text = velmora::decode_result_bytes(std::move(input));
    keep_alive = keep_alive + text.size();
    report(name, static_cast<double>(heap_peak.load() - before) / bytes.size(), "x input");
}

}  // namespace

int main() {
    const std::string utf8 = race_csv();
    const std::string utf16 = to_utf16le(utf8);
    const std::string latin1 = latin1_csv();
    const std::string bom_utf8 =
        "\xEF\xBB\xBF" + utf8.substr(0, utf8.size() / 2) + "\xFF" + utf8.substr(utf8.size() / 2);

    bench_decode("decode_utf8", utf8);
    report("decode_utf8_move",
           megabytes_per_second(
               utf8.size(),
               [&] {
                   std::string input = utf8;  // the copy is part of the figure: a fair floor
                   keep_alive = keep_alive + velmora::decode_result_bytes(std::move(input)).size();
               }),
           "MB/s");
    bench_decode("decode_utf16le", utf16);
    bench_decode("decode_latin1", latin1);
    bench_decode("decode_utf8_bom_repair", bom_utf8);

    const std::string nuls = velmora::decode_result_bytes(std::string_view(utf16).substr(2));
    report("first_csv_row_utf8",
           megabytes_per_second(
               utf8.size(), [&] { keep_alive = keep_alive + velmora::first_csv_row(utf8).size(); }),
           "MB/s");
    report("first_csv_row_with_nuls",
           megabytes_per_second(
               nuls.size(), [&] { keep_alive = keep_alive + velmora::first_csv_row(nuls).size(); }),
           "MB/s");

    bench_peak("decode_peak_utf8", utf8);
    bench_peak("decode_peak_utf16le", utf16);
    bench_peak("decode_peak_latin1", latin1);

    velmora::Json payload;
    payload["streamer_username"] = "marble_fan";
    payload["csv_content"] = utf8;
    payload["summary_csv_content"] = "SnapshotId,Status\r\na1b2c3d4,Final\r\n";
    payload["map_csv_content"] = "MapName,Creator\r\nLoop de Zoë,someone\r\n";
    report("to_compact_text",
           megabytes_per_second(
               utf8.size(),
               [&] { keep_alive = keep_alive + velmora::to_compact_text(payload).size(); }),
           "MB/s");
    return 0;
}
