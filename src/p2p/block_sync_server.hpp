#pragma once
// What this node answers on the block-sync protocol: one answer for every
// request, refusals in-band (`NotFound`, an `Error` text, an empty header
// list), never a closed stream. Only canonical blocks and headers are
// served, at most 2,000 headers per answer.
//
// Runs inside the P2P node's event handling, with the node's P2P mutex held;
// the store-view and tip calls take the chain database's read lock for their
// own duration. Holds no state: the node's fields are read through the
// context handed in.

#include <functional>
#include <memory>
#include <string>

#include "libp2p/peer_id.hpp"
#include "chain/adapters.hpp"
#include "p2p/reqresp.hpp"

namespace corvane::p2p {

// The node's fields the answers depend on.
struct BlockSyncServing {
  std::string chain_id;
  // In the legacy profile every peer is served.
  bool legacy_profile = false;
  // Whether identify has verified the peer's network profile.
  std::function<bool(const libp2p::PeerId&)> profile_verified;
  std::shared_ptr<const chain::StoreView> store;
  std::shared_ptr<const chain::ChainTipProvider> chain_tip;
  // Whether an unverified peer's request is logged (the caller rate-limits).
  bool log_unverified = true;
};

// The one answer to `request` from `peer`. An unverified peer (outside the
// legacy profile) is logged and gets `NotFound` for a block, the `Error`
// "peer profile not verified" for headers.
BlockSyncResponse answer_block_sync_request(const BlockSyncServing& node, const libp2p::PeerId& peer,
                                            BlockSyncRequest request);

}  // namespace corvane::p2p
