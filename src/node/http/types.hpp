#pragma once
// JSON views of chain records as the HTTP API shows them: keys in a fixed
// order (ordered_json), 64-bit integers exact, byte strings and hashes as
// lower-case hex in stored order, 128-bit work as a decimal string.
// Output only: the node never reads these back.
//
// Pure functions; any thread.

#include <nlohmann/json.hpp>

#include "core_types/records.hpp"
#include "support/checked.hpp"

namespace corvane::node::http {

using Json = nlohmann::ordered_json;

// height, hash, prev_hash, merkle_root, timestamp, nonce, difficulty_target.
Json header_to_dto(const core_types::BlockHeader& header);
// txid, version, inputs (prev_txid, prev_output_idx, script_sig),
// outputs (value_units, script_pubkey), lock_time.
Json tx_to_dto(const core_types::Transaction& tx);
// header, transactions; the proof is not shown.
Json block_to_dto(const core_types::Block& block);

// Decimal digits of a 128-bit value.
std::string u128_decimal(support::u128 v);

// Compact text of a view; invalid UTF-8 in echoed request text is replaced
// rather than refused.
std::string dump(const Json& j);

}  // namespace corvane::node::http
