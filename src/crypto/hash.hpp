#pragma once
// Identifiers and commitments: BLAKE3 of the canonical encoding.

#include <cstdint>

#include "core_types/records.hpp"
#include "crypto/blake3.hpp"
#include "serialization/encoding.hpp"

namespace corvane::crypto {

using core_types::Block;
using core_types::BlockHeader;
using core_types::Transaction;
using core_types::TransactionOutput;

// BLAKE3 of the record's canonical encoding (one buffer, one call).
template <class T>
Hash hash_struct(const T& record) {
  const auto bytes = serialization::encode(record);
  return blake3(bytes);
}

// A block's identity: BLAKE3 of its 209 header bytes.
Hash block_hash(const BlockHeader& header);

// BLAKE3 of the header with vporam_proof_hash zeroed, so the work can be
// tested before the proof is serialised.
Hash pow_hash(const BlockHeader& header);

// The outpoint of an input: what a transaction id commits to instead of the
// signature script.
struct OutPoint {
  Hash prev_tx_id;
  std::uint32_t prev_output_idx = 0;
  CORVANE_FIELDS(prev_tx_id, prev_output_idx)
  bool operator==(const OutPoint&) const = default;
};

// Record hashed for a transaction id: signatures left out entirely.
struct TxForId {
  std::uint32_t version = 0;
  std::vector<OutPoint> outpoints;
  std::vector<TransactionOutput> outputs;
  std::uint64_t lock_time = 0;
  CORVANE_FIELDS(version, outpoints, outputs, lock_time)
};

// Record hashed for the signature of one input.
struct SighashData {
  std::uint32_t version = 0;
  std::vector<OutPoint> outpoints;
  std::uint64_t spent_value = 0;
  core_types::Bytes spent_script_pubkey;
  std::vector<TransactionOutput> outputs;
  std::uint64_t lock_time = 0;
  std::uint32_t input_index = 0;
  CORVANE_FIELDS(version, outpoints, spent_value, spent_script_pubkey, outputs, lock_time,
                 input_index)
};

Hash tx_id(const Transaction& tx);

// The message an input's signature covers.
Hash sighash(const Transaction& tx, std::uint32_t input_index, const TransactionOutput& spent);

}  // namespace corvane::crypto
