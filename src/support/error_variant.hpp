/*
 * Macros that each declare one error record struct with defaulted equality and an inline debug_fmt
 * overload beside it. Because the function lands in the same namespace as the struct,
 * argument-dependent lookup finds it. A std::variant of such records then renders as its active
 * record through the variant overload of debug_fmt. Each macro must expand inside the namespace
 * that should own the records. The name is stringized with #Name, so the rendered name is exactly
 * the identifier written. The defaulted == needs every field type to support equality itself.
 */
#pragma once
// Declares one variant of an error enumeration as a small record with its
// structured debug rendering: `Name`, `Name(value)` or `Name { a: 1, b: 2 }`.
// An error enumeration is then a std::variant of such records.

#include "support/debug.hpp"

// A record with no fields renders only its name, as ChainEmpty does.
#define CORVANE_UNIT_VARIANT(Name)                                                          \
  struct Name {                                                                             \
    bool operator==(const Name&) const = default;                                           \
  };                                                                                        \
  inline void debug_fmt(::corvane::support::DebugOut& out, const Name&) {                   \
    ::corvane::support::debug_unit(out, #Name);                                             \
  }

// The single unnamed field is called value and renders in parentheses; a Db holding the text x
// renders as Db("x"), because strings are quoted.
#define CORVANE_TUPLE_VARIANT(Name, T1)                                                     \
  struct Name {                                                                             \
    T1 value;                                                                               \
    bool operator==(const Name&) const = default;                                           \
  };                                                                                        \
  inline void debug_fmt(::corvane::support::DebugOut& out, const Name& v) {                 \
    ::corvane::support::debug_tuple(out, #Name, v.value);                                   \
  }

// One named field, rendered with its identifier as the label, as in Name { f1: 5 }.
#define CORVANE_STRUCT_VARIANT1(Name, T1, f1)                                               \
  struct Name {                                                                             \
    T1 f1;                                                                                  \
    bool operator==(const Name&) const = default;                                           \
  };                                                                                        \
  inline void debug_fmt(::corvane::support::DebugOut& out, const Name& v) {                 \
    ::corvane::support::debug_struct(out, #Name, #f1, v.f1);                                \
  }

// Both field identifiers double as labels, so MissingUtxo renders as MissingUtxo { txid: ..., idx:
// 3 } with idx 3.
#define CORVANE_STRUCT_VARIANT2(Name, T1, f1, T2, f2)                                       \
  struct Name {                                                                             \
    T1 f1;                                                                                  \
    T2 f2;                                                                                  \
    bool operator==(const Name&) const = default;                                           \
  };                                                                                        \
  inline void debug_fmt(::corvane::support::DebugOut& out, const Name& v) {                 \
    ::corvane::support::debug_struct(out, #Name, #f1, v.f1, #f2, v.f2);                     \
  }

// Three named fields, rendered in the order they are declared.
#define CORVANE_STRUCT_VARIANT3(Name, T1, f1, T2, f2, T3, f3)                               \
  struct Name {                                                                             \
    T1 f1;                                                                                  \
    T2 f2;                                                                                  \
    T3 f3;                                                                                  \
    bool operator==(const Name&) const = default;                                           \
  };                                                                                        \
  inline void debug_fmt(::corvane::support::DebugOut& out, const Name& v) {                 \
    ::corvane::support::debug_struct(out, #Name, #f1, v.f1, #f2, v.f2, #f3, v.f3);          \
  }
