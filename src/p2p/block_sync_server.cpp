/*
 * Answers one block-sync request from a peer with one in-band response. The peer check comes
 * first. Outside the legacy profile, the profile_verified callback must exist and accept the peer,
 * or the request is refused. A verified request then branches on its alternative: a block lookup
 * in the store, a capped height range of headers, or a locator walk handed to
 * handle_locator_request.
 */
#include "p2p/block_sync_server.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "p2p/locator.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {

namespace {

namespace log = support_io::log;
constexpr std::string_view LOG_TARGET = "p2p";

}  // namespace

BlockSyncResponse answer_block_sync_request(const BlockSyncServing& node, const libp2p::PeerId& peer,
                                            BlockSyncRequest request) {
  // An unset profile_verified callback counts as unverified and is never called.
  const bool verified = node.legacy_profile || (node.profile_verified && node.profile_verified(peer));
  if (!verified) {
    if (node.log_unverified)
      CORVANE_LOG_WARN(LOG_TARGET, "block-sync request rejected: peer profile not verified",
                       log::kv("peer", peer.to_base58()), log::kv("chain_id", node.chain_id));
    if (std::holds_alternative<block_sync_request::GetBlock>(request)) return block_sync_response::NotFound{};
    return block_sync_response::Error{"peer profile not verified"};
  }

  if (const auto* get = std::get_if<block_sync_request::GetBlock>(&request)) {
    if (!node.store) return block_sync_response::NotFound{};
    auto block = node.store->get_block(get->block_hash);
    if (!block) return block_sync_response::NotFound{};
    return block_sync_response::Block{std::move(*block)};
  }
  if (const auto* get = std::get_if<block_sync_request::GetHeaders>(&request)) {
    // Without a tip provider the tip is taken as height 0, so only a from_height of 0 can reach
    // the store.
    const core_types::Height tip_height = node.chain_tip ? node.chain_tip->tip().first : 0;
    if (get->from_height > tip_height) {
      CORVANE_LOG_DEBUG(LOG_TARGET, "sync: GetHeaders above local tip — returning empty headers",
                        log::kv("from_height", get->from_height), log::kv("tip_height", tip_height));
      return block_sync_response::Headers{};
    }
    if (!node.store) return block_sync_response::Headers{};
    // A request for 5,000 headers is answered with at most MAX_HEADERS_PER_RESPONSE of them,
    // counted from from_height.
    const auto count = std::min<std::uint64_t>(get->count, MAX_HEADERS_PER_RESPONSE);
    return block_sync_response::Headers{node.store->get_headers_range(get->from_height, count)};
  }
  // Reached only after the block and header-range cases are ruled out. std::get throws if the
  // request holds any other alternative.
  auto& by_locator = std::get<block_sync_request::GetHeadersByLocator>(request);
  return handle_locator_request(node.store, std::move(by_locator.locator_hashes), by_locator.max_count);
}

}  // namespace corvane::p2p
