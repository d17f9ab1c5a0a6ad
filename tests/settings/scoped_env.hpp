#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::test {

// Sets (or, given nothing, removes) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : _name(name) {
        _old = read(name);
        apply(value);
    }
    ~ScopedEnv() { apply(_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static std::optional<std::string> read(const char* name) {
        const char* raw = std::getenv(name);
        return raw ? std::optional<std::string>(raw) : std::nullopt;
    }

    void apply(const std::optional<std::string>& value) {
#ifdef _WIN32
        // The C runtime removes a variable set to empty text.
        _putenv_s(_name.c_str(), value ? value->c_str() : "");
#else
        if (value) {
            setenv(_name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(_name.c_str());
        }
#endif
    }

    std::string _name;
    std::optional<std::string> _old;
};

// Runs with the given current folder and puts the old one back.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& folder)
        : _old(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(_old); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path _old;
};

}  // namespace velmora::test
