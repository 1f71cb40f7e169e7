#pragma once
// Block locators: how two nodes whose chains diverge find their last common
// block in one exchange. The requester lists hashes of its own canonical
// chain from the tip backwards with doubling gaps; the answering node takes
// the first hash it holds on its canonical chain as the fork point and
// answers the headers that follow it.
//
// No state of its own. Called with the P2P node's mutex held; each store-view
// call takes the chain database's read lock for its own duration only, so a
// locator is put together from several separate reads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chain/adapters.hpp"
#include "core_types/records.hpp"
#include "p2p/reqresp.hpp"

namespace corvane::p2p {

// Hashes in one locator. With doubling gaps, 64 hashes reach genesis from any
// height below 2^62; the answering side refuses more in-band, before any
// lookup, so a request costs it at most 64 index reads.
inline constexpr std::size_t MAX_LOCATOR_HASHES = 64;

// Hashes of the canonical headers at heights tip, tip-1, tip-2, tip-4, ...,
// ending with genesis once the gap reaches the tip; at most 64, newest
// first. A height whose header cannot be read is skipped.
std::vector<Hash> build_locator(core_types::Height tip_height, const chain::StoreView& store);

// The answer to a locator request: `Error` for more than 64 hashes; without a
// store view an empty `Headers`; otherwise the canonical headers after the
// fork point (from genesis when no hash is known), at most
// min(max_count, 2,000).
BlockSyncResponse handle_locator_request(const std::shared_ptr<const chain::StoreView>& store,
                                         std::vector<Hash> locator_hashes, std::uint32_t max_count);

}  // namespace corvane::p2p
