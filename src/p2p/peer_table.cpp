/*
 * Builds and checks peer records, keeps the bounded table and moves it to and from peers.dat. A
 * record stores raw id and address bytes, parsed only on request. upsert replaces a known peer or
 * inserts, evicting the least recently seen when full; evict_expired drops records by age.
 * load_peer_table decodes a count then records, upserting each, and rejects trailing bytes;
 * save_peer_table encodes every record and writes them atomically.
 */
#include "p2p/peer_table.hpp"

#include <system_error>

#include "support_io/atomic_file.hpp"

namespace corvane::p2p {

PeerRecord PeerRecord::make(const PeerId& peer, const Multiaddr& addr, std::uint64_t now) {
  PeerRecord r;
  r.peer_id_bytes = peer.bytes();
  r.addr_bytes = addr.to_bytes();
  r.last_seen_secs = now;
  return r;
}

std::optional<PeerId> PeerRecord::peer_id() const {
  auto id = PeerId::from_bytes(peer_id_bytes);
  if (!id) return std::nullopt;
  return std::move(id).value();
}

std::optional<Multiaddr> PeerRecord::addr() const {
  auto a = Multiaddr::from_bytes(addr_bytes);
  if (!a) return std::nullopt;
  return std::move(a).value();
}

std::optional<PeerId> PeerTable::upsert(PeerRecord record) {
  // A known peer is replaced whole, score and ban included, and nothing is evicted.
  if (auto it = records_.find(record.peer_id_bytes); it != records_.end()) {
    it->second = std::move(record);
    return std::nullopt;
  }
  std::optional<PeerId> evicted;
  // The non-empty check keeps begin() valid; with capacity 0 the table still ends up holding one
  // record, as each insert first evicts the previous one.
  if (!records_.empty() && records_.size() >= capacity_) {
    auto oldest = records_.begin();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      // Strict comparison keeps the first in key order among ties; e.g. capacity 2 with A seen at
      // 5 and B at 3: upserting C evicts B.
      if (it->second.last_seen_secs < oldest->second.last_seen_secs) oldest = it;
    }
    // A record whose id bytes do not parse is still evicted, but no id is returned.
    evicted = oldest->second.peer_id();
    records_.erase(oldest);
  }
  // The key is copied because the record itself is moved into the map.
  Bytes key = record.peer_id_bytes;
  records_.emplace(std::move(key), std::move(record));
  return evicted;
}

const PeerRecord* PeerTable::get(const Bytes& peer_id_bytes) const {
  const auto it = records_.find(peer_id_bytes);
  return it == records_.end() ? nullptr : &it->second;
}

PeerRecord* PeerTable::get_mut(const Bytes& peer_id_bytes) {
  const auto it = records_.find(peer_id_bytes);
  return it == records_.end() ? nullptr : &it->second;
}

std::vector<PeerRecord> PeerTable::all_records() const {
  std::vector<PeerRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) out.push_back(r);
  return out;
}

std::size_t PeerTable::evict_expired(std::uint64_t now) {
  return std::erase_if(records_, [&](const auto& e) {
    const std::uint64_t seen = e.second.last_seen_secs;
    // Ages are clamped at 0 for future times; with max age 604800 and a record seen at 100, now
    // 604901 removes it, while now 604900 keeps it.
    return (now > seen ? now - seen : 0) > max_age_secs_;
  });
}

support::Result<PeerTable, std::string> load_peer_table(const std::filesystem::path& path, std::size_t capacity,
                                                        std::uint64_t max_age_secs) {
  PeerTable table(capacity, max_age_secs);
  std::error_code ec;
  // An error while checking existence is treated like a missing file.
  if (!std::filesystem::exists(path, ec) || ec) return table;  // no file (or nothing that can be looked at): nothing known yet

  // A file over MAX_PEERS_FILE_BYTES is an error, not read.
  auto content = support_io::read_file_bounded(path, MAX_PEERS_FILE_BYTES);
  if (!content) return support::err(std::move(content).error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(content->data());
  serialization::Reader reader(std::span<const std::uint8_t>(data, content->size()));

  // Record by record, never reserving from the declared count: the count is
  // only checked against the bytes present, as the generic decoder does.
  auto count = reader.count(serialization::min_encoded_size<PeerRecord>());
  if (!count) return support::err(count.error().display());
  for (std::size_t i = 0; i < *count; ++i) {
    PeerRecord record;
    if (auto r = serialization::read(reader, record); !r) return support::err(r.error().display());
    // A duplicate id later in the file replaces the earlier record.
    table.upsert(std::move(record));
  }
  if (reader.remaining() != 0) return support::err(serialization::trailing_bytes(reader.remaining()).display());
  return table;
}

support::Result<void, std::string> save_peer_table(const PeerTable& table, const std::filesystem::path& path) {
  const Bytes bytes = serialization::encode(table.all_records());
  std::filesystem::path temp = path;
  // For peers.dat the temporary file is peers.tmp.
  temp.replace_extension("tmp");
  return support_io::write_file_atomic(path, bytes, support_io::AtomicWriteOptions{.mode = 0644, .temp_path = temp});
}

}  // namespace corvane::p2p
