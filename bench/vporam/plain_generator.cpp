/*
 * Builds a dataset of n 512-byte items from a seed with the BLAKE3 C library, and computes its
 * Merkle root. Every key is the BLAKE3 derive-key output of a fixed prefix followed by a tag.
 * Items 0 and 1 come straight from the seed. Each later item, in each pass, is rehashed from
 * itself and two lower items, chosen by hashing the previous item. root hashes every item as a
 * leaf, pads the leaves to a power of two, and hashes pairs upward to one hash.
 */
#include "plain_generator.hpp"

#include <blake3.h>

#include <array>
#include <cstring>
#include <string>

namespace plain_reference {

namespace {

using corvane::core_types::Hash;
using Key = std::array<std::uint8_t, 32>;
constexpr std::size_t ITEM = 512;

// Runs the BLAKE3 derive-key mode over the prefixed tag, giving a 32-byte key.
Key derive(const std::string& tag) {
  const std::string context = "corvane:vporam:v1:" + tag;
  blake3_hasher h;
  blake3_hasher_init_derive_key(&h, context.c_str());
  Key k;
  blake3_hasher_finalize(&h, k.data(), k.size());
  return k;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads the first 8 bytes of h as a little-endian x and takes the high 64 bits of i·x. The result
// is always below i. For example, x = 2^63 and i = 10 give 5.
std::uint64_t index_below(std::uint64_t i, const std::uint8_t* h) {
  std::uint64_t x = 0;
  for (int b = 0; b < 8; ++b) x |= std::uint64_t{h[b]} << (8 * b);
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(i) * x) >> 64);
}

}  // namespace

std::vector<std::uint8_t> generate(const Hash& seed, std::uint64_t n, std::uint32_t passes) {
  // Each static key is derived once per process and then reused on every call.
  static const Key epoch_seed = derive("epoch_seed"), leaf = derive("dataset_leaf"), mix = derive("mix");
  std::vector<std::uint8_t> items(n * ITEM, 0);
  auto item = [&](std::uint64_t i) { return items.data() + i * ITEM; };
  blake3_hasher h;

  // head holds the seed followed by a little-endian counter. Item 0 hashes the counter 0 alone;
  // item 1 hashes the counter 1 followed by item 0. Each result is extended to 512 bytes through
  // the XOF output.
  std::uint8_t head[40];
  std::memcpy(head, seed.bytes.data(), 32);
  put_u64(head + 32, 0);
  blake3_hasher_init_keyed(&h, epoch_seed.data());
  blake3_hasher_update(&h, head, 40);
  blake3_hasher_finalize(&h, item(0), ITEM);
  put_u64(head + 32, 1);
  blake3_hasher_init_keyed(&h, epoch_seed.data());
  blake3_hasher_update(&h, head, 40);
  blake3_hasher_update(&h, item(0), ITEM);
  blake3_hasher_finalize(&h, item(1), ITEM);
  // With no passes, or with only the two seeded items, there is no mixing step.
  if (passes == 0 || n == 2) return items;

  std::uint8_t prefix[44];  // seed ‖ u32le(p) ‖ u64le(i)
  std::uint8_t suffix[12];  // u32le(p) ‖ u64le(i)
  std::memcpy(prefix, seed.bytes.data(), 32);
  std::uint8_t x[8];
  for (std::uint32_t p = 0; p < passes; ++p) {
    // Each pass covers items 2 to n−1, so n−2 steps. Both chosen indices are below i, so their
    // items are already final for this pass; items 0 and 1 never change.
    for (std::uint64_t i = 2; i < n; ++i) {
      put_u32(prefix + 32, p);
      put_u64(prefix + 36, i);
      put_u32(suffix, p);
      put_u64(suffix + 4, i);
      blake3_hasher_init_keyed(&h, leaf.data());
      blake3_hasher_update(&h, prefix, 44);
      blake3_hasher_update(&h, item(i - 1), ITEM);
      blake3_hasher_finalize(&h, x, 8);
      // j1 comes from the previous item and j2 from item j1, so each choice depends on the one
      // before it.
      const std::uint64_t j1 = index_below(i, x);
      blake3_hasher_init_keyed(&h, leaf.data());
      blake3_hasher_update(&h, prefix, 44);
      blake3_hasher_update(&h, item(j1), ITEM);
      blake3_hasher_finalize(&h, x, 8);
      const std::uint64_t j2 = index_below(i, x);
      blake3_hasher_init_keyed(&h, mix.data());
      blake3_hasher_update(&h, item(i), ITEM);
      blake3_hasher_update(&h, item(j1), ITEM);
      blake3_hasher_update(&h, item(j2), ITEM);
      blake3_hasher_update(&h, suffix, 12);
      blake3_hasher_finalize(&h, item(i), ITEM);  // all input is absorbed before the output is written
    }
  }
  return items;
}

Hash root(const std::vector<std::uint8_t>& items) {
  static const Key leaf = derive("leaf"), padding = derive("leaf-padding"), node = derive("node");
  const std::uint64_t n = items.size() / ITEM;
  // width is the smallest power of two that is at least n. For n = 5 it is 8, and the three
  // padding leaves hash 512 zero bytes under the padding key.
  std::uint64_t width = 1;
  while (width < n) width *= 2;
  blake3_hasher h;
  std::vector<Hash> level(width);
  for (std::uint64_t i = 0; i < width; ++i) {
    const std::array<std::uint8_t, ITEM> zero{};
    blake3_hasher_init_keyed(&h, i < n ? leaf.data() : padding.data());
    blake3_hasher_update(&h, i < n ? items.data() + i * ITEM : zero.data(), ITEM);
    blake3_hasher_finalize(&h, level[i].bytes.data(), 32);
  }
  // Each round halves the level. Because width is a power of two, every pair is complete and the
  // loop ends with exactly one hash.
  while (level.size() > 1) {
    std::vector<Hash> up(level.size() / 2);
    for (std::size_t m = 0; m < up.size(); ++m) {
      blake3_hasher_init_keyed(&h, node.data());
      blake3_hasher_update(&h, level[2 * m].bytes.data(), 32);
      blake3_hasher_update(&h, level[2 * m + 1].bytes.data(), 32);
      blake3_hasher_finalize(&h, up[m].bytes.data(), 32);
    }
    level.swap(up);
  }
  return level[0];
}

}  // namespace plain_reference
