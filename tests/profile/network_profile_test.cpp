/*
 * Tests NetworkProfile::for_chain: the profile ids built from a chain id, how the storage segment
 * turns a chain id into a directory name, stratum names, protocol names and gossip topics, the
 * legacy profile, and exact identify matching.
 */
#include "profile/network_profile.hpp"

#include <gtest/gtest.h>

namespace corvane::profile {
namespace {

struct ProfileCase {
  std::string chain_id;
  std::string network_profile;
  std::string p2p_profile;
  std::string segment;
};

// Most chains just append "-profile-v1" and "-p2p-v1"; corvane-testnet gets "legacy" in its
// network profile and corvane-v1 gets "testnet" in both.
TEST(NetworkProfile, ProfileTablePerChainId) {
  const std::vector<ProfileCase> cases = {
      {"corvane-mainnet", "corvane-mainnet-profile-v1", "corvane-mainnet-p2p-v1", "corvane-mainnet"},
      {"corvane-testnet", "corvane-testnet-legacy-profile-v1", "corvane-testnet-p2p-v1", "corvane-testnet"},
      {"corvane-c6-lab", "corvane-c6-lab-profile-v1", "corvane-c6-lab-p2p-v1", "corvane-c6-lab"},
      {"corvane-v1", "corvane-v1-testnet-profile-v1", "corvane-v1-testnet-p2p-v1", "corvane-v1"},
      // Letter case matters: this is an unknown chain, not the main network.
      {"Corvane-Mainnet", "Corvane-Mainnet-profile-v1", "Corvane-Mainnet-p2p-v1", "Corvane-Mainnet"},
      // Spaces and slashes stay in the ids but never reach a directory name.
      {"my chain/x", "my chain/x-profile-v1", "my chain/x-p2p-v1", "my-chain-x"},
      {"../../etc", "../../etc-profile-v1", "../../etc-p2p-v1", "------etc"},
      // One "-" per character, also for a multi-byte one.
      {"caf\xC3\xA9_1", "caf\xC3\xA9_1-profile-v1", "caf\xC3\xA9_1-p2p-v1", "caf-_1"},
      {"", "-profile-v1", "-p2p-v1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain_id);
    const auto p = NetworkProfile::for_chain(c.chain_id);
    EXPECT_EQ(p.chain_id, c.chain_id);
    EXPECT_EQ(p.network_profile, c.network_profile);
    EXPECT_EQ(p.p2p_profile, c.p2p_profile);
    EXPECT_EQ(p.storage_segment(), c.segment);
    // for_chain never marks a profile as legacy, even for unknown ids.
    EXPECT_FALSE(p.legacy);
  }
}

TEST(NetworkProfile, StratumProfilePerChainId) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"corvane-testnet", "corvane-testnet-stratum-v1"},
      {"corvane-mainnet", "corvane-mainnet-stratum-v1"},
      {"corvane-c6-lab", "corvane-c6-lab-stratum-v1"},
      {"corvane-v1", "corvane-v1-testnet-stratum-v1"},
      {"other", "other-stratum-v1"},
  };
  // Only corvane-v1 gets "testnet" in its stratum name; every other chain, known or not, takes its
  // id plus "-stratum-v1".
  for (const auto& [chain, stratum] : rows) EXPECT_EQ(NetworkProfile::for_chain(chain).stratum_profile(), stratum);
}

TEST(NetworkProfile, ProtocolNamesUseTheChainIdNotTheSegment) {
  const auto p = NetworkProfile::for_chain("my chain/x");
  // The raw chain id, space and slash included, goes into the protocol names.
  EXPECT_EQ(p.identify_protocol(), "corvane/my chain/x/0.1.0");
  EXPECT_EQ(p.reqresp_protocol(), "/corvane/my chain/x/block-sync/1");
  EXPECT_EQ(p.gossip_topics(),
            (GossipTopics{"corvane/my chain/x/blocks/1", "corvane/my chain/x/txs/1", "corvane/my chain/x/headers/1"}));

  const auto v1 = NetworkProfile::for_chain("corvane-v1");
  EXPECT_EQ(v1.identify_protocol(), "corvane/corvane-v1/0.1.0");
  EXPECT_EQ(v1.reqresp_protocol(), "/corvane/corvane-v1/block-sync/1");
}

TEST(NetworkProfile, LegacyProfileHasUnscopedNames) {
  const auto p = NetworkProfile::legacy_profile();
  EXPECT_TRUE(p.legacy);
  EXPECT_EQ(p.chain_id, "legacy-global");
  EXPECT_EQ(p.network_profile, "legacy-global-network");
  EXPECT_EQ(p.p2p_profile, "legacy-global-p2p");
  EXPECT_EQ(p.storage_segment(), "legacy-global");
  // The legacy profile has no chain in its protocol names or topics.
  EXPECT_EQ(p.identify_protocol(), "corvane/0.1.0");
  EXPECT_EQ(p.reqresp_protocol(), "/corvane/block-sync/1");
  EXPECT_EQ(p.gossip_topics(), (GossipTopics{"corvane/blocks/1", "corvane/txs/1", "corvane/headers/1"}));
}

TEST(NetworkProfile, IdentifyMatchIsExact) {
  const auto p = NetworkProfile::for_chain("corvane-mainnet");
  EXPECT_TRUE(p.matches_identify_protocol("corvane/corvane-mainnet/0.1.0"));
  // Matching is exact string equality: a trailing slash, other letter case or a shorter version
  // all fail.
  EXPECT_FALSE(p.matches_identify_protocol("corvane/corvane-mainnet/0.1.0/"));
  EXPECT_FALSE(p.matches_identify_protocol("CORVANE/corvane-mainnet/0.1.0"));
  EXPECT_FALSE(p.matches_identify_protocol("corvane/corvane-mainnet/0.1"));
  EXPECT_FALSE(p.matches_identify_protocol("corvane/0.1.0"));
  const auto legacy = NetworkProfile::legacy_profile();
  EXPECT_TRUE(legacy.matches_identify_protocol("corvane/0.1.0"));
  // Legacy and scoped profiles each refuse the other's identify string.
  EXPECT_FALSE(legacy.matches_identify_protocol("corvane/corvane-mainnet/0.1.0"));
}

}  // namespace
}  // namespace corvane::profile
