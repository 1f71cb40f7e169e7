/*
 * Ignores broken pipes, copies the arguments after the program name and runs the node with the
 * HTTP API's handlers; the node's result is the exit status.
 */
#include <string>
#include <vector>

#include "node/app/run.hpp"
#include "node/http/handlers.hpp"
#include "support_io/process.hpp"

int main(int argc, char** argv) {
  corvane::support_io::ignore_broken_pipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::node::app::node_main(args, corvane::node::http::http_api());
}
