#pragma once
// The chain records shared by every program. Plain values: construction,
// comparison, copying and the canonical encoding, nothing more. What makes a
// block acceptable is the consensus module's business.

#include <cstdint>
#include <vector>

#include "core_types/hash.hpp"
#include "serialization/encoding.hpp"
#include "support/debug.hpp"

namespace corvane::core_types {

using Bytes = std::vector<std::uint8_t>;
using Amount = std::uint64_t;     // base units
using Height = std::uint64_t;     // genesis is 0
using Timestamp = std::uint64_t;  // Unix seconds

// prev_output_idx of the one input of every coinbase.
inline constexpr std::uint32_t COINBASE_OUTPUT_IDX = 0xFFFFFFFFu;
inline constexpr std::size_t HEADER_ENCODED_SIZE = 209;
inline constexpr std::size_t BLOCK_ANNOUNCE_ENCODED_SIZE = 249;
inline constexpr std::size_t PUBKEY_LEN = 33;
inline constexpr std::size_t SIGNATURE_LEN = 64;

struct BlockHeader {
  std::uint32_t version = 0;
  Hash prev_hash;
  Hash merkle_root;
  Timestamp timestamp = 0;
  Height height = 0;
  std::uint64_t nonce = 0;
  std::uint64_t difficulty_target = 0;
  std::uint8_t vporam_tier = 0;
  std::uint32_t vporam_params_id = 0;
  std::uint64_t vporam_epoch = 0;
  Hash vporam_dataset_root;
  Hash vporam_proof_hash;
  Hash vporam_final_mix;

  CORVANE_FIELDS(version, prev_hash, merkle_root, timestamp, height, nonce, difficulty_target,
                 vporam_tier, vporam_params_id, vporam_epoch, vporam_dataset_root,
                 vporam_proof_hash, vporam_final_mix)
  bool operator==(const BlockHeader&) const = default;
};

struct TransactionInput {
  Hash prev_tx_id;
  std::uint32_t prev_output_idx = 0;
  Bytes script_sig;

  CORVANE_FIELDS(prev_tx_id, prev_output_idx, script_sig)
  bool operator==(const TransactionInput&) const = default;
  bool is_coinbase_marker() const { return prev_output_idx == COINBASE_OUTPUT_IDX; }
};

struct TransactionOutput {
  Amount value = 0;
  Bytes script_pubkey;

  CORVANE_FIELDS(value, script_pubkey)
  bool operator==(const TransactionOutput&) const = default;
};

struct Transaction {
  std::uint32_t version = 0;
  std::vector<TransactionInput> inputs;
  std::vector<TransactionOutput> outputs;
  std::uint64_t lock_time = 0;

  CORVANE_FIELDS(version, inputs, outputs, lock_time)
  bool operator==(const Transaction&) const = default;
};

// The encoded VPoRAM proof carried by a block.
struct VporamProofBytes {
  Bytes bytes;

  CORVANE_FIELDS(bytes)
  bool operator==(const VporamProofBytes&) const = default;
};

struct Block {
  BlockHeader header;
  std::vector<Transaction> transactions;  // the first is the coinbase
  VporamProofBytes vporam_proof;

  CORVANE_FIELDS(header, transactions, vporam_proof)
  bool operator==(const Block&) const = default;
};

// Gossip announcement of a new block.
struct BlockAnnounce {
  Hash block_hash;
  std::uint64_t height = 0;
  BlockHeader header;

  CORVANE_FIELDS(block_hash, height, header)
  bool operator==(const BlockAnnounce&) const = default;
};

void debug_fmt(support::DebugOut& out, const BlockHeader& v);
void debug_fmt(support::DebugOut& out, const TransactionInput& v);
void debug_fmt(support::DebugOut& out, const TransactionOutput& v);
void debug_fmt(support::DebugOut& out, const Transaction& v);
void debug_fmt(support::DebugOut& out, const VporamProofBytes& v);
void debug_fmt(support::DebugOut& out, const Block& v);
void debug_fmt(support::DebugOut& out, const BlockAnnounce& v);

}  // namespace corvane::core_types
