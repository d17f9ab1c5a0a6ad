// POSIX side of the diagnostics library.

#include "diagnostics/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace velmora::platform {

std::tm local_calendar(std::time_t when) {
    std::tm out{};
    localtime_r(&when, &out);
    return out;
}

std::string os_description() {
    utsname name{};
    if (uname(&name) != 0) return "an unknown POSIX system";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

namespace {

// Everything the handler needs, made before any fault: it may only call async-signal-safe
// functions, so it neither allocates nor formats with the C library.
constexpr std::size_t PATH_ROOM = 4096;
char g_folder[PATH_ROOM];
char g_prefix[1024];
char g_drop_note[PATH_ROOM];
char g_drop_dump[PATH_ROOM];
bool g_installed = false;

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Room for the handler when the fault is a stack overflow.
alignas(16) char g_alt_stack[64 * 1024];

const char* signal_name(int number) {
    switch (number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "signal";
    }
}

bool copy_text(char* to, std::size_t room, const char* from) {
    const std::size_t length = std::strlen(from);
    if (length + 1 > room) return false;
    std::memcpy(to, from, length + 1);
    return true;
}

// Appends `text` at `at` (within `room`), returning the new end.
std::size_t append(char* buffer, std::size_t at, std::size_t room, const char* text) {
    while (*text != '\0' && at + 1 < room) buffer[at++] = *text++;
    buffer[at] = '\0';
    return at;
}

// Decimal digits, at least `width` of them.
std::size_t append_number(char* buffer, std::size_t at, std::size_t room, long long value,
                          int width) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    unsigned long long left = negative ? 0ULL - static_cast<unsigned long long>(value)
                                       : static_cast<unsigned long long>(value);
    do {
        digits[count++] = static_cast<char>('0' + left % 10);
        left /= 10;
    } while (left != 0 && count < 23);
    while (count < width && count < 23) digits[count++] = '0';
    if (negative) at = append(buffer, at, room, "-");
    while (count > 0 && at + 1 < room) buffer[at++] = digits[--count];
    buffer[at] = '\0';
    return at;
}

void write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void on_fatal_signal(int number) {
    const int saved_errno = errno;
    const long long now = static_cast<long long>(time(nullptr));
    char path[PATH_ROOM + 64];
    std::size_t at = append(path, 0, sizeof path, g_folder);
    at = append(path, at, sizeof path, "/crash-");
    at = append_number(path, at, sizeof path, now, 12);
    at = append(path, at, sizeof path, "-");
    at = append_number(path, at, sizeof path, getpid(), 1);
    append(path, at, sizeof path, ".txt");

    char line[1400];
    std::size_t length = append(line, 0, sizeof line, g_prefix);
    length = append(line, length, sizeof line, "fatal signal ");
    length = append_number(line, length, sizeof line, number, 1);
    length = append(line, length, sizeof line, " (");
    length = append(line, length, sizeof line, signal_name(number));
    length = append(line, length, sizeof line, "), time ");
    length = append_number(line, length, sizeof line, now, 1);
    length = append(line, length, sizeof line, " (seconds since 1970, UTC)\n");

    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_all(fd, line, length);
        ::close(fd);
    }
    if (g_drop_note[0] != '\0') ::unlink(g_drop_note);
    if (g_drop_dump[0] != '\0') ::unlink(g_drop_dump);

    // The default action ends the process as the fault would have, core dump and all.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    errno = saved_errno;
    raise(number);
}

}  // namespace

void install_crash_handler(const std::filesystem::path& folder, const std::string& note_prefix,
                           const std::filesystem::path& oldest_to_drop) {
    if (g_installed) return;
    if (!copy_text(g_folder, sizeof g_folder, folder.c_str())) return;
    if (!copy_text(g_prefix, sizeof g_prefix, note_prefix.c_str())) g_prefix[0] = '\0';
    g_drop_note[0] = g_drop_dump[0] = '\0';
    if (!oldest_to_drop.empty()) {
        std::filesystem::path note = oldest_to_drop;
        std::filesystem::path dump = oldest_to_drop;
        copy_text(g_drop_note, sizeof g_drop_note, note.replace_extension(".txt").c_str());
        copy_text(g_drop_dump, sizeof g_drop_dump, dump.replace_extension(".dmp").c_str());
    }

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    sigaltstack(&alt, nullptr);

    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int number : FATAL_SIGNALS) sigaction(number, &action, nullptr);
    g_installed = true;
}

void crash_now() {
    raise(SIGSEGV);
    // Should the signal be blocked or ignored, end all the same.
    _exit(128 + SIGSEGV);
}

}  // namespace velmora::platform
