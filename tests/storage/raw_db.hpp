#pragma once
// Direct access to a chain database's column families, for checking exact
// bytes and for planting damaged values. Reading works beside an open store
// (it sees what was committed when it starts); writing needs the store closed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::storage_test {

// family name -> key -> value, every family including "default".
using Dump = std::map<std::string, std::map<std::string, std::string>>;

Dump dump(const std::filesystem::path& db);
std::vector<std::string> family_names(const std::filesystem::path& db);
struct RawEdit {
  std::string family;
  std::string key;
  std::optional<std::string> value;  // none: delete the key
};
void raw_edit(const std::filesystem::path& db, const std::vector<RawEdit>& edits);

template <class Bytes>
std::string str(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace corvane::storage_test
