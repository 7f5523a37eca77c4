#include "main/main.h"
#ifndef REVIRUV_NO_MAIN_FUNCTION
int main(int argc, char** argv) { return reviruv_main(argc, argv); }
#endif
