/*
 * Passes the arguments after the program name, plus the stdout and stderr descriptors, to the
 * keygen module; its result becomes the exit status.
 */
#include <unistd.h>

#include <string_view>
#include <vector>

#include "keygen/keygen.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return corvane::keygen::main_with(args, STDOUT_FILENO, STDERR_FILENO);
}
