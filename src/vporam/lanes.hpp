#pragma once
// Internal to the vporam module: the entry points each kernel provides. Each
// kernel is compiled for its own instruction set (a target region in its own
// file) and reached only through kernel.hpp's dispatch, never called on a CPU
// that lacks the instructions. No state; any thread.

#include <cstddef>
#include <cstdint>

#include "core_types/hash.hpp"

namespace corvane::vporam::lanes {

// A 32-byte key as the eight little-endian words BLAKE3 works on.
struct KeyWords {
  std::uint32_t w[8];
};

struct GenerationKeys {
  KeyWords leaf;  // the item indices of the mixing passes
  KeyWords mix;   // the item mixing
};

struct WalkKeys {
  KeyWords index;
  KeyWords mix;
};

// The mixing passes over n ≥ 3 items whose items 0 and 1 are written. With
// `item_cvs` (32 bytes per item, contents irrelevant) each step reads the
// chaining value of an item instead of hashing the item again; without it the
// result is the same, only slower.
using FillPasses = void (*)(const core_types::Hash& seed, std::uint32_t passes, std::uint8_t* items,
                            std::uint64_t n, std::uint8_t* item_cvs, const GenerationKeys& keys);

// The walk of `count` seeds over n ≥ 1 items. positions, when not null,
// receives access_count positions per seed, seed after seed.
using Walk = void (*)(const core_types::Hash* seeds, std::size_t count, const std::uint8_t* items,
                      std::uint64_t n, std::uint32_t access_count, const WalkKeys& keys,
                      core_types::Hash* final_mixes, std::uint64_t* positions);

// The keyed hashes of `count` whole 512-byte items (Merkle leaves).
using HashItems = void (*)(const std::uint8_t* items, std::uint64_t count, const KeyWords& key,
                           std::uint8_t* out32);

// The keyed hashes of `count` 64-byte blocks lying back to back (Merkle
// nodes over a level whose pairs sit side by side).
using HashPairs = void (*)(const std::uint8_t* pairs, std::uint64_t count, const KeyWords& key,
                           std::uint8_t* out32);

struct Entry {
  FillPasses fill_passes;
  Walk walk;
  HashItems hash_items;
  HashPairs hash_pairs;
};

// The BLAKE3 hashes of `count` messages of `len` ≤ 1024 bytes each (a
// single chunk), lying back to back; keyed with `key`, plain without one.
using HashMessages = void (*)(const std::uint8_t* messages, std::uint64_t count, std::size_t len,
                              const KeyWords* key, std::uint8_t* out32);

// Apart from Entry, so that adding it touches no existing table.
struct MessageEntry {
  HashMessages hash_messages;
};

namespace portable {
extern const Entry entry;
extern const MessageEntry messages;
}
namespace avx2 {
extern const Entry entry;
extern const MessageEntry messages;
}
namespace avx512 {
extern const Entry entry;
extern const MessageEntry messages;
}

}  // namespace corvane::vporam::lanes
