#pragma once
// Every name under which a node meets other nodes (identify protocol,
// request-response protocol, gossip topics), the ids written to the data
// directory's profile marker, and the directory segment under which a chain's
// files live, all derived from the chain id in this one place. Nodes of
// different chains therefore never share a topic or a protocol.
//
// Pure functions of their arguments: no I/O, no state, safe from any thread.
// Any text is a chain id here; which chain ids a node accepts is decided at
// start-up.

#include <string>
#include <string_view>

namespace corvane::profile {

// The agent version announced through identify.
inline constexpr std::string_view AGENT_VERSION = "corvane-node/0.1.0";

struct GossipTopics {
  std::string blocks;
  std::string txs;
  std::string headers;

  bool operator==(const GossipTopics&) const = default;
};

struct NetworkProfile {
  std::string chain_id;         // "legacy-global" for the legacy profile
  std::string network_profile;  // written to the marker, shown by the status route
  std::string p2p_profile;      // written to the marker, logged at P2P start
  bool legacy = false;          // only the legacy profile: unscoped names, relaxed gossip

  bool operator==(const NetworkProfile&) const = default;

  // The profile of a chain id (exact, case-sensitive match on the whole id).
  static NetworkProfile for_chain(std::string_view chain_id);
  // The profile of nodes from before names were scoped by chain; never the
  // profile of a running node, whose start-up always uses for_chain.
  static NetworkProfile legacy_profile();

  // Directory name of this chain's files: the chain id with every character
  // outside [A-Za-z0-9_-] replaced by one "-" (one per character, also for a
  // multi-byte one), so that no chain id can step out of its directory.
  std::string storage_segment() const;
  // The profile a chain's block templates and Stratum jobs carry.
  std::string stratum_profile() const;
  std::string identify_protocol() const;
  std::string reqresp_protocol() const;
  GossipTopics gossip_topics() const;
  // Byte-for-byte equality with identify_protocol(); nothing looser.
  bool matches_identify_protocol(std::string_view text) const;
};

}  // namespace corvane::profile
