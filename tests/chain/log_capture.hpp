#pragma once
// Collects the log lines written while it lives.

#include <string>
#include <string_view>
#include <vector>

#include "support_io/log.hpp"

namespace corvane::node_test {

class LogCapture {
 public:
  LogCapture() {
    support_io::log::set_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { support_io::log::reset_sink(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace corvane::node_test
