#include "settings/environment.hpp"

namespace velmora {

Environment current_environment() {
    Environment env;
    env.app_data = environment_folder("APPDATA");
    env.local_app_data = environment_folder("LOCALAPPDATA");
    env.home = home_folder();
    env.exe_dir = executable_folder();
    return env;
}

}  // namespace velmora
