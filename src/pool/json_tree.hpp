#pragma once
// Internal to the pool's JSON files (ledger, PPLNS snapshot): a JSON
// document read into a tree that keeps what a DOM would hide. Objects keep
// every member in document order, repeated keys included, so the file
// readers can refuse a field given twice in one record while letting a map
// keep its last value. Arrays made only of integers 0..255 (hashes, encoded
// transactions) are held as bytes. Bounded: nesting depth and node count are
// capped before anything is allocated for them. Plain values; no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace corvane::pool::json {

inline constexpr std::size_t MAX_DEPTH = 64;

struct Value {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Bytes, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t number = 0;                             // Unsigned
  std::string text;                                     // String
  std::vector<std::uint8_t> bytes;                      // Bytes: a non-empty array of integers 0..255
  std::vector<Value> items;                             // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in document order, repeats kept

  // Defined where Value is complete: a member that holds Value inside a pair
  // cannot have its special members generated within Value's own definition.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};

// One JSON document and nothing after it but whitespace. The error is the
// reader's description with its position.
support::Result<Value, std::string> parse(std::string_view text, std::size_t max_nodes);

// What a value is, for error texts ("a string", "an integer", …).
std::string describe(const Value& v);

// Invalid UTF-8 sequences become U+FFFD: names that come from miners must
// never make a save fail.
std::string sanitize_utf8(std::string_view text);

// Reading and replacing a whole JSON file of the pool. Only "not found"
// means absent: any other failure to examine or read the file is an error,
// so a save never writes an empty document over one that could not be read.
struct FileFailure {
  std::error_code code;
  std::string text;  // the system's description, or why the content was refused
};
support::Result<std::optional<std::string>, FileFailure> read_file(const std::filesystem::path& path,
                                                                   std::size_t max_bytes);
// Through "<stem>.tmp", synced and renamed over the path.
support::Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace corvane::pool::json
