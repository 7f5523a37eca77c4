// The reviruv executable: the whole command line is in the reviruv_cli library.
#include "main/main.h"

int main(int argc, char** argv) {
    return reviruv_main(argc, argv);
}
