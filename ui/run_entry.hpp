#pragma once

// The per-user entry that starts the program when the user signs in to Windows. No Qt here,
// so the Windows half builds and checks on its own.

#include <memory>
#include <optional>
#include <string>

namespace velmora {

inline constexpr const char* RUN_ENTRY_NAME = "Velmora Companion";

struct RunEntryState {
    std::optional<std::string> command;  // the entry's command while it is there and turned on
    std::optional<std::string> error;    // the failure's description when it could not be read
};

class RunEntry {
public:
    virtual ~RunEntry() = default;
    // Read afresh each time: the user may have removed or turned it off elsewhere.
    virtual RunEntryState read() const = 0;
    // Writes or replaces the entry and turns it on; the failure's description, if any.
    virtual std::optional<std::string> write(const std::string& command) = 0;
    // Removes the entry; removing one that is not there succeeds.
    virtual std::optional<std::string> remove() = 0;
};

// True where the system starts programs from such entries (Windows).
bool run_entries_exist();

// The entry of that name under HKCU\Software\Microsoft\Windows\CurrentVersion\Run. Elsewhere
// a stand-in that keeps its value in this process's memory, for tests only.
std::shared_ptr<RunEntry> open_run_entry(const std::string& name);

// The command that starts `executable` (UTF-8, native separators) hidden in the tray.
inline std::string run_entry_command(const std::string& executable) {
    return "\"" + executable + "\" --minimized";
}

// Whether the entry's `command` starts `executable` (UTF-8), read the way Windows reads it:
// the program's path quoted or not, any arguments after it, letters in either case and either
// slash. Only the path is compared, so another copy's entry does not count as this one's.
bool run_entry_names(const std::string& command, const std::string& executable);

}  // namespace velmora
