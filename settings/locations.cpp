#include "settings/locations.hpp"

namespace velmora {

Locations locations_from(const Environment& env) {
    Locations out;
    out.settings_folder = env.app_data / "Velmora";
    out.config_path = out.settings_folder / "config.json";
    out.queue_path = out.settings_folder / "outbox.json";
    out.default_save_path = env.local_app_data / "MarblesOnStream" / "Saved" / "SaveGames";
    out.log_folder = env.local_app_data / "Velmora" / "logs";
    out.crash_folder = env.local_app_data / "Velmora" / "crashes";
    out.updates_folder = env.local_app_data / "Velmora" / "updates";
    out.exe_dir = env.exe_dir;
    // Resources ship beside the executable.
    out.base_dir = env.exe_dir;
    return out;
}

const Locations& locations() {
    static const Locations fixed = locations_from(current_environment());
    return fixed;
}

}  // namespace velmora
