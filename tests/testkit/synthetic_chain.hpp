#pragma once
// Structurally linked chains for tests of storage and state: correct
// prev_hash, height and merkle_root, but no proof of work, signatures or
// consensus-valid coinbases. Deterministic: the same calls give the same
// blocks in every process.

#include <cstdint>
#include <deque>
#include <vector>

#include "core_types/records.hpp"
#include "crypto/hash.hpp"
#include "support/checked.hpp"

namespace corvane::testkit {

using core_types::Block;
using core_types::Bytes;
using core_types::Hash;
using core_types::Transaction;
using crypto::OutPoint;

// A 33-byte locking script, distinct for every (a, b, c).
Bytes synthetic_script(std::uint64_t a, std::uint64_t b = 0, std::uint32_t c = 0);

// A coinbase with `outputs` outputs of value 1000 + i, distinct for every
// (height, tag).
Transaction synthetic_coinbase(std::uint64_t height, std::size_t outputs, std::uint64_t tag = 0);

// A transaction spending `inputs`, with one output per entry of `values`.
Transaction synthetic_spend(const std::vector<OutPoint>& inputs,
                            const std::vector<std::uint64_t>& values);

// A block over `txs` with its merkle root set; `nonce` tells siblings apart.
Block synthetic_block(const Hash& prev_hash, std::uint64_t height, std::vector<Transaction> txs,
                      std::uint64_t nonce = 0);

// Cumulative work handed to the store with the block at `height`: grows with
// height and uses the upper 64 bits.
support::u128 synthetic_work(std::uint64_t height);

// A chain from height 0. Each block has a coinbase and then `spends`
// one-in, one-out transactions that spend outputs of earlier blocks, oldest
// first, so the chain database accepts it too.
class SyntheticChain {
 public:
  explicit SyntheticChain(std::size_t coinbase_outputs = 2) : coinbase_outputs_(coinbase_outputs) {}

  // Appends the next block. Needs spendable() >= spends.
  const Block& extend(std::size_t spends = 0);

  const std::vector<Block>& blocks() const { return blocks_; }
  const Block& at(std::uint64_t height) const { return blocks_.at(height); }
  std::uint64_t next_height() const { return blocks_.size(); }
  Hash tip_hash() const;
  std::size_t spendable() const { return unspent_.size(); }

 private:
  struct Coin {
    OutPoint outpoint;
    std::uint64_t value;
  };
  std::size_t coinbase_outputs_;
  std::vector<Block> blocks_;
  std::deque<Coin> unspent_;
};

}  // namespace corvane::testkit
