#include "bmpgen.h"
