#include <algorithm>
#include <cstring>

#include "crypto/blake3.hpp"
#include "serialization/encoding.hpp"
#include "state/utxo_set.hpp"

namespace corvane::state {

Hash state_hash(const UtxoSet& set) {
  // Sort references, not entries; the first eight txid bytes ride along so
  // most comparisons need no trip to the entry itself.
  struct Ref {
    std::uint64_t prefix;  // txid bytes 0..7, big-endian, so integer order is byte order
    const UtxoSet::Entry* entry;
  };
  std::vector<Ref> refs;
  refs.reserve(set.size_);
  for (std::uint32_t pos = 0; pos < set.size_; ++pos) {
    const UtxoSet::Entry& e = set.entry(pos);
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | e.txid.bytes[i];
    refs.push_back(Ref{prefix, &e});
  }
  std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (const int c = std::memcmp(a.entry->txid.data() + 8, b.entry->txid.data() + 8, 24); c != 0) {
      return c < 0;
    }
    return a.entry->idx < b.entry->idx;
  });

  // Entries are written into a buffer and hashed in large pieces, which lets
  // BLAKE3 use its wide code paths.
  constexpr std::size_t kFlushAt = 64 * 1024;
  std::vector<std::uint8_t> buf(kFlushAt + 1024);
  crypto::Blake3 hasher;
  std::size_t used = 0;
  for (const Ref& r : refs) {
    const UtxoSet::Entry& e = *r.entry;
    const auto script = set.ref_of(e).script_pubkey;
    const std::size_t need = 32 + 4 + 8 + 8 + script.size();
    if (used + need > buf.size()) {
      hasher.update(buf.data(), used);
      used = 0;
      if (need > buf.size()) buf.resize(need);
    }
    serialization::Writer w(buf.data() + used);
    w.bytes(e.txid.data(), 32);
    w.uint_le(e.idx);
    w.uint_le(e.value);
    w.uint_le(static_cast<std::uint64_t>(script.size()));
    w.bytes(script.data(), script.size());
    used += need;
    if (used >= kFlushAt) {
      hasher.update(buf.data(), used);
      used = 0;
    }
  }
  hasher.update(buf.data(), used);
  return hasher.finalize();
}

}  // namespace corvane::state
