#pragma once
// Prepared node data directories: blocks written through the node's own
// start-up and block application, so `corvane-node --chain-id <id>
// --data-dir <dir>` starts at their tip with nothing left to do but replay.
//
// For test and benchmark set-up only, before any node runs on the directory
// (the chain database admits one process at a time). Blocks are applied as
// the node applies blocks it has already validated: the chains come from the
// test-chain builder and are trusted.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core_types/records.hpp"
#include "support/result.hpp"

namespace corvane::testkit {

// Creates (or opens) the data directory for `chain_id` as the node does on
// start (profile marker, chain database, canonical genesis) and applies
// `blocks` in order, as the node applies a block it has validated: genesis
// and blocks already canonical are skipped, a block off the tip is kept as a
// side block and a branch that becomes heavier reorganises. Error: the text
// of the start-up error, or of the first block whose parent the store does
// not hold or that application refuses as invalid.
support::Result<void, std::string> write_node_store(const std::filesystem::path& data_dir, std::string_view chain_id,
                                                    std::span<const core_types::Block> blocks);

}  // namespace corvane::testkit
