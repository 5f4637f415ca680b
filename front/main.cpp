// wqn: the front end of the emulated machine.
#include "front/commands.h"

int main(int argc, char** argv) { return wqn::front::runCommandLine(argc, argv); }
