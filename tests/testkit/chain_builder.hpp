#pragma once
// Test support: keys, coinbases, signed spends, a map-backed UTXO view and
// proof-of-work grinding, for building valid blocks and breaking them one
// thing at a time.

#include <map>
#include <optional>
#include <vector>

#include "consensus/validation.hpp"
#include "core_types/records.hpp"
#include "crypto/hash.hpp"
#include "crypto/keys.hpp"

namespace corvane::testkit {

using core_types::Block;
using core_types::BlockHeader;
using core_types::Bytes;
using core_types::Hash;
using core_types::Transaction;
using core_types::TransactionInput;
using core_types::TransactionOutput;
using crypto::OutPoint;

// A deterministic key pair; `script` is its 33-byte output script.
struct TestKey {
  crypto::SecretKey secret;
  Bytes script;
  static TestKey from_seed(std::uint8_t seed);
};

Bytes dev_fund_script();

// The standard coinbase for `height` paying subsidy − dev fund + fees to `miner`.
Transaction coinbase_tx(std::uint64_t height, const Bytes& miner_script, std::uint64_t fees = 0);

struct Spend {
  OutPoint outpoint;
  TransactionOutput prev;  // the output being spent
  const TestKey* key;      // its owner
};

// A transaction spending `spends` into `outputs`, every input signed.
Transaction signed_spend(const std::vector<Spend>& spends, std::vector<TransactionOutput> outputs);

// Signs input i of tx with keys[i] over the output it spends, prevs[i].
void sign_inputs(Transaction& tx, const std::vector<TransactionOutput>& prevs,
                 const std::vector<const TestKey*>& keys);

// Recomputes the header's Merkle root from the transactions.
void set_merkle_root(Block& block);

// Finds the smallest nonce from the header's current one whose proof-of-work
// hash meets `target` (the header's own target when none is given).
void grind_nonce(BlockHeader& header, std::optional<std::uint64_t> target = std::nullopt);

// A UTXO view over a plain map, with optional coinbase heights.
class MapUtxoView : public consensus::UtxoView {
 public:
  void add(const Hash& txid, std::uint32_t idx, TransactionOutput out) { outs_[{txid, idx}] = std::move(out); }
  void add_tx(const Transaction& tx, std::optional<std::uint64_t> coinbase_height = std::nullopt);
  void remove(const Hash& txid, std::uint32_t idx) { outs_.erase({txid, idx}); }
  void set_coinbase_height(const Hash& txid, std::uint64_t h) { coinbase_heights_[txid] = h; }
  std::optional<TransactionOutput> get(const Hash& txid, std::uint32_t idx) const override;
  std::optional<std::uint64_t> coinbase_height(const Hash& txid) const override;

 private:
  struct Less {
    bool operator()(const OutPoint& a, const OutPoint& b) const {
      return std::tie(a.prev_tx_id, a.prev_output_idx) < std::tie(b.prev_tx_id, b.prev_output_idx);
    }
  };
  std::map<OutPoint, TransactionOutput, Less> outs_;
  std::map<Hash, std::uint64_t> coinbase_heights_;
};

// A proof verifier that accepts every block, or refuses every one with `error`.
class StubProofVerifier : public consensus::ProofVerifier {
 public:
  explicit StubProofVerifier(std::optional<std::string> error = std::nullopt) : error_(std::move(error)) {}
  support::Result<void, std::string> verify(const Block&, const Hash&) const override;

 private:
  std::optional<std::string> error_;
};

}  // namespace corvane::testkit
