#include "ui/run_entry.hpp"

#include <string_view>

namespace velmora {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Windows paths ignore case and take either slash. Letters outside ASCII are compared as they
// are: a mismatch there only leaves the mark off, and ticking it writes this copy's path.
char folded(char c) {
    if (c == '/') return '\\';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

bool same_path(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (folded(a[i]) != folded(b[i])) return false;
    }
    return true;
}

}  // namespace

bool run_entry_names(const std::string& command, const std::string& executable) {
    if (executable.empty()) return false;
    std::string_view rest(command);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        const std::size_t close = rest.find('"');
        if (close == std::string_view::npos) return false;
        return same_path(rest.substr(0, close), executable);
    }
    // Unquoted, the path ends at a blank; Windows also tries longer runs that take the blanks
    // in, so a path with spaces written without quotes still names this program.
    if (rest.size() < executable.size()) return false;
    if (!same_path(rest.substr(0, executable.size()), executable)) return false;
    return rest.size() == executable.size() || is_space(rest[executable.size()]);
}

}  // namespace velmora
