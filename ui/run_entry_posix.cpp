#include "ui/run_entry.hpp"

#include <map>
#include <mutex>

namespace velmora {
namespace {

// One value per name for the whole process, like the registry it stands in for.
class MemoryRunEntry : public RunEntry {
public:
    explicit MemoryRunEntry(std::string name) : _name(std::move(name)) {}

    RunEntryState read() const override {
        const std::lock_guard lock(mutex());
        const auto found = values().find(_name);
        if (found == values().end()) return {};
        return {found->second, std::nullopt};
    }

    std::optional<std::string> write(const std::string& command) override {
        const std::lock_guard lock(mutex());
        values()[_name] = command;
        return std::nullopt;
    }

    std::optional<std::string> remove() override {
        const std::lock_guard lock(mutex());
        values().erase(_name);
        return std::nullopt;
    }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::map<std::string, std::string>& values() {
        static std::map<std::string, std::string> instance;
        return instance;
    }

    std::string _name;
};

}  // namespace

bool run_entries_exist() {
    return false;
}

std::shared_ptr<RunEntry> open_run_entry(const std::string& name) {
    return std::make_shared<MemoryRunEntry>(name);
}

}  // namespace velmora
