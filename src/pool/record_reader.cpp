/*
 * Turns nodes of a parsed json::Value tree into typed values, and every failure returns a message
 * ending in the path it was read at. Ref stands for a tree node, a single byte of a collapsed byte
 * array, or nothing. elements_of and fields_of break containers into Refs, and the scalar readers
 * check one Ref's type and range. list_of in the header joins them, indexing the path as it goes,
 * and stops at the first failing item.
 */
#include "pool/record_reader.hpp"

namespace corvane::pool::records {

using support::err;
using Type = json::Value::Type;

// A byte Ref has no tree node, so its value is printed directly, and an empty Ref reads as
// "nothing".
std::string Ref::describe() const {
  if (is_byte) return "integer `" + std::to_string(byte) + "`";
  if (!value) return "nothing";
  return json::describe(*value);
}

// Example: "invalid type: <description>, expected a string at $[0].worker_name".
std::string type_error(Ref node, std::string_view expected, const std::string& where) {
  return "invalid type: " + node.describe() + ", expected " + std::string(expected) + " at " + where;
}

namespace {
std::string missing(std::string_view name, const std::string& where) {
  return "missing field `" + std::string(name) + "` at " + where;
}
}  // namespace

Read<std::vector<Ref>> elements_of(Ref node, const std::string& where) {
  std::vector<Ref> out;
  // A Bytes node yields one byte Ref per element, so callers see integers exactly as in an
  // ordinary array.
  if (node.is(Type::Bytes)) {
    out.reserve(node.value->bytes.size());
    for (const auto b : node.value->bytes) out.push_back(Ref::of_byte(b));
    return out;
  }
  // An empty Ref fails here too, since is() is false without a value.
  if (!node.is(Type::Array)) return err(type_error(node, "an array", where));
  out.reserve(node.value->items.size());
  for (const auto& v : node.value->items) out.emplace_back(v);
  return out;
}

Read<std::vector<Ref>> fields_of(Ref node, const std::string& where, const std::vector<FieldSpec>& fields,
                                 bool allow_positional) {
  // Slots start as empty Refs; present() tells an assigned slot from an absent field.
  std::vector<Ref> out(fields.size());
  if (node.is(Type::Object)) {
    // Each key is compared with every spec, and a key matching none is skipped.
    for (const auto& [key, value] : node.value->members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (out[i].present()) return err("duplicate field `" + key + "` at " + where);
        out[i] = Ref(value);
      }
    }
  } else if (allow_positional && (node.is(Type::Array) || node.is(Type::Bytes))) {
    auto items = elements_of(node, where);
    if (!items) return err(std::move(items).error());
    // Fewer values than fields pass this check, and the required check below catches them.
    // Example: with two required fields and one optional, [a, b] passes and [a] fails.
    if (items->size() > fields.size()) {
      return err("invalid length " + std::to_string(items->size()) + ", expected at most " +
                 std::to_string(fields.size()) + " elements at " + where);
    }
    for (std::size_t i = 0; i < items->size(); ++i) out[i] = (*items)[i];
  } else {
    return err(type_error(node, allow_positional ? "a record (object or array)" : "an object", where));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Applies to both forms.
    if (fields[i].required && !out[i].present()) return err(missing(fields[i].name, where));
  }
  return out;
}

Read<std::string> text_of(Ref node, const std::string& where) {
  if (!node.is(Type::String)) return err(type_error(node, "a string", where));
  return node.value->text;
}

Read<std::uint64_t> u64_of(Ref node, const std::string& where) {
  // A byte Ref from elements_of reads as its integer.
  if (node.is_byte) return std::uint64_t{node.byte};
  if (node.is(Type::Unsigned)) return node.value->number;
  // A number of the wrong kind is an invalid value, and any other type is an invalid type.
  if (node.is(Type::Negative) || node.is(Type::Float)) {
    return err("invalid value: " + node.describe() + ", expected u64 at " + where);
  }
  return err(type_error(node, "u64", where));
}

Read<std::uint32_t> u32_of(Ref node, const std::string& where) {
  auto v = u64_of(node, where);
  // Any u64_of failure, a string included, is reported as an invalid u32 value.
  if (!v) return err("invalid value: " + node.describe() + ", expected u32 at " + where);
  // Example: 4294967296 fails, and 4294967295 reads.
  if (*v > UINT32_MAX) return err("invalid value: " + node.describe() + ", expected u32 at " + where);
  return static_cast<std::uint32_t>(*v);
}

Read<std::vector<std::uint8_t>> bytes_of(Ref node, const std::string& where) {
  if (node.is(Type::Bytes)) return node.value->bytes;
  if (node.is(Type::Array)) {
    if (node.value->items.empty()) return std::vector<std::uint8_t>{};
    // Collapsed on reading unless some element is not an integer 0..255.
    for (std::size_t i = 0; i < node.value->items.size(); ++i) {
      const Ref item(node.value->items[i]);
      // Rejects a negative number, a float, a non-number, or anything above 255, naming the
      // element's index.
      if (!item.is(Type::Unsigned) || item.value->number > 255) {
        return err("invalid value: " + item.describe() + ", expected u8 at " + where + "[" + std::to_string(i) + "]");
      }
    }
  }
  return err(type_error(node, "an array of integers 0 to 255", where));
}

Read<core_types::Hash> hash_of(Ref node, const std::string& where) {
  auto bytes = bytes_of(node, where);
  if (!bytes) return err(std::move(bytes).error());
  // Example: 31 bytes gives "invalid length 31, expected an array of 32 bytes".
  if (bytes->size() != 32) {
    return err("invalid length " + std::to_string(bytes->size()) + ", expected an array of 32 bytes at " + where);
  }
  core_types::Hash h;
  std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
  return h;
}

Read<std::map<std::string, std::uint64_t>> amount_map_of(Ref node, const std::string& where) {
  if (!node.is(Type::Object)) return err(type_error(node, "a map", where));
  std::map<std::string, std::uint64_t> out;
  for (const auto& [key, value] : node.value->members) {
    // The key goes into the path in brackets, as in "$.payouts[alice]".
    auto amount = u64_of(Ref(value), where + "[" + key + "]");
    if (!amount) return err(std::move(amount).error());
    out[key] = *amount;
  }
  return out;
}

Read<Tagged> tagged_of(Ref node, const std::string& where) {
  // The string form carries no body.
  if (node.is(Type::String)) return Tagged{node.value->text, Ref()};
  if (!node.is(Type::Object)) return err(type_error(node, "a variant name or an object of one variant", where));
  if (node.value->members.size() != 1) {
    return err("invalid length " + std::to_string(node.value->members.size()) +
               ", expected an object with exactly one variant at " + where);
  }
  const auto& [name, body] = node.value->members.front();
  // A null body becomes an empty Ref, so {"Name": null} reads the same as "Name".
  return Tagged{name, body.type == Type::Null ? Ref() : Ref(body)};
}

}  // namespace corvane::pool::records
