/*
 * Parses JSON with nlohmann's SAX interface into the Value tree, describes values for error texts,
 * replaces invalid UTF-8, and reads or atomically replaces the pool's JSON files. TreeBuilder gets
 * one callback per token: scalars go through add and containers through open and close, over a
 * stack of pointers to the open containers. place puts each value in an object's member list under
 * the last key, in an array's byte buffer while every element so far is an integer 0..255, or
 * among the array's items. Depth and node count are checked as events arrive, and the first
 * failure stops the parse with its text kept.
 */
#include "pool/json_tree.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "pool/storage_guard.hpp"
#include "serialization/encoding.hpp"
#include "support_io/atomic_file.hpp"

namespace corvane::pool::json {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {

using support::err;

class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit TreeBuilder(std::size_t max_nodes) : max_nodes_(max_nodes) {}

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    Value v;
    // A negative integer keeps its two's-complement bit pattern in number, so -1 is stored as 2^64
    // - 1; describe casts it back.
    v.type = n < 0 ? Value::Type::Negative : Value::Type::Unsigned;
    v.number = static_cast<std::uint64_t>(n);
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.type = Value::Type::Unsigned;
    v.number = n;
    return add(std::move(v));
  }
  // Only the type is recorded; the float's value and its source text are dropped.
  bool number_float(number_float_t, const string_t&) {
    Value v;
    v.type = Value::Type::Float;
    return add(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  // fail returns false, and a false callback makes sax_parse stop.
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::Type::Object); }
  bool key(string_t& k) {
    // The key is held until the next value is placed, and place moves it into that member.
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  // An empty array [] stays Array, because its bytes are empty too.
  bool end_array() {
    Value& a = *stack_.back();
    // Only bytes so far and at least one: keep the compact form.
    if (a.items.empty() && !a.bytes.empty()) a.type = Value::Type::Bytes;
    return close();
  }
  // The parser's message, which carries the position, becomes the error unless an earlier failure
  // was already recorded.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(ex.what());
  }

  bool has_error() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  Value take() { return std::move(root_); }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool count() {
    // Pre-increment: with max_nodes 3, the fourth value fails.
    if (++nodes_ > max_nodes_) return fail("document has more than " + std::to_string(max_nodes_) + " values");
    return true;
  }

  // Places a finished scalar, or a container about to be filled; gives where it went.
  Value* place(Value v) {
    // With no open container the value becomes the root; sax_parse in strict mode accepts one
    // document, so this happens once.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.type == Value::Type::Object) {
      // The key is moved out; a repeated key gives a second member rather than replacing the
      // first.
      parent.members.emplace_back(std::move(key_), std::move(v));
      return &parent.members.back().second;
    }
    // A packed byte has no Value of its own. It returns nullptr, which add ignores, and it is
    // never a container, so nothing is pushed for it.
    if (parent.items.empty() && v.type == Value::Type::Unsigned && v.number <= 255) {
      parent.bytes.push_back(static_cast<std::uint8_t>(v.number));
      return nullptr;
    }
    // The first element that is not a byte converts the array. In [1, 2, "x"], bytes {1, 2} are
    // held until "x" arrives; then the array becomes items 1, 2, "x", and each spread byte is now
    // counted as a node.
    if (parent.items.empty() && !parent.bytes.empty()) {
      // Not a byte array after all: spread the bytes out as integers.
      parent.items.reserve(parent.bytes.size() + 1);
      for (const auto b : parent.bytes) {
        Value n;
        n.type = Value::Type::Unsigned;
        n.number = b;
        parent.items.push_back(std::move(n));
        // On a count failure the error is set and nullptr returned; add and open both check
        // has_error after place.
        if (!count()) return nullptr;
      }
      parent.bytes.clear();
      parent.bytes.shrink_to_fit();
    }
    parent.items.push_back(std::move(v));
    return &parent.items.back();
  }

  bool add(Value v) {
    // Same test as place's packing branch, so a byte that will be packed is not counted; it is
    // counted only if spread out later.
    const bool byte = !stack_.empty() && stack_.back()->type == Value::Type::Array && stack_.back()->items.empty() &&
                      v.type == Value::Type::Unsigned && v.number <= 255;
    if (!byte && !count()) return false;
    place(std::move(v));
    return !has_error();
  }

  bool open(Value::Type t) {
    // Depth is checked before counting. stack_ holds one entry per open container, so MAX_DEPTH 64
    // allows 64 nested levels.
    if (stack_.size() >= MAX_DEPTH) return fail("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
    if (!count()) return false;
    Value v;
    v.type = t;
    // A container is never Unsigned, so place always returns its address, which stays valid while
    // it is the innermost growing container.
    Value* at = place(std::move(v));
    if (has_error()) return false;
    stack_.push_back(at);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_nodes_;
  std::size_t nodes_ = 0;
  Value root_;
  std::vector<Value*> stack_;  // each open container lives in the one below it, which grows only after it closes
  std::string key_;
  std::string error_;
};

}  // namespace

support::Result<Value, std::string> parse(std::string_view text, std::size_t max_nodes) {
  TreeBuilder builder(max_nodes);
  bool ok = false;
  try {
    // Strict mode: anything but whitespace after the document is an error.
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  if (!ok || builder.has_error()) {
    // The builder's text wins; the generic text covers a stop that no callback reported.
    return err(builder.has_error() ? builder.error() : std::string("malformed JSON document"));
  }
  return builder.take();
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Type::Unsigned: return "integer `" + std::to_string(v.number) + "`";
    // Undoes the bit-pattern storage: 2^64 - 1 is shown as -1.
    case Value::Type::Negative: return "integer `" + std::to_string(static_cast<std::int64_t>(v.number)) + "`";
    case Value::Type::Float: return "a floating point number";
    case Value::Type::String: return "a string";
    // Bytes is an array packed for storage, so it reads the same as Array in messages.
    case Value::Type::Bytes:
    case Value::Type::Array: return "an array";
    case Value::Type::Object: return "an object";
  }
  return "a value";
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // True when index k exists and holds a continuation byte (10xxxxxx); an index past the end
  // counts as not one.
  const auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const auto c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      // After E0 the second byte must be A0..BF (no overlong forms); after ED it must be 80..9F
      // (no surrogates).
      const bool first_ok = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                                                                                     : cont(i + 1);
      len = first_ok && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const auto c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      // After F0 the second byte must be 90..BF (no overlong forms); after F4 it must be 80..8F
      // (nothing above U+10FFFF). Lead bytes above F4 fall through with len 0.
      const bool first_ok = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                                                                                     : cont(i + 1);
      len = first_ok && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    // A bad or cut-off sequence gives one replacement and skips only its first byte, so the next
    // byte is tried as a new start. E2 82 'A' becomes U+FFFD, U+FFFD, 'A': E2 fails on 'A', then
    // 82 is a stray continuation byte.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

support::Result<std::optional<std::string>, FileFailure> read_file(const std::filesystem::path& path,
                                                                   std::size_t max_bytes) {
  struct stat st {};
  // errno is turned into an error_code right away, before another call can change it. Only
  // no_such_file_or_directory gives the empty optional.
  if (::stat(path.c_str(), &st) != 0) {
    const std::error_code code(errno, std::system_category());
    if (code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return err(FileFailure{code, code.message()});
  }
  auto r = support_io::read_file_bounded_detailed(path, max_bytes);
  if (!r) {
    auto& e = r.error();
    // The bounded reader reports oversize as file_too_large; the message names the path and the
    // limit.
    if (e.code == std::errc::file_too_large) {
      return err(FileFailure{e.code, "file " + path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"});
    }
    return err(FileFailure{e.code, e.code.message()});
  }
  const auto& text = r.value();
  // The whole content must be valid UTF-8. Otherwise it is refused with illegal_byte_sequence
  // rather than repaired.
  if (!serialization::valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    return err(FileFailure{std::make_error_code(std::errc::illegal_byte_sequence),
                           "stream did not contain valid UTF-8"});
  }
  return std::optional<std::string>(std::move(r).value());
}

support::Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  support_io::AtomicWriteOptions options;
  // The temporary path comes from temp_path_for. The atomic writer's result, error text included,
  // is returned unchanged.
  options.temp_path = temp_path_for(path);
  return support_io::write_file_atomic(path, text, options);
}

}  // namespace corvane::pool::json
