#include "settings/windows_absence.hpp"

namespace velmora {

bool is_windows_absence(std::uint32_t code) {
    using namespace windows_error;
    switch (code) {
        case FILE_NOT_FOUND:
        case PATH_NOT_FOUND:
        case INVALID_DRIVE:
        case NOT_READY:
        case BAD_NETPATH:
        case DEV_NOT_EXIST:
        case BAD_NET_NAME:
        case INVALID_NAME:
        case BAD_PATHNAME:
        case NETWORK_UNREACHABLE:
            return true;
        default:
            return false;
    }
}

}  // namespace velmora
