#include <string>
#include <vector>

#include "node/app/http_hook.hpp"
#include "node/app/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::node_app::node_main(args, corvane::node_app::not_found_router());
}
