/*
 * Builds block locators from the local canonical chain and answers peers' locator requests with
 * the headers that follow the fork point. build_locator reads one header per height through
 * canonical_hash_at and hashes it. handle_locator_request checks the locator's size, lets the
 * store resolve the fork point and reads a capped header range after it.
 */
#include "p2p/locator.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "crypto/hash.hpp"

namespace corvane::p2p {

namespace {

// Empty when the store returns no header at that height, so callers skip that height.
std::optional<Hash> canonical_hash_at(const chain::StoreView& store, core_types::Height height) {
  const auto headers = store.get_headers_range(height, 1);
  if (headers.empty()) return std::nullopt;
  return crypto::block_hash(headers.front());
}

}  // namespace

std::vector<Hash> build_locator(core_types::Height tip_height, const chain::StoreView& store) {
  std::vector<Hash> locator;
  locator.reserve(MAX_LOCATOR_HASHES);
  if (const auto tip = canonical_hash_at(store, tip_height)) locator.push_back(*tip);
  if (tip_height == 0) return locator;

  std::uint64_t step = 1;
  while (locator.size() < MAX_LOCATOR_HASHES) {
    // Tip 10 gives steps 1, 2, 4, 8, 16 and heights 9, 8, 6, 2, 0. Step 16 passes the tip, so the
    // height clamps to genesis and the loop ends with the locator tip, 9, 8, 6, 2, 0.
    const core_types::Height height = step > tip_height ? 0 : tip_height - step;
    const auto hash = canonical_hash_at(store, height);
    if (hash && (locator.empty() || *hash != locator.back())) locator.push_back(*hash);
    if (step >= tip_height) break;
    constexpr auto MAX_STEP = std::numeric_limits<std::uint64_t>::max();
    // Saturating doubling keeps step from wrapping to a small value.
    step = step > MAX_STEP / 2 ? MAX_STEP : step * 2;
  }
  return locator;
}

BlockSyncResponse handle_locator_request(const std::shared_ptr<const chain::StoreView>& store,
                                         std::vector<Hash> locator_hashes, std::uint32_t max_count) {
  if (locator_hashes.size() > MAX_LOCATOR_HASHES) {
    return block_sync_response::Error{"locator too large: " + std::to_string(locator_hashes.size()) + " > " +
                                      std::to_string(MAX_LOCATOR_HASHES) + " (anti-DoS)"};
  }
  if (!store) return block_sync_response::Headers{};
  const auto fork = store->resolve_locator(locator_hashes);
  // A fork point at the largest height has nothing after it; saturating
  // keeps that a range read that finds nothing instead of a wrap to genesis.
  const core_types::Height first =
      !fork ? 0 : (*fork == std::numeric_limits<core_types::Height>::max() ? *fork : *fork + 1);
  const auto count = std::min<std::uint64_t>(max_count, MAX_HEADERS_PER_RESPONSE);
  return block_sync_response::Headers{store->get_headers_range(first, count)};
}

}  // namespace corvane::p2p
