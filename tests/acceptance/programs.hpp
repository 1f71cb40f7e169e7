#pragma once
// Which built program an acceptance test runs: the release build's when
// there is one (mining and syncing under the sanitizers are many times
// slower), else the one of the build the test belongs to.
//
// Header-only; no state.

#include <filesystem>
#include <string>

namespace corvane::acceptance {

inline std::string release_or_own(const char* own, const char* name) {
  const std::filesystem::path release = std::filesystem::path(CORVANE_RELEASE_APPS_DIR) / name / name;
  std::error_code ec;
  return std::filesystem::is_regular_file(release, ec) ? release.string() : std::string(own);
}

}  // namespace corvane::acceptance
