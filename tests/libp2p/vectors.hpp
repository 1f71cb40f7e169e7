#pragma once
// Reads the committed vector files: one record a line, fields split by
// spaces, '#' lines skipped.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::libp2p::test {

inline std::vector<std::vector<std::string>> read_vectors(const std::string& name) {
  std::ifstream in(std::string(CORVANE_LIBP2P_TEST_DATA) + "/" + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvane::libp2p::test
