#pragma once
// The node's memory of the peers it has met: where to reach them, when they
// were last seen, their score and their ban, kept across restarts in
// `peers.dat` (the record encoding of the list of records, nothing else).
//
// The table is bounded: at most `capacity` records (the least recently seen
// makes room) and none older than `max_age_secs` after evict_expired. Bytes
// read from the file are kept as they are; a peer id or address is parsed
// (and so checked) only where it is used, through PeerRecord::peer_id() and
// PeerRecord::addr().
//
// No lock of its own: the P2P node owns the table and touches it only from
// the task that holds the node.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/multiaddr.hpp"
#include "libp2p/peer_id.hpp"
#include "p2p/byte_order.hpp"
#include "serialization/encoding.hpp"
#include "support/result.hpp"

namespace corvane::p2p {

using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::PeerId;

inline constexpr std::int32_t INITIAL_PEER_SCORE = 100;
// peers.dat holds at most `capacity` records of one id and one address each
// (under 1.1 KB per record at the node's 1,024); a larger file is not ours.
inline constexpr std::size_t MAX_PEERS_FILE_BYTES = 4 * 1024 * 1024;

struct PeerRecord {
  Bytes peer_id_bytes;
  Bytes addr_bytes;
  std::uint64_t last_seen_secs = 0;
  std::int32_t score = INITIAL_PEER_SCORE;
  std::optional<std::uint64_t> banned_until_secs;

  CORVANE_FIELDS(peer_id_bytes, addr_bytes, last_seen_secs, score, banned_until_secs)
  bool operator==(const PeerRecord&) const = default;

  // A fresh record: score 100, no ban.
  static PeerRecord make(const PeerId& peer, const Multiaddr& addr, std::uint64_t now);
  // None when the stored bytes do not parse.
  std::optional<PeerId> peer_id() const;
  std::optional<Multiaddr> addr() const;
};

class PeerTable {
 public:
  PeerTable(std::size_t capacity, std::uint64_t max_age_secs) : capacity_(capacity), max_age_secs_(max_age_secs) {}

  // A known peer's record is replaced whole. Otherwise, in a full table, the
  // least recently seen record (the first in table order among equals) makes
  // room; its peer id is returned when its bytes parse.
  std::optional<PeerId> upsert(PeerRecord record);
  const PeerRecord* get(const Bytes& peer_id_bytes) const;
  PeerRecord* get_mut(const Bytes& peer_id_bytes);
  // True when a record was removed.
  bool erase(const Bytes& peer_id_bytes) { return records_.erase(peer_id_bytes) > 0; }
  std::vector<PeerRecord> all_records() const;
  // Removes records last seen more than max_age_secs ago (a time in the
  // future counts as age 0); returns how many.
  std::size_t evict_expired(std::uint64_t now);

  std::size_t size() const { return records_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t max_age_secs() const { return max_age_secs_; }
  // Walk in table order; keys are peer_id_bytes.
  const std::map<Bytes, PeerRecord, BytesLess>& records() const { return records_; }

 private:
  std::map<Bytes, PeerRecord, BytesLess> records_;
  std::size_t capacity_;
  std::uint64_t max_age_secs_;
};

// A missing file is an empty table. A file that cannot be read, or does not
// decode (a 0-byte file included), is an error whose text the caller logs.
// The records are upserted in file order, so a file with more records than
// the capacity keeps the most recently seen ones.
support::Result<PeerTable, std::string> load_peer_table(const std::filesystem::path& path, std::size_t capacity,
                                                        std::uint64_t max_age_secs);
// Writes `<path stem>.tmp` beside `path`, syncs it and renames it over
// `path`, so a crash leaves the old file or the new one.
support::Result<void, std::string> save_peer_table(const PeerTable& table, const std::filesystem::path& path);

}  // namespace corvane::p2p
