/*
 * Turns values into the canonical bytes and back through compile-time dispatch on the type.
 * encoded_size, write and read each branch over the same type cases in the same order, and recurse
 * through arrays, vectors, optionals, variants and a record's fields(). encode_into sizes the
 * buffer with encoded_size before the Writer fills it. decode runs read over a bounds-checked
 * Reader. min_encoded_size gives the smallest possible size of each element type, so that
 * Reader::count can refuse a claimed length before memory is reserved for it.
 */
#pragma once
// The one canonical record encoding, used for hashing, storage, HTTP bodies
// and P2P messages alike:
//   - integers: fixed width, little-endian; bool: one byte 0 or 1
//   - fixed-size arrays: their elements with no length (bytes as they are)
//   - lists, byte strings and texts: u64 little-endian count, then elements
//   - records: their fields in declaration order, nothing between them
//   - optionals: byte 0, or byte 1 followed by the value
//   - enumerations: variant position as u32 little-endian, then its fields
//
// A record takes part by listing its fields with CORVANE_FIELDS(...).
// Enumerations with fields are std::variant of records; field-less C++ enums
// declare their variant count with `constexpr std::uint32_t
// enum_variant_count(E)` in their own namespace.

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "serialization/error.hpp"
#include "support/result.hpp"

// Both overloads are needed: encoded_size and write take records by const reference, while read
// fills the fields through the non-const tie of references.
#define CORVANE_FIELDS(...)                                  \
  auto fields() { return std::tie(__VA_ARGS__); }            \
  auto fields() const { return std::tie(__VA_ARGS__); }

namespace corvane::serialization {

using Bytes = std::vector<std::uint8_t>;
using support::Result;

template <class T>
concept Record = requires(T& t) { t.fields(); };

// enum_variant_count is found by argument-dependent lookup, which is why it must sit in the enum's
// own namespace.
template <class T>
concept FieldlessEnum = std::is_enum_v<T> && requires(T e) {
  { enum_variant_count(e) } -> std::convertible_to<std::uint32_t>;
};

// The traits below recognise the standard containers by their exact template; a type derived from
// one of them does not match.
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

// ---------------------------------------------------------------- sizes

template <class T>
std::size_t encoded_size(const T& v);

template <class T>
std::size_t encoded_size(const T& v) {
  // bool must be tested before the integral case, because bool is itself an integral type.
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else if constexpr (FieldlessEnum<T>) {
    return 4;
  } else if constexpr (is_std_array<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, std::uint8_t>) {
      return v.size();
    } else {
      std::size_t n = 0;
      for (const auto& e : v) n += encoded_size(e);
      return n;
    }
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    // Integer elements take a fixed width, so the size is computed without a loop; bool elements
    // go through the loop.
    if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>) {
      return 8 + v.size() * sizeof(E);
    } else {
      std::size_t n = 8;
      for (const auto& e : v) n += encoded_size(e);
      return n;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 8 + v.size();
  } else if constexpr (is_optional<T>::value) {
    return v ? 1 + encoded_size(*v) : 1;
  } else if constexpr (is_variant<T>::value) {
    // The 4 bytes are the u32 variant position written before the alternative's fields.
    return 4 + std::visit([](const auto& alt) { return encoded_size(alt); }, v);
  } else if constexpr (Record<T>) {
    return std::apply([](const auto&... f) { return (std::size_t{0} + ... + encoded_size(f)); },
                      v.fields());
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated for a type
    // with no encoding.
    static_assert(sizeof(T) == 0, "type has no canonical encoding");
  }
}

// Smallest possible encoding of a T: bounds how many elements a count may
// claim before the bytes for them are known to be present.
template <class T>
constexpr std::size_t min_encoded_size();

template <class Tuple, std::size_t... I>
constexpr std::size_t min_tuple_size(std::index_sequence<I...>) {
  return (std::size_t{0} + ... +
          min_encoded_size<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>());
}

template <class... Alts>
constexpr std::size_t min_variant_size(std::variant<Alts...>*) {
  // Starts at the largest size_t, so the fold leaves the smallest alternative's minimum; example:
  // variant<uint8_t, uint64_t> gives 4 + 1 = 5.
  std::size_t m = ~std::size_t{0};
  ((m = std::min(m, min_encoded_size<Alts>())), ...);
  return 4 + m;
}

template <class T>
constexpr std::size_t min_encoded_size() {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else if constexpr (FieldlessEnum<T>) {
    return 4;
  } else if constexpr (is_std_array<T>::value) {
    return std::tuple_size_v<T> * min_encoded_size<typename T::value_type>();
  } else if constexpr (is_vector<T>::value || std::is_same_v<T, std::string>) {
    // An empty vector or text is just its 8-byte count.
    return 8;
  } else if constexpr (is_optional<T>::value) {
    // An absent optional is its single tag byte.
    return 1;
  } else if constexpr (is_variant<T>::value) {
    return min_variant_size(static_cast<T*>(nullptr));
  } else if constexpr (Record<T>) {
    using Tuple = decltype(std::declval<T&>().fields());
    return min_tuple_size<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  } else {
    static_assert(sizeof(T) == 0, "type has no canonical encoding");
  }
}

// ---------------------------------------------------------------- writing

class Writer {
 public:
  explicit Writer(std::uint8_t* out) : p_(out) {}
  // No bounds check is made: the caller must provide at least as many bytes as will be written.
  void bytes(const void* src, std::size_t n) {
    // memcpy is skipped for zero bytes, so an empty vector's possibly null data() is never passed
    // to it.
    if (n) std::memcpy(p_, src, n);
    p_ += n;
  }
  template <std::unsigned_integral U>
  void uint_le(U v) {
    // Example: a uint16_t 0x0102 is written as 02 then 01.
    for (std::size_t i = 0; i < sizeof(U); ++i) *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::uint8_t* position() const { return p_; }

 private:
  std::uint8_t* p_;
};

template <class T>
void write(Writer& w, const T& v);

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.uint_le(static_cast<std::uint8_t>(v ? 1 : 0));
  } else if constexpr (std::is_integral_v<T>) {
    // Signed values go out as their unsigned bit pattern; example: an int32_t -1 is written as FF
    // FF FF FF.
    w.uint_le(static_cast<std::make_unsigned_t<T>>(v));
  } else if constexpr (FieldlessEnum<T>) {
    w.uint_le(static_cast<std::uint32_t>(v));
  } else if constexpr (is_std_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      w.bytes(v.data(), v.size());
    } else {
      for (const auto& e : v) write(w, e);
    }
  } else if constexpr (is_vector<T>::value) {
    w.uint_le(static_cast<std::uint64_t>(v.size()));
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      w.bytes(v.data(), v.size());
    } else {
      for (const auto& e : v) write(w, e);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.uint_le(static_cast<std::uint64_t>(v.size()));
    w.bytes(v.data(), v.size());
  } else if constexpr (is_optional<T>::value) {
    w.uint_le(static_cast<std::uint8_t>(v ? 1 : 0));
    if (v) write(w, *v);
  } else if constexpr (is_variant<T>::value) {
    w.uint_le(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { write(w, alt); }, v);
  } else if constexpr (Record<T>) {
    // The comma fold writes the fields left to right, in declaration order.
    std::apply([&](const auto&... f) { (write(w, f), ...); }, v.fields());
  } else {
    static_assert(sizeof(T) == 0, "type has no canonical encoding");
  }
}

// Appends the canonical bytes of v to out (one exact-size growth).
template <class T>
void encode_into(const T& v, Bytes& out) {
  const std::size_t start = out.size();
  // write must emit exactly encoded_size(v) bytes; that equality is what keeps the Writer inside
  // the resized buffer.
  out.resize(start + encoded_size(v));
  Writer w(out.data() + start);
  write(w, v);
}

// The canonical bytes of any record. Cannot fail.
template <class T>
Bytes encode(const T& v) {
  Bytes out;
  encode_into(v, out);
  return out;
}

// ---------------------------------------------------------------- reading

class Reader {
 public:
  // Only a view is kept, so the input bytes must outlive the Reader and every span taken from it.
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t offset() const { return pos_; }

  Result<std::span<const std::uint8_t>, SerError> take(std::size_t n);

  template <std::unsigned_integral U>
  Result<U, SerError> uint_le() {
    auto s = take(sizeof(U));
    if (!s) return support::err(std::move(s).error());
    U v = 0;
    // Example: bytes 01 02 read as a uint16_t give 0x0201. Each byte is converted to U before the
    // shift and the result converted back, so the shifted value ends up in U.
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>((*s)[i]) << (8 * i));
    return v;
  }

  // Reads a u64 element count and checks that the input can still hold that
  // many elements of at least min_size bytes each.
  Result<std::size_t, SerError> count(std::size_t min_size);

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

SerError invalid_tag(std::uint32_t tag, std::uint32_t count);
SerError invalid_bool(std::uint8_t v);
SerError invalid_option(std::uint8_t v);
SerError invalid_utf8();
SerError trailing_bytes(std::size_t n);
bool valid_utf8(std::span<const std::uint8_t> s);

template <class T>
Result<support::Unit, SerError> read(Reader& r, T& v);

template <class Variant, std::size_t I = 0>
Result<support::Unit, SerError> read_variant_alt(Reader& r, Variant& v, std::uint32_t tag) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (tag == I) {
      auto& alt = v.template emplace<I>();
      return read(r, alt);
    }
    return read_variant_alt<Variant, I + 1>(r, v, tag);
  } else {
    return support::err(invalid_tag(tag, static_cast<std::uint32_t>(std::variant_size_v<Variant>)));
  }
}

template <class T>
Result<support::Unit, SerError> read(Reader& r, T& v) {
  using support::err;
  using support::Unit;
  if constexpr (std::is_same_v<T, bool>) {
    auto b = r.uint_le<std::uint8_t>();
    if (!b) return err(std::move(b).error());
    // Only 0 and 1 are accepted, so each bool has exactly one encoding.
    if (*b > 1) return err(invalid_bool(*b));
    v = *b == 1;
  } else if constexpr (std::is_integral_v<T>) {
    auto x = r.uint_le<std::make_unsigned_t<T>>();
    if (!x) return err(std::move(x).error());
    v = static_cast<T>(*x);
  } else if constexpr (FieldlessEnum<T>) {
    auto x = r.uint_le<std::uint32_t>();
    if (!x) return err(std::move(x).error());
    // T{} only selects the overload; the count bounds the accepted tags, and any value at or past
    // it is refused.
    const auto n = static_cast<std::uint32_t>(enum_variant_count(T{}));
    if (*x >= n) return err(invalid_tag(*x, n));
    v = static_cast<T>(*x);
  } else if constexpr (is_std_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      auto s = r.take(v.size());
      if (!s) return err(std::move(s).error());
      std::memcpy(v.data(), s->data(), v.size());
    } else {
      for (auto& e : v) {
        auto res = read(r, e);
        if (!res) return res;
      }
    }
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    // The floor of 1 keeps count() from dividing by zero for elements whose minimum size is 0,
    // such as a record with no fields.
    auto n = r.count(std::max<std::size_t>(1, min_encoded_size<E>()));
    if (!n) return err(std::move(n).error());
    if constexpr (std::is_same_v<E, std::uint8_t>) {
      auto s = r.take(*n);
      if (!s) return err(std::move(s).error());
      // Byte vectors are copied in one step from the taken span.
      v.assign(s->begin(), s->end());
    } else {
      v.clear();
      v.reserve(*n);  // bounded by the bytes present, checked by count()
      for (std::size_t i = 0; i < *n; ++i) {
        // Each element is appended before it is read; on failure v keeps the elements read so far
        // plus that partly read one.
        auto res = read(r, v.emplace_back());
        if (!res) return res;
      }
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto n = r.count(1);
    if (!n) return err(std::move(n).error());
    // Each text byte was already counted by count(1), so this take cannot run short.
    auto s = r.take(*n);
    if (!s) return err(std::move(s).error());
    // A text that is not valid UTF-8 is refused even though its length is right.
    if (!valid_utf8(*s)) return err(invalid_utf8());
    v.assign(reinterpret_cast<const char*>(s->data()), s->size());
  } else if constexpr (is_optional<T>::value) {
    auto tag = r.uint_le<std::uint8_t>();
    if (!tag) return err(std::move(tag).error());
    if (*tag == 0) {
      v.reset();
    } else if (*tag == 1) {
      auto res = read(r, v.emplace());
      if (!res) return res;
    } else {
      // Option tags other than 0 and 1 are refused.
      return err(invalid_option(*tag));
    }
  } else if constexpr (is_variant<T>::value) {
    auto tag = r.uint_le<std::uint32_t>();
    if (!tag) return err(std::move(tag).error());
    return read_variant_alt(r, v, *tag);
  } else if constexpr (Record<T>) {
    Result<Unit, SerError> res = Unit{};
    // Once one field fails, every later field sees res not ok and is skipped, so the first error
    // is the one returned.
    std::apply([&](auto&... f) { ((res.ok() ? (void)(res = read(r, f)) : (void)0), ...); },
               v.fields());
    return res;
  } else {
    static_assert(sizeof(T) == 0, "type has no canonical encoding");
  }
  return Unit{};
}

// Reads one T from the whole input; bytes left over are an error.
template <class T>
Result<T, SerError> decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  // T must be default-constructible, since read fills an existing value.
  T v{};
  auto res = read(r, v);
  if (!res) return support::err(std::move(res).error());
  // Exactly one record per buffer: any bytes after it fail the decode.
  if (r.remaining() != 0) return support::err(trailing_bytes(r.remaining()));
  return v;
}

}  // namespace corvane::serialization
