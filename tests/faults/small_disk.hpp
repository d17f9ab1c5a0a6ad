#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velmora::test {

// A small tmpfs mounted over a folder, which a test fills to the last byte and frees again.
// Mounting needs root; where the machine refuses it, `mounted()` is false and `refusal()`
// says why, so the test can skip visibly.
class SmallDisk {
public:
    SmallDisk(std::filesystem::path folder, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return _mounted; }
    const std::string& refusal() const { return _refusal; }

    void fill();        // a filler file takes every byte left
    void free_space();  // the filler goes

private:
    std::filesystem::path _folder;
    bool _mounted = false;
    std::string _refusal;
};

}  // namespace velmora::test
