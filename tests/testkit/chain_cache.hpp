#pragma once
// Long real chains for program tests and benchmarks, mined once per build
// tree: a chain is a list of segments (so many blocks by one miner key),
// each segment kept in its own file keyed by the chain id and every segment
// before it, so forks that share a prefix share its files, and a shorter
// request is served from a longer segment already on disk.
//
// The cache lives in the directory the build names (CORVANE_TEST_CHAIN_CACHE
// in the environment overrides it; otherwise the system temporary
// directory). Files are written through the atomic writer under an
// exclusive lock file per segment key, so test processes running side by
// side mine each segment once and never read half a file; a longer request
// extends the longest shorter file of its key instead of starting over. A file that does not decode,
// carries another format tag or does not link to its parent is mined again.
//
// Plain functions; safe to call from several processes, not meant for
// several threads of one process at once on the same chain.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "testkit/test_chain.hpp"

namespace corvane::testkit {

// The miner seed TestChain uses when no other miner is given.
inline constexpr std::uint8_t DEFAULT_MINER_SEED = 200;

// `blocks` blocks after the previous segment's tip, coinbases paid to
// TestKey::from_seed(miner_seed), 30 s apart, no other transactions.
struct ChainSegment {
  std::uint8_t miner_seed = DEFAULT_MINER_SEED;
  std::uint64_t blocks = 0;
};

// The directory the cache uses (created on demand).
std::filesystem::path chain_cache_dir();

// The chain from the canonical genesis of `chain_id`, then each segment in
// order. A cache that cannot be written only costs the reuse: the chain is
// mined and returned all the same, with a note on standard error.
TestChain cached_chain(std::string_view chain_id, std::span<const ChainSegment> segments);

// `blocks` blocks by the default miner: the same blocks as `blocks` calls
// of TestChain::extend().
TestChain cached_chain(std::string_view chain_id, std::uint64_t blocks);

}  // namespace corvane::testkit
