#pragma once
// Where each value sits in the parameters of "mining.notify" and how wide its
// zero-padded hexadecimal text is. The pool writes jobs by this table and the
// miner reads them by it, so the two cannot disagree on the layout.
//
// Constants only; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::stratum::notify {

// Positions in the parameter array.
inline constexpr std::size_t JOB_ID = 0;
inline constexpr std::size_t PREV_HASH = 1;
inline constexpr std::size_t COINBASE_PART1 = 2;
inline constexpr std::size_t COINBASE_PART2 = 3;
inline constexpr std::size_t MERKLE_BRANCHES = 4;
inline constexpr std::size_t VERSION = 5;
inline constexpr std::size_t DIFFICULTY_TARGET = 6;
inline constexpr std::size_t TIMESTAMP = 7;
inline constexpr std::size_t CLEAN_JOBS = 8;
inline constexpr std::size_t PARAMS_ID = 9;
inline constexpr std::size_t EPOCH = 10;
inline constexpr std::size_t EPOCH_SEED = 11;
inline constexpr std::size_t DATASET_ROOT = 12;
inline constexpr std::size_t TIER = 13;
inline constexpr std::size_t CHAIN_ID = 14;
inline constexpr std::size_t NETWORK_PROFILE = 15;
inline constexpr std::size_t GENESIS_HASH = 16;
inline constexpr std::size_t STRATUM_PROFILE = 17;

inline constexpr std::size_t BASE_COUNT = 14;      // positions 0..13
inline constexpr std::size_t PROFILED_COUNT = 18;  // with the four profile texts

// Hexadecimal digits of each numeric or hash value, zero-padded on the left.
inline constexpr int VERSION_DIGITS = 8;
inline constexpr int DIFFICULTY_TARGET_DIGITS = 16;
inline constexpr int TIMESTAMP_DIGITS = 8;  // the low 32 bits of the template's timestamp
inline constexpr int PARAMS_ID_DIGITS = 8;
inline constexpr int EPOCH_DIGITS = 16;
inline constexpr int TIER_DIGITS = 2;
inline constexpr int HASH_DIGITS = 64;

// `value` as exactly `digits` lower-case hexadecimal digits (the value must
// fit; wider values keep only their low digits).
inline std::string hex_field(std::uint64_t value, int digits) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[value & 0xf];
  return out;
}

}  // namespace corvane::stratum::notify
