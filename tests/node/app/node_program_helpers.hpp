#pragma once
// Shared by the tests that run the node program beside the JavaScript
// libp2p peer of tests/interop: whether that peer can run here. A plain
// function, no state.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::node::app {

// Why the JavaScript peer in `interop_dir` cannot run, or nothing when it can.
inline std::optional<std::string> missing_js_peer(const std::filesystem::path& interop_dir) {
  FILE* p = ::popen("node --version 2>/dev/null", "r");
  char buf[64] = {};
  const bool read = p && std::fgets(buf, sizeof buf, p);
  if (p) ::pclose(p);
  if (!read || buf[0] != 'v' || std::atoi(buf + 1) < 20) return "Node.js 20 or later not found";
  if (!std::filesystem::exists(interop_dir / "node_modules/libp2p")) {
    return "packages not installed (npm ci in tests/interop)";
  }
  return std::nullopt;
}

}  // namespace corvane::node::app
