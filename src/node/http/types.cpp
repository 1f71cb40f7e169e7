/*
 * Builds the HTTP API's JSON views of block headers, transactions and blocks, and the text helpers
 * that print them. block_to_dto assembles the header view and one transaction view per
 * transaction. Each view computes its own hash or txid from the record on every call.
 */
#include "node/http/types.hpp"

#include "crypto/hash.hpp"
#include "support/hex.hpp"

namespace corvane::node::http {

Json header_to_dto(const core_types::BlockHeader& header) {
  Json j;
  j["height"] = header.height;
  // The hash is computed again from the header fields each time a view is built.
  j["hash"] = crypto::block_hash(header).to_hex();
  j["prev_hash"] = header.prev_hash.to_hex();
  j["merkle_root"] = header.merkle_root.to_hex();
  j["timestamp"] = header.timestamp;
  j["nonce"] = header.nonce;
  j["difficulty_target"] = header.difficulty_target;
  return j;
}

Json tx_to_dto(const core_types::Transaction& tx) {
  Json inputs = Json::array();
  for (const auto& in : tx.inputs) {
    Json i;
    i["prev_txid"] = in.prev_tx_id.to_hex();
    i["prev_output_idx"] = in.prev_output_idx;
    i["script_sig"] = support::to_hex(in.script_sig);
    inputs.push_back(std::move(i));
  }
  Json outputs = Json::array();
  for (const auto& out : tx.outputs) {
    Json o;
    o["value_units"] = out.value;
    o["script_pubkey"] = support::to_hex(out.script_pubkey);
    outputs.push_back(std::move(o));
  }
  Json j;
  // ordered_json keeps keys in insertion order, so txid is listed first even though it is added
  // after the inputs and outputs are built.
  j["txid"] = crypto::tx_id(tx).to_hex();
  j["version"] = tx.version;
  j["inputs"] = std::move(inputs);
  j["outputs"] = std::move(outputs);
  j["lock_time"] = tx.lock_time;
  return j;
}

Json block_to_dto(const core_types::Block& block) {
  Json txs = Json::array();
  for (const auto& tx : block.transactions) txs.push_back(tx_to_dto(tx));
  Json j;
  j["header"] = header_to_dto(block.header);
  j["transactions"] = std::move(txs);
  return j;
}

std::string u128_decimal(support::u128 v) { return support::debug_string(v); }

// An indent of -1 gives compact text with no newlines, and ensure_ascii false leaves UTF-8
// unescaped. The replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace corvane::node::http
