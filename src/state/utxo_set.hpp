#pragma once
// The unspent outputs of the canonical tip, in memory.
//
// Layout, chosen for a small footprint per output and cheap whole copies:
//   - entries live densely in fixed-size chunks (80 bytes each: key, value
//     and a locking script of up to 33 bytes kept inline; longer scripts,
//     which the chain rules do not produce, go to a side table);
//   - an open-addressing index of 8-byte slots maps a key to its entry. Each
//     slot holds the entry's position and 32 bits of its key hash, so probes
//     rarely touch an entry that does not match and the index can be rebuilt
//     without reading the entries.
// Keys are hashed with a per-process random key: outpoints are chosen by
// whoever writes transactions, so the probe sequence must not be predictable.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core_types/records.hpp"
#include "state/block_undo.hpp"
#include "state/errors.hpp"
#include "support/result.hpp"

namespace corvane::state {

using core_types::Block;

class UtxoSet;

// Digest of the whole set, independent of insertion order: BLAKE3 over the
// entries sorted by (txid bytes, index), each written as txid, index (u32 LE)
// and the encoded output.
Hash state_hash(const UtxoSet& set);

class UtxoSet {
 public:
  // One stored output, seen in place. Valid until the set next changes.
  struct OutputRef {
    std::uint64_t value = 0;
    std::span<const std::uint8_t> script_pubkey;

    TransactionOutput to_output() const {
      return TransactionOutput{value, core_types::Bytes(script_pubkey.begin(), script_pubkey.end())};
    }
  };

  UtxoSet() = default;
  UtxoSet(const UtxoSet& other);
  UtxoSet& operator=(const UtxoSet& other);
  // A moved-from set is empty.
  UtxoSet(UtxoSet&& other) noexcept;
  UtxoSet& operator=(UtxoSet&& other) noexcept;
  ~UtxoSet() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // An owned copy of the output, as a UTXO view answers.
  std::optional<TransactionOutput> get(const Hash& txid, std::uint32_t idx) const;
  std::optional<OutputRef> find(const Hash& txid, std::uint32_t idx) const;
  bool contains(const Hash& txid, std::uint32_t idx) const;

  // Spends the block's inputs and adds its outputs, transaction by
  // transaction, so a transaction may spend an output of an earlier one in
  // the same block. All or nothing: on error the set is as before.
  support::Result<BlockUndo, ApplyError> apply_block(const Block& block);

  // Reverses apply_block with its undo record. Every check runs before any
  // change; the block is only used to count its outputs.
  support::Result<void, RevertError> revert_block(const Block& block, const BlockUndo& undo);

  // Calls f(txid, idx, OutputRef) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t pos = 0; pos < size_; ++pos) {
      const Entry& e = entry(pos);
      f(e.txid, e.idx, ref_of(e));
    }
  }

  // Same entries with the same outputs, whatever the insertion order.
  friend bool operator==(const UtxoSet& a, const UtxoSet& b);
  friend Hash state_hash(const UtxoSet& set);

 private:
  static constexpr std::uint8_t kInlineScript = 33;
  static constexpr std::uint8_t kLongScript = 0xFF;  // script_len marker: see long_scripts_
  static constexpr unsigned kChunkBits = 13;
  static constexpr std::uint32_t kChunkSize = 1u << kChunkBits;

  struct Entry {
    Hash txid;
    std::uint64_t value;
    std::uint32_t idx;
    std::uint8_t script_len;  // 0..33: inline length; kLongScript: slot of long_scripts_ in script
    std::array<std::uint8_t, kInlineScript> script;
  };
  static_assert(sizeof(Entry) == 80);

  static constexpr std::size_t npos = ~std::size_t{0};

  Entry& entry(std::uint32_t pos) { return chunks_[pos >> kChunkBits][pos & (kChunkSize - 1)]; }
  const Entry& entry(std::uint32_t pos) const {
    return chunks_[pos >> kChunkBits][pos & (kChunkSize - 1)];
  }
  OutputRef ref_of(const Entry& e) const;

  std::size_t home(std::uint32_t fingerprint) const { return fingerprint >> (32 - bits_); }
  std::size_t find_slot(const Hash& txid, std::uint32_t idx, std::uint32_t fingerprint) const;
  std::size_t find_slot(const Hash& txid, std::uint32_t idx) const;
  // Adds a key known to be absent.
  void insert_new(const Hash& txid, std::uint32_t idx, std::uint64_t value,
                  std::span<const std::uint8_t> script);
  void erase_slot(std::size_t slot);
  void grow_index();
  void release_script(const Entry& e);
  // Moves other's contents here, leaving it empty.
  void take(UtxoSet& other) noexcept;

  // Puts spent entries back and drops created ones, most recent first.
  void roll_back(const BlockUndo& undo, const std::vector<bool>& inserted_journal);

  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::uint32_t size_ = 0;
  // 0 = empty; else fingerprint (top 32 bits of the key hash) << 32 | (position + 1).
  std::vector<std::uint64_t> slots_;
  unsigned bits_ = 0;  // slots_.size() == 1 << bits_
  std::vector<core_types::Bytes> long_scripts_;
  std::vector<std::uint32_t> free_long_scripts_;
};

}  // namespace corvane::state
