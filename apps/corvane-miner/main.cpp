// corvane-miner: the VPoRAM miner. Everything lives in the miner module.

#include "miner/program.hpp"

int main(int argc, char** argv) { return corvane::miner::miner_main(argc, argv); }
