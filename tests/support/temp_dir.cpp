#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace velmora::test {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream name;
    name << "velmora-test-" << rd() << '-' << stamp << '-' << counter++;
    _path = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(_path);
}

namespace {

// Each entry once, children first, whatever fails. The library's remove_all goes round for
// ever under Wine when a deleted file stays until this process closes it, as the outbox lock
// file does, held and shared for deletion until the process ends.
void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        std::vector<std::filesystem::path> children;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
             it.increment(ec)) {
            children.push_back(it->path());
        }
        for (const auto& child : children) remove_tree(child);
    }
    std::filesystem::remove(path, ec);
}

}  // namespace

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may have taken permissions away; give them back so that removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(
             _path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    remove_tree(_path);
}

void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << file;
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_or_empty(const std::filesystem::path& file) {
    std::error_code error;
    return std::filesystem::exists(file, error) ? read_bytes(file) : std::string();
}

}  // namespace velmora::test
