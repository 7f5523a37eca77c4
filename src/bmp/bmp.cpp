#include "bmp/bmp.h"
// Placeholder: being written.
