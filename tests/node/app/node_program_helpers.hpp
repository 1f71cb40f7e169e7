#pragma once
// Helpers shared by the tests that run the node program beside other
// processes: reading fields of its log lines, and whether the JavaScript
// libp2p peer of tests/interop can run here. Plain functions, no state.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::node_app {

// The value of `key=` in a log line (up to the next space).
inline std::string field(const std::string& line, std::string_view key) {
  std::string needle(1, ' ');
  needle.append(key).push_back('=');
  const auto at = line.find(needle);
  if (at == std::string::npos) return {};
  const auto start = at + needle.size();
  return line.substr(start, line.find(' ', start) - start);
}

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

}  // namespace corvane::node_app
