#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

struct UpdateCheck {
    UpdateCheck() = default;
    UpdateCheck(bool ok_, std::string reason_, std::shared_ptr<void> hold_ = {})
        : ok(ok_), reason(std::move(reason_)), hold(std::move(hold_)) {}

    bool ok = false;
    std::string reason;  // when not ok: one line for "Update not installed: {reason} — …"
    // A checked download held open from before its checks: nobody can change, rename or delete
    // it until the last copy of this goes, once the installer has started from it.
    std::shared_ptr<void> hold;
};

// Whether a click on the update notice may install in one step: Windows, a copy installed by our
// installer (its uninstall entry names this program's folder) whose executable is validly signed.
// Elsewhere not ok, with the reason for the log.
UpdateCheck one_click_update_applies(const std::filesystem::path& program_exe);

// The same with the uninstall entry read from another key under HKEY_CURRENT_USER, so that a
// test never touches a real installation's entry.
UpdateCheck one_click_update_applies_under(const std::filesystem::path& program_exe,
                                           std::string_view uninstall_key);

// Before a downloaded installer runs: a valid Authenticode signature, signed by the same leaf
// certificate as `signed_like` (the running program), and a version resource naming `product`
// and `version` whose fixed file version comes after `running`: never an older or the same build.
UpdateCheck verify_update(const std::filesystem::path& file,
                          const std::filesystem::path& signed_like, std::string_view product,
                          std::string_view version, std::string_view running);

}  // namespace velmora
