#pragma once
// Internal to the pool's JSON files: reading records out of a json::Value
// tree by the files' rules. A record is an object (keys in any order,
// unknown keys skipped, a key given twice refused) or, where allowed, an
// array of its field values in order. Every error names the fault and where
// it is, as a path from the document root ("$.credits[0].height").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core_types/hash.hpp"
#include "pool/json_tree.hpp"
#include "support/result.hpp"

namespace corvane::pool::records {

// A value of the tree, or one element of a byte array, or nothing (an
// absent optional field).
struct Ref {
  const json::Value* value = nullptr;
  bool is_byte = false;
  std::uint8_t byte = 0;

  Ref() = default;
  explicit Ref(const json::Value& v) : value(&v) {}
  static Ref of_byte(std::uint8_t b) {
    Ref r;
    r.is_byte = true;
    r.byte = b;
    return r;
  }
  bool present() const { return value != nullptr || is_byte; }
  bool is(json::Value::Type t) const { return value != nullptr && value->type == t; }
  std::string describe() const;
};

template <class T>
using Read = support::Result<T, std::string>;

struct FieldSpec {
  std::string_view name;
  bool required;
};

// The record's fields in the order of `fields`; an absent optional one is an
// empty Ref. Positional form: too few values for the required fields, or
// more values than fields, is an error.
Read<std::vector<Ref>> fields_of(Ref node, const std::string& where, const std::vector<FieldSpec>& fields,
                                 bool allow_positional = true);

// The elements of an array.
Read<std::vector<Ref>> elements_of(Ref node, const std::string& where);

Read<std::string> text_of(Ref node, const std::string& where);
Read<std::uint64_t> u64_of(Ref node, const std::string& where);
Read<std::uint32_t> u32_of(Ref node, const std::string& where);
// Exactly 32 integers 0..255.
Read<core_types::Hash> hash_of(Ref node, const std::string& where);
// Any number of integers 0..255.
Read<std::vector<std::uint8_t>> bytes_of(Ref node, const std::string& where);
// An object of name -> amount; a repeated name keeps its last value.
Read<std::map<std::string, std::uint64_t>> amount_map_of(Ref node, const std::string& where);

// A tagged union: the bare string of a variant without fields, or an object
// with the variant's name as its single key. `body` is empty for the string
// form and the null value of the object form.
struct Tagged {
  std::string name;
  Ref body;
};
Read<Tagged> tagged_of(Ref node, const std::string& where);

template <class T, class F>
Read<std::vector<T>> list_of(Ref node, const std::string& where, F&& read_item) {
  auto items = elements_of(node, where);
  if (!items) return support::err(std::move(items).error());
  std::vector<T> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = read_item((*items)[i], where + "[" + std::to_string(i) + "]");
    if (!item) return support::err(std::move(item).error());
    out.push_back(std::move(item).value());
  }
  return out;
}

std::string type_error(Ref node, std::string_view expected, const std::string& where);

}  // namespace corvane::pool::records
