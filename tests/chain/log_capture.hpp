#pragma once
// Collects the log lines written while it lives; given a target, only that
// target's lines (a dataset generated on the way logs a line of its own).

#include <string>
#include <string_view>
#include <vector>

#include "support_io/log.hpp"

namespace corvane::node_test {

class LogCapture {
 public:
  explicit LogCapture(std::string target = {}) : target_(target.empty() ? "" : " " + target + ": ") {
    support_io::log::set_sink([this](std::string_view line) {
      if (target_.empty() || line.find(target_) != std::string_view::npos) lines_.emplace_back(line);
    });
  }
  ~LogCapture() { support_io::log::reset_sink(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string target_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::node_test
