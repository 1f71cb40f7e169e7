/*
 * Storage and block operations of the in-memory UTXO set. Each lookup hashes (txid, idx) with the
 * process key into a 32-bit fingerprint. It then probes the slot index linearly from that
 * fingerprint's home slot and follows the matching slot's position into the chunked entry array.
 * Insertion appends an entry and claims the first empty slot; erasure fills the hole with the last
 * entry and backward-shifts the probe run. apply_block and revert_block are built from these
 * primitives, and apply_block journals every step so roll_back can undo a partial block newest
 * first.
 */
#include "state/utxo_set.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "crypto/hash.hpp"
#include "support/checked.hpp"

namespace corvane::state {

namespace {

using support::u128;

// Three 64-bit words of per-process key material mixed into every fingerprint.
struct HashKey {
  std::uint64_t k0, k1, k2;
};

// Built once, on first use, from std::random_device, so fingerprints and slot order differ from
// run to run. k2 is forced odd and so is never zero as a multiplier.
const HashKey& hash_key() {
  static const HashKey key = [] {
    std::random_device rd;
    auto next = [&] { return (std::uint64_t{rd()} << 32) ^ rd(); };
    return HashKey{next(), next(), next() | 1};
  }();
  return key;
}

// Reads eight bytes in native byte order; memcpy places no alignment requirement on the txid
// bytes.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The full 128-bit product is folded to 64 bits by XOR of its halves, so bits from both halves
// reach the result.
std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const u128 m = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// Only txid bytes 0..23 and idx enter the mix, with idx repeated in both halves of a word. The top
// 32 bits of the result are the fingerprint, whose own top bits_ pick the home slot. Keys that
// differ only in txid bytes 24..31 share a fingerprint; find_slot tells them apart by comparing
// the full txid.
std::uint32_t fingerprint(const Hash& txid, std::uint32_t idx) {
  const HashKey& k = hash_key();
  const std::uint8_t* t = txid.data();
  std::uint64_t h = fold_mul(load64(t) ^ k.k0, load64(t + 8) ^ k.k1);
  h = fold_mul(h ^ load64(t + 16) ^ (std::uint64_t{idx} << 32 | idx), k.k2);
  return static_cast<std::uint32_t>(h >> 32);
}

// Low 32 bits of a slot, holding position + 1.
constexpr std::uint64_t kPosMask = 0xFFFF'FFFFull;

// Compares idx first, the cheaper test.
bool same_key(const SpentOutput& s, const Hash& txid, std::uint32_t idx) {
  return s.idx == idx && s.txid == txid;
}

}  // namespace

// Slots are copied verbatim because every entry keeps its position. Only chunks holding live
// entries are copied, so a spare chunk is not. For example, size_ 10000 copies 8192 entries of
// chunk 0 and 1808 of chunk 1, and the rest of chunk 1 stays uninitialized.
UtxoSet::UtxoSet(const UtxoSet& other)
    : size_(other.size_),
      slots_(other.slots_),
      bits_(other.bits_),
      long_scripts_(other.long_scripts_),
      free_long_scripts_(other.free_long_scripts_) {
  const std::uint32_t used_chunks = (size_ + kChunkSize - 1) >> kChunkBits;
  chunks_.reserve(used_chunks);
  for (std::uint32_t c = 0; c < used_chunks; ++c) {
    chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(kChunkSize));
    const std::uint32_t n = std::min(kChunkSize, size_ - c * kChunkSize);
    std::memcpy(chunks_.back().get(), other.chunks_[c].get(), n * sizeof(Entry));
  }
}

UtxoSet::UtxoSet(UtxoSet&& other) noexcept { take(other); }

UtxoSet& UtxoSet::operator=(UtxoSet&& other) noexcept {
  if (this != &other) take(other);
  return *this;
}

// Each member is exchanged for its empty value, so other ends with size_ 0, no slots and bits_ 0,
// the same state as a default-built set.
void UtxoSet::take(UtxoSet& other) noexcept {
  chunks_ = std::exchange(other.chunks_, {});
  size_ = std::exchange(other.size_, 0);
  slots_ = std::exchange(other.slots_, {});
  bits_ = std::exchange(other.bits_, 0);
  long_scripts_ = std::exchange(other.long_scripts_, {});
  free_long_scripts_ = std::exchange(other.free_long_scripts_, {});
}

// Copies first, then move-assigns, so an allocation failure during the copy leaves *this
// untouched.
UtxoSet& UtxoSet::operator=(const UtxoSet& other) {
  if (this != &other) *this = UtxoSet(other);
  return *this;
}

// A long script's side-table slot number sits in the first four inline bytes, in native byte
// order. The span points either into long_scripts_ or into the entry itself.
UtxoSet::OutputRef UtxoSet::ref_of(const Entry& e) const {
  if (e.script_len == kLongScript) {
    std::uint32_t slot;
    std::memcpy(&slot, e.script.data(), sizeof slot);
    return OutputRef{e.value, long_scripts_[slot]};
  }
  return OutputRef{e.value, std::span<const std::uint8_t>(e.script.data(), e.script_len)};
}

std::size_t UtxoSet::find_slot(const Hash& txid, std::uint32_t idx, std::uint32_t fp) const {
  // Also guards the empty index of a new or moved-from set, where slots_.size() - 1 would wrap
  // around.
  if (size_ == 0) return npos;
  const std::size_t mask = slots_.size() - 1;
  // Linear probing from the home slot. The loop ends because the index is never more than three
  // quarters full, so an empty slot always follows. The full key is compared only when the
  // fingerprint matches.
  for (std::size_t i = home(fp);; i = (i + 1) & mask) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return npos;
    if (static_cast<std::uint32_t>(s >> 32) == fp) {
      const Entry& e = entry(static_cast<std::uint32_t>(s & kPosMask) - 1);
      if (e.idx == idx && e.txid == txid) return i;
    }
  }
}

std::size_t UtxoSet::find_slot(const Hash& txid, std::uint32_t idx) const {
  return size_ == 0 ? npos : find_slot(txid, idx, fingerprint(txid, idx));
}

// The slot's position bits lead to the entry, which the OutputRef views in place.
std::optional<UtxoSet::OutputRef> UtxoSet::find(const Hash& txid, std::uint32_t idx) const {
  const std::size_t slot = find_slot(txid, idx);
  if (slot == npos) return std::nullopt;
  return ref_of(entry(static_cast<std::uint32_t>(slots_[slot] & kPosMask) - 1));
}

std::optional<TransactionOutput> UtxoSet::get(const Hash& txid, std::uint32_t idx) const {
  auto r = find(txid, idx);
  if (!r) return std::nullopt;
  return r->to_output();
}

bool UtxoSet::contains(const Hash& txid, std::uint32_t idx) const {
  return find_slot(txid, idx) != npos;
}

void UtxoSet::grow_index() {
  // Starts at 16 slots and doubles after that. Slots are re-placed from their stored fingerprints
  // alone; for example, with new_bits 5, fingerprint 0xA0000000 has home 20.
  const unsigned new_bits = bits_ == 0 ? 4 : bits_ + 1;
  std::vector<std::uint64_t> fresh(std::size_t{1} << new_bits, 0);
  const std::size_t mask = fresh.size() - 1;
  for (const std::uint64_t s : slots_) {
    if (s == 0) continue;
    std::size_t i = static_cast<std::uint32_t>(s >> 32) >> (32 - new_bits);
    while (fresh[i] != 0) i = (i + 1) & mask;
    fresh[i] = s;
  }
  slots_ = std::move(fresh);
  bits_ = new_bits;
}

void UtxoSet::insert_new(const Hash& txid, std::uint32_t idx, std::uint64_t value,
                         std::span<const std::uint8_t> script) {
  // Positions are 32-bit; four billion outputs would need over 300 GiB, so
  // reaching the limit is treated like running out of memory.
  if (size_ == 0xFFFF'FFFEu) std::abort();
  // At most three quarters full, so probe runs stay short.
  if ((std::size_t{size_} + 1) * 4 > slots_.size() * 3) grow_index();

  // The load check above, traced: an index of 0 slots grows to 16 on the first insert, and at 16
  // slots the 13th insert grows it to 32, since 13 * 4 > 48.
  const std::uint32_t pos = size_;
  // A chunk is allocated only when pos is the first entry of a chunk not yet present. A spare left
  // by erase_slot is reused, so pos 8192 uses chunk 1 if it still exists.
  if ((pos >> kChunkBits) == chunks_.size()) {
    chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(kChunkSize));
  }
  Entry& e = entry(pos);
  e.txid = txid;
  e.value = value;
  e.idx = idx;
  // Zeroing makes every byte of the entry defined, including the inline bytes a long script's slot
  // number leaves unused.
  e.script.fill(0);
  if (script.size() <= kInlineScript) {
    e.script_len = static_cast<std::uint8_t>(script.size());
    if (!script.empty()) std::memcpy(e.script.data(), script.data(), script.size());
  } else {
    std::uint32_t slot;
    // Freed side-table slots are reused, last freed first, before the table grows.
    if (!free_long_scripts_.empty()) {
      slot = free_long_scripts_.back();
      free_long_scripts_.pop_back();
      long_scripts_[slot].assign(script.begin(), script.end());
    } else {
      slot = static_cast<std::uint32_t>(long_scripts_.size());
      long_scripts_.emplace_back(script.begin(), script.end());
    }
    e.script_len = kLongScript;
    std::memcpy(e.script.data(), &slot, sizeof slot);
  }
  ++size_;

  const std::uint32_t fp = fingerprint(txid, idx);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(fp);
  while (slots_[i] != 0) i = (i + 1) & mask;
  // The position is stored plus one, so 0 can mean an empty slot even for the entry at position 0.
  slots_[i] = (std::uint64_t{fp} << 32) | (std::uint64_t{pos} + 1);
}

// Empties a long script's bytes and recycles its side-table slot; inline scripts need nothing.
void UtxoSet::release_script(const Entry& e) {
  if (e.script_len != kLongScript) return;
  std::uint32_t slot;
  std::memcpy(&slot, e.script.data(), sizeof slot);
  long_scripts_[slot] = core_types::Bytes{};
  free_long_scripts_.push_back(slot);
}

void UtxoSet::erase_slot(std::size_t slot) {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t pos = static_cast<std::uint32_t>(slots_[slot] & kPosMask) - 1;
  // Released while the entry still names its own side-table slot, before the hole is overwritten.
  // The moved entry keeps its own slot number.
  release_script(entry(pos));

  // Keep the entries dense: the last one moves into the hole and its index
  // slot is pointed at the new position.
  const std::uint32_t last = size_ - 1;
  if (pos != last) {
    const Entry& moved = entry(last);
    // Walks the moved entry's probe run and matches only the position bits. That slot exists, so
    // the walk ends.
    for (std::size_t i = home(fingerprint(moved.txid, moved.idx));; i = (i + 1) & mask) {
      if ((slots_[i] & kPosMask) == std::uint64_t{last} + 1) {
        slots_[i] = (slots_[i] & ~kPosMask) | (std::uint64_t{pos} + 1);
        break;
      }
    }
    entry(pos) = moved;
  }
  --size_;
  // Give back chunks no longer needed, keeping one spare against churn at a
  // chunk boundary.
  const std::size_t needed = (std::size_t{size_} + kChunkSize - 1) / kChunkSize;
  while (chunks_.size() > needed + 1) chunks_.pop_back();

  // Backward-shift deletion: later members of the probe run move up so that
  // no run is broken by the hole.
  std::size_t hole = slot;
  slots_[hole] = 0;
  for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    // The scan stops at the first empty slot, which ends the run. Example with mask 15: hole 14,
    // and j 1 after wrap-around. An entry with home 15 stays, since 15 lies in (14, 1]. One with
    // home 13 moves to 14, and j becomes the new hole.
    const std::size_t h = home(static_cast<std::uint32_t>(slots_[j] >> 32));
    // The entry at j may move to the hole unless its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    slots_[j] = 0;
    hole = j;
  }
}

// Each true consumes the last unconsumed created key and each false the last unconsumed spent
// output, so both counters walk back through their lists in the order apply_block recorded.
// Restored entries land at new positions, which equality and state_hash do not depend on.
void UtxoSet::roll_back(const BlockUndo& undo, const std::vector<bool>& inserted_journal) {
  std::size_t spent = undo.spent.size();
  std::size_t created = undo.created.size();
  for (auto it = inserted_journal.rbegin(); it != inserted_journal.rend(); ++it) {
    if (*it) {
      const CreatedOutput& c = undo.created[--created];
      erase_slot(find_slot(c.txid, c.idx));
    } else {
      const SpentOutput& s = undo.spent[--spent];
      insert_new(s.txid, s.idx, s.output.value, s.output.script_pubkey);
    }
  }
}

// A transaction's inputs are spent before its outputs are added. It can therefore spend outputs of
// earlier transactions in the block but not its own, which are not yet in the set.
support::Result<BlockUndo, ApplyError> UtxoSet::apply_block(const Block& block) {
  BlockUndo undo;
  std::size_t outputs = 0;
  // Reserving for every output up front keeps the created list from reallocating inside the loop.
  for (const auto& tx : block.transactions) outputs += tx.outputs.size();
  undo.created.reserve(outputs);
  // true: a created entry was inserted; false: a spent entry was removed.
  std::vector<bool> journal;

  for (const auto& tx : block.transactions) {
    const Hash txid = crypto::tx_id(tx);
    for (const auto& in : tx.inputs) {
      // Coinbase marker inputs spend nothing and add no spent entry.
      if (in.is_coinbase_marker()) continue;
      const std::size_t slot = find_slot(in.prev_tx_id, in.prev_output_idx);
      // A key missing from the set is reported as a double spend when this block already spent it;
      // that scan is linear in the outputs spent so far.
      if (slot == npos) {
        // The spent list is exactly the outputs spent so far in this block.
        const bool spent_here = std::any_of(undo.spent.begin(), undo.spent.end(), [&](const auto& s) {
          return same_key(s, in.prev_tx_id, in.prev_output_idx);
        });
        // The set is restored before either error returns, which keeps apply all or nothing.
        roll_back(undo, journal);
        if (spent_here) return support::err(apply_error::DoubleSpend{in.prev_tx_id, in.prev_output_idx});
        return support::err(apply_error::MissingUtxo{in.prev_tx_id, in.prev_output_idx});
      }
      const Entry& e = entry(static_cast<std::uint32_t>(slots_[slot] & kPosMask) - 1);
      // The output is copied out first, because erase_slot releases a long script and may
      // overwrite this entry with the last one.
      undo.spent.push_back(SpentOutput{in.prev_tx_id, in.prev_output_idx, ref_of(e).to_output()});
      erase_slot(slot);
      journal.push_back(false);
    }
    for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
      const auto idx = static_cast<std::uint32_t>(i);
      // contains also sees outputs created earlier in this block, so a txid repeated within one
      // block is refused here.
      if (contains(txid, idx)) {
        roll_back(undo, journal);
        return support::err(apply_error::DuplicateUtxo{txid, idx});
      }
      insert_new(txid, idx, tx.outputs[i].value, tx.outputs[i].script_pubkey);
      undo.created.push_back(CreatedOutput{txid, idx});
      journal.push_back(true);
    }
  }
  return undo;
}

// All three checks only read the set, and changes start only after every one has passed.
support::Result<void, RevertError> UtxoSet::revert_block(const Block& block, const BlockUndo& undo) {
  std::size_t expected = 0;
  for (const auto& tx : block.transactions) expected += tx.outputs.size();
  // Example: transactions with 1 and 3 outputs expect 4 created keys, so an undo listing 3 yields
  // expected 4, got 3.
  if (expected != undo.created.size()) {
    return support::err(revert_error::UndoCreatedCountMismatch{expected, undo.created.size()});
  }
  for (const auto& c : undo.created) {
    if (!contains(c.txid, c.idx)) return support::err(revert_error::CreatedUtxoMissing{c.txid, c.idx});
  }
  for (const auto& s : undo.spent) {
    if (contains(s.txid, s.idx)) return support::err(revert_error::SpentUtxoAlreadyPresent{s.txid, s.idx});
  }
  for (const auto& c : undo.created) {
    // A record listing one key twice finds it gone the second time.
    if (const std::size_t slot = find_slot(c.txid, c.idx); slot != npos) erase_slot(slot);
  }
  for (const auto& s : undo.spent) {
    // Likewise a key listed twice among the spent is stored once, last wins.
    if (const std::size_t slot = find_slot(s.txid, s.idx); slot != npos) erase_slot(slot);
    insert_new(s.txid, s.idx, s.output.value, s.output.script_pubkey);
  }
  return {};
}

// Equal sizes, plus every entry of a found in b with the same value and script, is enough because
// keys are distinct within each set. Positions and insertion order play no part.
bool operator==(const UtxoSet& a, const UtxoSet& b) {
  if (a.size_ != b.size_) return false;
  for (std::uint32_t pos = 0; pos < a.size_; ++pos) {
    const UtxoSet::Entry& e = a.entry(pos);
    const auto other = b.find(e.txid, e.idx);
    if (!other) return false;
    const auto mine = a.ref_of(e);
    if (other->value != mine.value ||
        !std::equal(mine.script_pubkey.begin(), mine.script_pubkey.end(),
                    other->script_pubkey.begin(), other->script_pubkey.end())) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane::state
