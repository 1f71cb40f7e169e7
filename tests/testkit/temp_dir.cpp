/*
 * Creates a uniquely named directory with mkdtemp and, on destruction, removes it recursively,
 * ignoring errors.
 */
#include "testkit/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace corvane::testkit {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::testkit
