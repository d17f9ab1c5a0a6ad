#include "support/wine.hpp"

namespace velmora::test {

bool under_wine() {
    return false;
}

}  // namespace velmora::test
