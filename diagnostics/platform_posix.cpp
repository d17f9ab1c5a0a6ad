// POSIX side of the diagnostics library.

#include "diagnostics/platform.hpp"

#include "diagnostics/crash_text.hpp"
#include "settings/thread_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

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
using PathText = crash_text::FixedText<char, PATH_ROOM + 64>;
char g_folder[PATH_ROOM];
char g_prefix[1024];
char g_drop_note[PATH_ROOM];
char g_drop_dump[PATH_ROOM];
bool g_installed = false;
// Set by the first fatal signal: any later one ends the process at once.
std::atomic<int> g_reporting{0};
// Set by std::terminate before its abort; the type of the exception it ended on, if any.
std::atomic<int> g_after_terminate{0};
std::atomic<const char*> g_terminate_type{nullptr};

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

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

void write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void end_by(int number) {
    // The default action ends the process as the fault would have, core dump and all.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    raise(number);
    // The signal is blocked while its handler runs: let it through.
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + number);
}

// A new file of its own: a name already taken (two crashes in one millisecond, a process id
// used again) gets a count.
int create_note(PathText& path, unsigned long long seconds, unsigned milliseconds) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = PathText();
        path.add(g_folder).add("/");
        crash_text::add_report_stem(path, seconds, milliseconds,
                                    static_cast<unsigned long long>(getpid()), attempt);
        path.add(".txt");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void on_fatal_signal(int number) {
    if (g_reporting.exchange(1) != 0) end_by(number);
    const int saved_errno = errno;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto seconds = static_cast<unsigned long long>(now.tv_sec);

    crash_text::FixedText<char, 1400> line;
    line.add(g_prefix).add("fatal signal ").add_number(static_cast<unsigned long long>(number));
    line.add(" (").add(signal_name(number)).add(")");
    if (number == SIGABRT && g_after_terminate.load() != 0) {
        line.add(" after std::terminate");
        if (const char* type = g_terminate_type.load()) line.add(" (exception ").add(type).add(")");
    }
    line.add(", time ").add_number(seconds).add(" (seconds since 1970, UTC)\n");

    PathText path;
    const int fd = create_note(path, seconds, static_cast<unsigned>(now.tv_nsec / 1000000) % 1000);
    if (fd >= 0) {
        write_all(fd, line.c_str(), line.size());
        ::close(fd);
    }
    if (g_drop_note[0] != '\0') ::unlink(g_drop_note);
    if (g_drop_dump[0] != '\0') ::unlink(g_drop_dump);
    errno = saved_errno;
    end_by(number);
}

[[noreturn]] void on_terminate() {
    // Only what needs no heap: the mangled name of the exception's type.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        g_terminate_type = type->name();
    }
    g_after_terminate = 1;
    std::abort();
}

}  // namespace

void install_crash_handler(const std::filesystem::path& folder, const std::string& note_prefix,
                           const std::string& oldest_to_drop, std::chrono::milliseconds) {
    if (g_installed) return;
    if (!copy_text(g_folder, sizeof g_folder, folder.c_str())) return;
    if (!copy_text(g_prefix, sizeof g_prefix, note_prefix.c_str())) g_prefix[0] = '\0';
    g_drop_note[0] = g_drop_dump[0] = '\0';
    if (!oldest_to_drop.empty()) {
        copy_text(g_drop_note, sizeof g_drop_note, (folder / (oldest_to_drop + ".txt")).c_str());
        copy_text(g_drop_dump, sizeof g_drop_dump, (folder / (oldest_to_drop + ".dmp")).c_str());
    }

    guard_this_thread();

    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // A fault inside the handler, of any kind, ends the process at once.
    sigemptyset(&action.sa_mask);
    for (const int number : FATAL_SIGNALS) sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int number : FATAL_SIGNALS) sigaction(number, &action, nullptr);
    std::set_terminate(on_terminate);
    g_installed = true;
}

void crash_now() {
    raise(SIGSEGV);
    // Should the signal be blocked or ignored, end all the same.
    _exit(128 + SIGSEGV);
}

}  // namespace velmora::platform
