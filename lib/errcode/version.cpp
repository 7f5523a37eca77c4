#include "reviruv/version.h"

namespace reviruv {

Version version() {
    return Version{REVIRUV_VERSION_MAJOR, REVIRUV_VERSION_MINOR, REVIRUV_VERSION_PATCH};
}

const char* version_string() {
    return REVIRUV_VERSION_STRING;
}

}  // namespace reviruv
