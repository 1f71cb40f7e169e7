/*
 * Validates a batch of headers in order, each against what its predecessor leaves: the next
 * height, the predecessor's hash and target, and timestamp and tier windows extended by every
 * accepted header. With parent given, the first header must link to it. Without a parent, no link
 * is checked for the first header, and its previous target is its own at height 0 or
 * UNKNOWN_PARENT_TARGET above. The first failing header ends the check and is reported with its
 * index in the batch.
 */
#include "consensus/header_batch.hpp"

#include <vector>

#include "crypto/hash.hpp"

namespace corvane::consensus {

namespace he = headers_error;

support::Result<void, HeadersError> validate_headers_batch_with_tiers(
    std::span<const BlockHeader> headers, std::uint64_t start_height,
    const std::optional<BlockHeader>& parent, std::span<const std::uint64_t> timestamps,
    std::uint64_t now, std::uint64_t block_time, std::uint64_t genesis_target, AncestorTiers tiers) {
  using support::err;
  if (headers.empty()) return err(HeadersError{he::EmptyBatch{}});
  if (headers.size() > MAX_HEADERS_PER_BATCH) {
    return err(HeadersError{he::TooManyHeaders{headers.size(), MAX_HEADERS_PER_BATCH}});
  }

  std::vector<std::uint64_t> ts_window;
  // The windows are copies, so the batch's own headers can be appended without touching the
  // caller's spans.
  ts_window.reserve(timestamps.size() + headers.size());
  ts_window.assign(timestamps.begin(), timestamps.end());
  std::optional<std::vector<std::uint8_t>> tier_window;
  if (tiers) {
    tier_window.emplace();
    tier_window->reserve(tiers->size() + headers.size());
    tier_window->assign(tiers->begin(), tiers->end());
  }

  std::uint64_t prev_target;
  std::optional<Hash> expected_parent;
  if (parent) {
    prev_target = parent->difficulty_target;
    expected_parent = crypto::block_hash(*parent);
  } else {
    prev_target = start_height == 0 ? headers[0].difficulty_target : UNKNOWN_PARENT_TARGET;
  }

  for (std::size_t k = 0; k < headers.size(); ++k) {
    const BlockHeader& h = headers[k];
    // Example: start_height 100 and k = 3 expect height 103.
    const std::uint64_t expected_height = start_height + k;
    if (h.height != expected_height) return err(HeadersError{he::NonConsecutive{expected_height, h.height}});
    if (expected_parent && h.prev_hash != *expected_parent) {
      return err(HeadersError{he::InvalidHeader{
          k, BlockValidationError{block_error::MerkleRootMismatch{*expected_parent, h.prev_hash}}}});
    }
    AncestorTiers window_tiers;
    // The span is rebuilt each round because the push_back below may move the vector's storage.
    if (tier_window) window_tiers = std::span<const std::uint8_t>(*tier_window);
    auto r = validate_header_pow_and_time_with_tiers(crypto::pow_hash(h), h, ts_window, prev_target, now,
                                                     block_time, genesis_target, window_tiers);
    if (!r) return err(HeadersError{he::InvalidHeader{k, std::move(r).error()}});
    ts_window.push_back(h.timestamp);
    if (tier_window) tier_window->push_back(h.vporam_tier);
    prev_target = h.difficulty_target;
    expected_parent = crypto::block_hash(h);
  }
  return {};
}

}  // namespace corvane::consensus
