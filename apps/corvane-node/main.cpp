#include <string>
#include <vector>

#include "node/app/run.hpp"
#include "node/http/handlers.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::node::app::node_main(args, corvane::node::http::http_api());
}
