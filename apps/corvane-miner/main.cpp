// corvane-miner: the VPoRAM miner. Everything lives in the miner module.

#include "miner/program.hpp"
#include "support_io/process.hpp"

int main(int argc, char** argv) {
  corvane::support_io::ignore_broken_pipe();
  return corvane::miner::miner_main(argc, argv);
}
