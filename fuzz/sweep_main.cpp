// wqn_sweep: the fault sweeps (fuzz/sweeps.h).
#include "fuzz/sweeps.h"

int main(int argc, char** argv) { return wqn::fuzz::SweepMain(argc, argv); }
