// The reviruv executable: the whole command line is in the reviruv_cli library.
#include "cli/run.h"

using namespace reviruv;

int main(int argc, char** argv) {
    return reviruv_main(argc, argv);
}
