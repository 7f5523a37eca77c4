#include "reviruv/reviruv.h"

std::FILE* qrf_info = nullptr;
std::FILE* qrf_debug = nullptr;
