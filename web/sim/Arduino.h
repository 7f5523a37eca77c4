// Just enough of Arduino for the Reviruv library's transports in the page's
// display simulator (WebAssembly) and its host twin: the types and nothing
// else; the recorder in Wire.h stands in for the bus.
#ifndef ARDUINO_H
#define ARDUINO_H
#include <stddef.h>
#include <stdint.h>
#endif
