#include "ui/update_installer.hpp"

#include <windows.h>

#include <string>
#include <system_error>

namespace velmora {

std::optional<std::string> start_update_installer(const std::filesystem::path& installer,
                                                  const std::filesystem::path& folder) {
    // The installer takes the rest of its command line after /D= as the folder, unquoted, so
    // it comes last.
    std::wstring command = L"\"" + installer.wstring() + L"\" /S /RUN /D=" +
                           folder.lexically_normal().make_preferred().wstring();
    while (command.size() > 1 && (command.back() == L'\\' || command.back() == L'/'))
        command.pop_back();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(installer.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return "the installer could not be started: " +
               std::system_category().message(static_cast<int>(GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
}

}  // namespace velmora
