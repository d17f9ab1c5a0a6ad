// Reading a 100 MB file: speed, and memory held against the file's size.

#include "settings/file_io.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

int main() {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / "velmora-bench-file-io";
    fs::create_directories(folder);
    const fs::path file = folder / "big.bin";
    const std::string bytes(100u << 20, 'x');
    if (auto error = velmora::write_file_replacing(file, folder / "big.tmp", bytes)) {
        std::fprintf(stderr, "cannot write %s: %s\n", file.string().c_str(),
                     error->description.c_str());
        return 1;
    }
    std::string out;
    const std::clock_t start = std::clock();
    const auto error = velmora::read_file(file, out);
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    fs::remove_all(folder);
    if (error || out.size() != bytes.size()) {
        std::fprintf(stderr, "read failed\n");
        return 1;
    }
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    std::printf("read_file_100mb: %.0f MB/s\n", seconds > 0 ? mb / seconds : 0.0);
    std::printf("read_file_capacity_per_size: %.3f x\n",
                static_cast<double>(out.capacity()) / static_cast<double>(bytes.size()));
    return 0;
}
