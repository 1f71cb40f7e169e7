/*
 * One read of the walk: a keyed hash of state and step picks the position, and a keyed hash of
 * state, step, position and item becomes the next state.
 */
#include "vporam/walk.hpp"

#include <array>
#include <cstring>

#include "support/checked.hpp"
#include "vporam/domain.hpp"
#include "vporam/le.hpp"

namespace corvane::vporam {

std::uint64_t walk_position(const Hash& state, std::uint64_t step, std::uint64_t total) {
  std::array<std::uint8_t, 40> in;
  std::memcpy(in.data(), state.data(), 32);
  put_le(in.data() + 32, step);
  std::array<std::uint8_t, 8> x;
  domain_hasher(Domain::Index).update(in).finalize_xof(x);
  // With total 10 and hash word 2^63, the high half of the product is 5; the result is always
  // below total.
  return support::mul_high_u64(total, load_u64le(x.data()));
}

Hash walk_mix(const Hash& state, std::uint64_t step, std::uint64_t pos,
              std::span<const std::uint8_t, ITEM_SIZE> item) {
  // State at byte 0, step at 32, pos at 40, then the item.
  std::array<std::uint8_t, 48> in;
  std::memcpy(in.data(), state.data(), 32);
  put_le(in.data() + 32, step);
  put_le(in.data() + 40, pos);
  return domain_hasher(Domain::Mix).update(in).update(item).finalize();
}

}  // namespace corvane::vporam
