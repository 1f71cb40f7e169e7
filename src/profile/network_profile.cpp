/*
 * Derives every chain-scoped name from a chain id by adding fixed prefixes and suffixes. The named
 * chains get fixed network profile ids, and "corvane-v1" also gets its own P2P and Stratum ids.
 * The legacy profile returns unscoped names. storage_segment turns the chain id into one directory
 * name by keeping [A-Za-z0-9_-] bytes and writing one dash for each other character.
 */
#include "profile/network_profile.hpp"

#include <cstdint>

namespace corvane::profile {

namespace {

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  // One reservation for the full length gives a single allocation for two- or three-part names.
  s.reserve(a.size() + b.size() + c.size());
  s.append(a);
  s.append(b);
  s.append(c);
  return s;
}

bool is_segment_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Number of bytes of the UTF-8 sequence that starts with `lead`; a stray
// continuation or invalid byte counts as one character of its own.
std::size_t utf8_length(unsigned char lead) {
  // Only valid UTF-8 lead ranges give a length above 1; C0, C1, F5 to FF and continuation bytes
  // all count as 1.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

NetworkProfile NetworkProfile::for_chain(std::string_view chain_id) {
  NetworkProfile p;
  p.chain_id = std::string(chain_id);
  // Set before the branches, so only "corvane-v1" overrides it below.
  p.p2p_profile = concat(chain_id, "-p2p-v1");
  if (chain_id == "corvane-mainnet") {
    p.network_profile = "corvane-mainnet-profile-v1";
  } else if (chain_id == "corvane-testnet") {
    // "legacy" is only part of the name: the test network uses scoped names.
    p.network_profile = "corvane-testnet-legacy-profile-v1";
  } else if (chain_id == "corvane-c6-lab") {
    p.network_profile = "corvane-c6-lab-profile-v1";
  } else if (chain_id == "corvane-v1") {
    p.network_profile = "corvane-v1-testnet-profile-v1";
    p.p2p_profile = "corvane-v1-testnet-p2p-v1";
  } else {
    p.network_profile = concat(chain_id, "-profile-v1");
  }
  return p;
}

NetworkProfile NetworkProfile::legacy_profile() {
  // Aggregate order is chain_id, network_profile, p2p_profile, legacy.
  return NetworkProfile{"legacy-global", "legacy-global-network", "legacy-global-p2p", true};
}

std::string NetworkProfile::storage_segment() const {
  if (legacy) return "legacy-global";
  std::string out;
  out.reserve(chain_id.size());
  std::size_t i = 0;
  while (i < chain_id.size()) {
    const auto c = static_cast<unsigned char>(chain_id[i]);
    if (is_segment_char(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Example: "a/é" gives 'a', then '-' for '/', then one '-' for the two bytes C3 A9, so the
    // result is "a--".
    out.push_back('-');
    std::size_t len = utf8_length(c);
    std::size_t step = 1;
    // Continuation bytes are consumed only while they follow the lead, within its length and
    // within the id. In a cut-off sequence, a byte that is not a continuation starts a new
    // character. An empty chain id gives an empty segment.
    while (step < len && i + step < chain_id.size() &&
           is_continuation(static_cast<unsigned char>(chain_id[i + step])))
      ++step;
    i += step;
  }
  return out;
}

std::string NetworkProfile::stratum_profile() const {
  // Matches the "corvane-v1" override in for_chain.
  if (chain_id == "corvane-v1") return "corvane-v1-testnet-stratum-v1";
  return concat(chain_id, "-stratum-v1");
}

std::string NetworkProfile::identify_protocol() const {
  if (legacy) return "corvane/0.1.0";
  return concat("corvane/", chain_id, "/0.1.0");
}

std::string NetworkProfile::reqresp_protocol() const {
  if (legacy) return "/corvane/block-sync/1";
  return concat("/corvane/", chain_id, "/block-sync/1");
}

GossipTopics NetworkProfile::gossip_topics() const {
  if (legacy) return {"corvane/blocks/1", "corvane/txs/1", "corvane/headers/1"};
  return {concat("corvane/", chain_id, "/blocks/1"), concat("corvane/", chain_id, "/txs/1"),
          concat("corvane/", chain_id, "/headers/1")};
}

bool NetworkProfile::matches_identify_protocol(std::string_view text) const {
  return text == identify_protocol();
}

}  // namespace corvane::profile
