/*
 * Drives the solo client's template path in-process, from a node's JSON template to a posted
 * block. parse_block_template reads an object or a positional array into a BlockTemplate, and
 * verify_template_matches_request_for_chain compares it with the requested tier, parameter set and
 * chain. ensure_dataset_matches_template_with_options keeps or rebuilds the MinerDatasetCache.
 * build_solo_job combines template, config, dataset and a counter into a MiningJob, and
 * submit_solo_block proves the block, saves it to a SoloPendingBlockDir, then posts it through an
 * injected BlockPoster. Each case changes one key of the template_json baseline; CheckingNode
 * plays the node, verifying each posted block and replaying scripted answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "chain/log_capture.hpp"
#include "consensus/coinbase.hpp"
#include "consensus/genesis.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "miner/solo_client.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "testkit/temp_dir.hpp"
#include "vporam/verifier.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Valid 64-digit hashes; ONES ends in letters so that case handling and exact-length checks are
// exercised.
const std::string ZEROS(64, '0');
const std::string ONES = std::string(62, '1') + "ab";
// The canonical genesis hash of "corvane-v1" as the node's templates carry it.
const std::string V1_GENESIS = crypto::block_hash(consensus::canonical_genesis_block("corvane-v1").header).to_hex();

// A testnet template at height 7 with one transaction besides the coinbase.
json template_json() {
  // Amounts agree: miner_subsidy 4,750,000,000 plus total_fees 1500 is miner_total 4,750,001,500,
  // and block_subsidy minus dev_fund_amount is miner_subsidy. Key order matters, because the array
  // form is built from it.
  return json{{"chain_id", "corvane-testnet"},
              {"network_profile", "corvane-testnet-legacy-profile-v1"},
              {"genesis_hash", ZEROS},
              {"stratum_profile", "corvane-testnet-stratum-v1"},
              {"height", 7},
              {"version", 1},
              {"prev_hash", ONES},
              {"difficulty_target", 1152921504606846975ULL},  // 2^60 - 1: exact, not through a double
              {"vporam_tier", 2},
              {"timestamp", 1781222500},
              {"vporam_params_id", 2},
              {"vporam_epoch", 0},
              {"vporam_epoch_seed", ZEROS},
              {"vporam_dataset_root", ONES},
              {"fee_total", 1500},
              {"merkle_branches", json::array()},
              {"transactions", json::array()},
              {"block_subsidy", 5000000000ULL},
              {"miner_subsidy", 4750000000ULL},
              {"dev_fund_amount", 250000000},
              {"dev_fund_script", support::to_hex(consensus::DEV_FUND_SCRIPT)},
              {"total_fees", 1500},
              {"miner_total", 4750001500ULL}};
}

// A parse failure is reported as a test failure and yields a default template, so the caller keeps
// running.
BlockTemplate parsed(const json& j) {
  auto t = parse_block_template(j.dump());
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : BlockTemplate{};
}

TEST(TemplateReader, ObjectAndArrayForms) {
  json j = template_json();
  j["an_unknown_key"] = json{{"nested", json::array({1, 2})}};
  const BlockTemplate t = parsed(j);
  EXPECT_EQ(t.chain_id, "corvane-testnet");
  EXPECT_EQ(t.height, 7u);
  EXPECT_EQ(t.difficulty_target, (1ULL << 60) - 1);
  EXPECT_EQ(t.miner_total, 4'750'001'500ULL);
  EXPECT_EQ(t.vporam_dataset_root, ONES);

  // The array form is the values alone, in the object's key order, so the reader must map position
  // to field exactly as the keys above are listed.
  json values = json::array();
  const json full = template_json();
  for (const auto& [key, value] : full.items()) values.push_back(value);
  EXPECT_EQ(parsed(values), t);

  // Absent profile texts read as empty, an absent tier as 2.
  json sparse = template_json();
  for (const char* k : {"chain_id", "network_profile", "genesis_hash", "stratum_profile", "vporam_tier"}) sparse.erase(k);
  const BlockTemplate s = parsed(sparse);
  EXPECT_EQ(s.chain_id, "");
  EXPECT_EQ(s.stratum_profile, "");
  EXPECT_EQ(s.vporam_tier, 2);
}

TEST(TemplateReader, RefusesWholeTemplates) {
  const std::string good = template_json().dump();
  // Each helper changes one key of a fresh baseline, so every case differs from an accepted
  // template in one way only.
  auto with = [](const char* key, json v) {
    json j = template_json();
    j[key] = std::move(v);
    return j.dump();
  };
  auto without = [](const char* key) {
    json j = template_json();
    j.erase(key);
    return j.dump();
  };
  // 21 nested arrays inside a member of the object; the reader refuses the whole template on depth
  // before it looks at the member.
  std::string deep = "[";
  for (int i = 0; i < 20; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 21; ++i) deep += "]";
  // The baseline has 23 keys; dropping the last value leaves 22 positions, which the array form
  // refuses.
  json array22 = json::array();
  const json full = template_json();
  for (const auto& [key, value] : full.items()) array22.push_back(value);
  array22.erase(array22.end() - 1);

  // Duplicates are refused even inside a member the reader otherwise ignores. The exponent and
  // 2^64 cases are spliced into the raw text, 10 bytes being the length of "height":7, because the
  // JSON library would not write those spellings. total_fees is unused by the job but its type is
  // still checked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"duplicate key", good.substr(0, good.size() - 1) + ",\"height\":8}"},
      {"duplicate key in an unknown member", good.substr(0, good.size() - 1) + ",\"x\":{\"a\":1,\"a\":2}}"},
      {"missing height", without("height")},
      {"missing dev_fund_script", without("dev_fund_script")},
      {"height as text", with("height", "7")},
      {"negative height", with("height", -1)},
      {"fractional height", with("height", 7.5)},
      {"exponent height", good.substr(0, good.find("\"height\":7")) + "\"height\":7e0" +
                              good.substr(good.find("\"height\":7") + 10)},
      {"height beyond 64 bits", good.substr(0, good.find("\"height\":7")) + "\"height\":18446744073709551616" +
                                    good.substr(good.find("\"height\":7") + 10)},
      {"tier 256", with("vporam_tier", 256)},
      {"version beyond 32 bits", with("version", 4294967296ULL)},
      {"branch not a text", with("merkle_branches", json::array({1}))},
      {"transactions not a list", with("transactions", "00")},
      {"unused amount as text", with("total_fees", "1500")},
      {"22 values", array22.dump()},
      {"nested too deep", good.substr(0, good.size() - 1) + ",\"x\":" + deep + "}"},
      {"not JSON", "<html>502</html>"},
      {"trailing bytes", good + "x"},
      {"a number", "7"},
  };
  for (const auto& [name, body] : cases) EXPECT_FALSE(parse_block_template(body).ok()) << name;
  // The unmodified baseline parses, so each refusal above is caused by its own change alone.
  EXPECT_TRUE(parse_block_template(good).ok());
}

TEST(TemplateChecks, AgainstRequestAndChain) {
  const BlockTemplate base = parsed(template_json());
  EXPECT_TRUE(verify_template_matches_request_for_chain(base, 2, 2, "corvane-testnet").ok());

  // On the v1 chain the profiles must be the v1 ones and genesis_hash must equal the canonical
  // genesis hash computed above.
  auto v1 = template_json();
  v1["chain_id"] = "corvane-v1";
  v1["network_profile"] = "corvane-v1-testnet-profile-v1";
  v1["stratum_profile"] = "corvane-v1-testnet-stratum-v1";
  v1["genesis_hash"] = V1_GENESIS;
  EXPECT_TRUE(verify_template_matches_request_for_chain(parsed(v1), 2, 2, "corvane-v1").ok());

  // A Case changes one template key and checks against the given tier, parameter set and
  // configured chain; a non-empty text is the expected error after the solo client prefix.
  struct Case {
    const char* key;
    json value;
    std::uint8_t tier;
    std::uint32_t params;
    std::string chain;
    std::string text;  // empty: accepted
  };
  std::string upper = V1_GENESIS;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Profile and chain comparisons are exact, case included, as the upper-case stratum profile
  // shows. With no configured chain, only the tier and parameter set are compared.
  const std::vector<Case> cases = {
      {"vporam_tier", 3, 2, 2, "corvane-testnet", "template tier divergente do solicitado: requested=2 template=3"},
      {"vporam_params_id", 1, 2, 2, "corvane-testnet", "template params_id divergente: expected=2 template=1"},
      {"chain_id", "corvane-mainnet", 2, 2, "corvane-testnet",
       "template chain_id divergente: expected=corvane-testnet template=corvane-mainnet"},
      {"network_profile", "corvane-testnet-profile-v1", 2, 2, "corvane-testnet",
       "template network_profile divergente: expected=corvane-testnet-legacy-profile-v1 "
       "template=corvane-testnet-profile-v1"},
      {"stratum_profile", "CORVANE-testnet-stratum-v1", 2, 2, "corvane-testnet",
       "template stratum_profile divergente: expected=corvane-testnet-stratum-v1 template=CORVANE-testnet-stratum-v1"},
      // Off the v1 chain the genesis hash is not looked at.
      {"genesis_hash", "anything", 2, 2, "corvane-testnet", ""},
      // An empty configured chain takes any chain once tier and set match.
      {"chain_id", "corvane-mainnet", 2, 2, "", ""},
      {"vporam_tier", 3, 2, 2, "", "template tier divergente do solicitado: requested=2 template=3"},
  };
  for (const Case& c : cases) {
    json j = template_json();
    j[c.key] = c.value;
    const auto r = verify_template_matches_request_for_chain(parsed(j), c.tier, c.params, c.chain);
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << c.key;
    } else {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(display(r.error()), "solo client error: " + c.text);
    }
  }

  // The genesis comparison is on text: the same hash in upper-case digits is refused.
  v1["genesis_hash"] = upper;
  const auto r = verify_template_matches_request_for_chain(parsed(v1), 2, 2, "corvane-v1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display(r.error()),
            "solo client error: template genesis_hash divergente: expected=" + V1_GENESIS + " template=" + upper);

  // An absent chain_id reads as empty, which does not match a configured chain.
  json missing = template_json();
  missing.erase("chain_id");
  EXPECT_FALSE(verify_template_matches_request_for_chain(parsed(missing), 2, 2, "corvane-testnet").ok());
}

// A stand-in dataset: what the checks compare, over a few items.
MinerDatasetCache fake_dataset(const Hash& seed, std::uint32_t params, std::uint8_t tier) {
  // Eight items whose bytes are all 5: a dataset far smaller than a real one, so its root never
  // equals the template's vporam_dataset_root.
  core_types::Bytes bytes(8 * vporam::ITEM_SIZE, 5);
  MinerDatasetCache c;
  c.dataset = std::make_shared<const vporam::Dataset>(vporam::Dataset::from_items(bytes, std::nullopt).value());
  c.root = c.dataset->root().value();
  c.epoch_seed = seed;
  c.params_id = params;
  c.tier = tier;
  return c;
}

// Seed zero matches the template's all-zero epoch seed, and set 2 and tier 2 match, so nothing is
// rebuilt even though the roots differ: the same pointer is kept and nothing is logged.
TEST(TemplateDataset, KeptWhenSeedSetAndTierAgreeWhateverTheRoot) {
  node_test::LogCapture logs;
  MinerDatasetCache current = fake_dataset(Hash::zero(), 2, 2);
  const auto before = current.dataset;
  ASSERT_TRUE(ensure_dataset_matches_template_with_options(current, parsed(template_json()), false).ok());
  EXPECT_EQ(current.dataset, before);
  EXPECT_TRUE(logs.lines().empty());

  // An unreadable seed fails before any comparison or rebuild.
  json bad_seed = template_json();
  bad_seed["vporam_epoch_seed"] = "zz";
  const auto r = ensure_dataset_matches_template_with_options(current, parsed(bad_seed), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display(r.error()), "solo client error: invalid template vporam_epoch_seed");

  // A rebuild that fails leaves the dataset in hand.
  json unknown = template_json();
  // Parameter set 4 differs from the cache's 2, so a rebuild is attempted; the rebuild fails and
  // the old shared dataset is still held.
  unknown["vporam_params_id"] = 4;
  const auto u = ensure_dataset_matches_template_with_options(current, parsed(unknown), false);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(display(u.error()), "unknown vporam_params_id: 4");
  EXPECT_EQ(current.dataset, before);
}

TEST(TemplateDataset, RebuiltForAnotherEpochSeed) {
  node_test::LogCapture logs;
  // A seed of all nines differs from the template's, so the real set-2 dataset is built for epoch
  // seed zero.
  Hash old_seed;
  old_seed.bytes.fill(9);
  MinerDatasetCache current = fake_dataset(old_seed, 2, 2);
  ASSERT_TRUE(ensure_dataset_matches_template_with_options(current, parsed(template_json()), false).ok());
  EXPECT_EQ(current.epoch_seed, Hash::zero());
  EXPECT_EQ(current.item_count(), 65'536u);
  // The epoch-0 root of parameter set 2.
  EXPECT_EQ(current.root.to_hex(), "8a6353e129134a10aa652b9ebea1b359c07e55d706f53c935e3388827051f791");
  ASSERT_FALSE(logs.lines().empty());
  // The first log line names the rebuild and both parameter ids.
  EXPECT_NE(logs.lines()[0].find("solo: vporam dataset mismatch — regenerating"), std::string::npos);
  EXPECT_NE(logs.lines()[0].find("current_params_id=2 required_params_id=2"), std::string::npos);
}

// One input spends output 0 of a hash filled with the tag, with a 64-byte signature script; one
// 1000-unit output pays a 33-byte script. Different tags give different transaction ids.
core_types::Transaction spend(std::uint8_t tag) {
  core_types::Transaction tx;
  tx.version = 1;
  Hash prev;
  prev.bytes.fill(tag);
  tx.inputs.push_back({prev, 0, core_types::Bytes(64, tag)});
  tx.outputs.push_back({1000, core_types::Bytes(33, 2)});
  return tx;
}

TEST(SoloJob, CoinbaseMerkleRootAndFields) {
  const core_types::Transaction tx = spend(3);
  json j = template_json();
  j["transactions"] = json::array({support::to_hex(serialization::encode(tx))});
  // The template carries only branches: the coinbase id is unknown to the node, so leaf 0 is a
  // zero placeholder and the branch is the sibling hash the miner combines with its own coinbase
  // id.
  const std::vector<Hash> leaves_for_branch = {Hash::zero(), crypto::tx_id(tx)};
  j["merkle_branches"] = json::array({crypto::merkle_branches(leaves_for_branch)[0].to_hex()});
  const BlockTemplate t = parsed(j);

  SoloClientConfig config;
  config.chain_id = "corvane-testnet";
  config.miner_script = core_types::Bytes(33, 7);
  const MinerDatasetCache dataset = fake_dataset(Hash::zero(), 2, 2);

  const MiningJob five = build_solo_job(t, config, dataset, 5).value();
  const MiningJob six = build_solo_job(t, config, dataset, 6).value();
  ASSERT_EQ(five.transactions.size(), 2u);
  const auto& coinbase = five.transactions[0];
  // The counter is written into the coinbase signature script as eight little-endian bytes.
  EXPECT_EQ(coinbase.inputs[0].script_sig, (core_types::Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(six.transactions[0].inputs[0].script_sig, (core_types::Bytes{6, 0, 0, 0, 0, 0, 0, 0}));
  // The coinbase pays miner_subsidy plus fees: 4,750,000,000 + 1500 = 4,750,001,500, to the
  // configured script.
  EXPECT_EQ(coinbase.outputs[0].value, 4'750'000'000ULL + 1500);
  EXPECT_EQ(coinbase.outputs[0].script_pubkey, config.miner_script);
  EXPECT_EQ(five.transactions[1], tx);
  // The root the node computes over the whole block.
  const std::vector<Hash> ids = {crypto::tx_id(coinbase), crypto::tx_id(tx)};
  EXPECT_EQ(five.merkle_root, crypto::merkle_root(ids));
  // A transaction id leaves signature scripts out: the counter reaches the
  // root through the lock time, whose lower half stays the height, so two
  // jobs of one template never search the same headers.
  EXPECT_NE(five.merkle_root, six.merkle_root);
  // The counter sits in the upper 32 bits and the height in the lower: 5 × 2^32 + 7 =
  // 21,474,836,487.
  EXPECT_EQ(coinbase.lock_time, std::uint64_t{5} << 32 | 7);
  EXPECT_EQ(six.transactions[0].lock_time, std::uint64_t{6} << 32 | 7);

  // The proof's challenge context is the configured chain id's bytes.
  EXPECT_EQ(five.challenge_context, core_types::Bytes(config.chain_id.begin(), config.chain_id.end()));
  EXPECT_EQ(five.dataset, dataset.dataset);
  EXPECT_EQ(five.prev_hash.to_hex(), ONES);
  EXPECT_EQ(five.vporam_dataset_root.to_hex(), ONES);
  // In solo mode the share, block and difficulty targets are all the template's single target.
  EXPECT_EQ(five.share_target, t.difficulty_target);
  EXPECT_EQ(five.block_target, t.difficulty_target);
  EXPECT_EQ(five.difficulty_target, t.difficulty_target);
  EXPECT_EQ(five.timestamp, 1'781'222'500u);
  EXPECT_EQ(five.height, 7u);
  EXPECT_EQ(five.version, 1u);
  EXPECT_EQ(five.vporam_params_id, 2u);
  EXPECT_EQ(five.vporam_tier, 2);

  // No branch and no transactions: the coinbase alone.
  const MiningJob alone = build_solo_job(parsed(template_json()), config, dataset, 1).value();
  ASSERT_EQ(alone.transactions.size(), 1u);
  EXPECT_EQ(alone.merkle_root, crypto::merkle_root(std::vector{crypto::tx_id(alone.transactions[0])}));
}

TEST(SoloJob, Refusals) {
  SoloClientConfig config;
  config.chain_id = "corvane-testnet";
  Hash other;
  other.bytes.fill(0xab);
  struct Case {
    const char* key;
    json value;
    MinerDatasetCache dataset;
    std::string text;
  };
  // Cases that set height to its existing value 7 change nothing in the template, so the mismatch
  // comes from the supplied dataset alone. A branch list fails on its first unreadable entry, and
  // a 66-digit root is refused for its length.
  const std::vector<Case> cases = {
      {"vporam_epoch_seed", "0", fake_dataset(Hash::zero(), 2, 2), "invalid template vporam_epoch_seed"},
      {"height", 7, fake_dataset(other, 2, 2),
       "dataset epoch_seed mismatch: template=" + ZEROS + " dataset=" + other.to_hex()},
      {"height", 7, fake_dataset(Hash::zero(), 1, 2), "dataset params_id mismatch: template=2 dataset=1"},
      {"height", 7, fake_dataset(Hash::zero(), 2, 3), "dataset vporam_tier mismatch: template=2 dataset=3"},
      {"merkle_branches", json::array({ZEROS, "xyz"}), fake_dataset(Hash::zero(), 2, 2),
       "invalid merkle branch hex: xyz"},
      {"prev_hash", "00", fake_dataset(Hash::zero(), 2, 2), "invalid prev_hash hex: 00"},
      {"vporam_dataset_root", ONES + "00", fake_dataset(Hash::zero(), 2, 2),
       "invalid vporam_dataset_root hex: " + ONES + "00"},
  };
  for (const Case& c : cases) {
    json j = template_json();
    j[c.key] = c.value;
    const auto r = build_solo_job(parsed(j), config, c.dataset, 0);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(display(r.error()), "solo client error: " + c.text);
  }
  // An odd-length string, non-hex digits, and valid hex that does not decode as a transaction; the
  // hex step or the decode step may report it, so either prefix is accepted.
  for (const char* tx : {"0", "zz", "0100"}) {
    json j = template_json();
    j["transactions"] = json::array({tx});
    const auto r = build_solo_job(parsed(j), config, fake_dataset(Hash::zero(), 2, 2), 0);
    ASSERT_FALSE(r.ok()) << tx;
    const std::string text = display(r.error());
    EXPECT_TRUE(text.rfind("solo client error: tx hex decode: ", 0) == 0 ||
                text.rfind("solo client error: tx decode: erro de serialização: ", 0) == 0)
        << text;
  }
}

TEST(SoloText, ShortRootAndHexToHash) {
  // The first 16 characters plus an ellipsis; shorter and empty inputs still get the ellipsis.
  EXPECT_EQ(short_root(ONES), ONES.substr(0, 16) + "…");
  EXPECT_EQ(short_root("abc"), "abc…");
  EXPECT_EQ(short_root(""), "…");
  // Seventeen two-byte characters are cut to sixteen characters, not to sixteen bytes, so no
  // character is split.
  EXPECT_EQ(short_root("ééééééééééééééééé"), "éééééééééééééééé…");

  std::string upper = ONES;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Hex digits are read in either case; exactly 64 digits are needed, and a non-hex digit is
  // refused.
  EXPECT_EQ(hex_to_hash(upper), hex_to_hash(ONES));
  EXPECT_TRUE(hex_to_hash(ONES).has_value());
  EXPECT_FALSE(hex_to_hash(ONES.substr(1)).has_value());
  EXPECT_FALSE(hex_to_hash(ONES + "00").has_value());
  EXPECT_FALSE(hex_to_hash(std::string(63, '0') + "g").has_value());
}

namespace asio = boost::asio;

// The node at the other end of a submission: checks what it receives the
// way the node validates a block's proof and Merkle root, then answers.
struct CheckingNode {
  // reply answers every post after the scripted first answers are used; root is the dataset root
  // the proof must commit to.
  CheckingNode(PostResult r, Hash committed_root) : reply(std::move(r)), root(committed_root) {}
  PostResult reply;  // once `first` is used up
  Hash root;
  std::vector<PostResult> first;  // the first answers, in order
  std::vector<std::string> urls;
  std::vector<core_types::Block> blocks;

  // Records each URL and decodes the body as a block. The block's proof is verified for chain
  // corvane-testnet against root, and its header Merkle root must equal the root over all its
  // transaction ids.
  BlockPoster poster() {
    return [this](std::string url, core_types::Bytes body) -> asio::awaitable<PostResult> {
      urls.push_back(std::move(url));
      auto block = serialization::decode<core_types::Block>(body);
      EXPECT_TRUE(block.ok());
      if (block.ok()) {
        const auto& b = *block;
        const std::string chain = "corvane-testnet";
        const auto proof = vporam::verify_block_proof(
            b, std::span(reinterpret_cast<const std::uint8_t*>(chain.data()), chain.size()), root);
        EXPECT_TRUE(proof.ok()) << (proof.ok() ? "" : proof.error());
        std::vector<Hash> ids;
        for (const auto& tx : b.transactions) ids.push_back(crypto::tx_id(tx));
        EXPECT_EQ(b.header.merkle_root, crypto::merkle_root(ids));
        blocks.push_back(b);
      }
      // The answer is chosen by the number of decoded blocks so far: the nth block gets first[n−1]
      // while scripted answers remain, reply after that.
      if (blocks.size() <= first.size()) co_return first[blocks.size() - 1];
      co_return reply;
    };
  }
};

support::Result<SubmitBlockOutcome, MinerError> submit(const MiningJob& job, std::uint64_t nonce,
                                                       const SoloPendingBlockDir& dir, CheckingNode& node) {
  asio::io_context io;
  std::optional<support::Result<SubmitBlockOutcome, MinerError>> out;
  ShareFound share;
  share.generation = 1;
  share.nonce = nonce;
  share.is_block = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await submit_solo_block(job, share, dir, node.poster(), "http://node:8080"));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

TEST(SoloBlock, ProvenSavedPostedThenSettledByTheAnswer) {
  testkit::TempDir tmp;
  node_test::LogCapture logs;
  const MinerDatasetCache dataset = fake_dataset(Hash::zero(), 2, 2);
  json j = template_json();
  j["vporam_dataset_root"] = dataset.root.to_hex();
  j["transactions"] = json::array({support::to_hex(serialization::encode(spend(4)))});
  j["merkle_branches"] = json::array(
      {crypto::merkle_branches(std::vector<Hash>{Hash::zero(), crypto::tx_id(spend(4))})[0].to_hex()});
  SoloClientConfig config;
  config.chain_id = "corvane-testnet";
  config.miner_script = core_types::Bytes(33, 7);
  const MiningJob job = build_solo_job(parsed(j), config, dataset, 1).value();
  // The pending directory persists across the submissions below, so each one sees the files left
  // by the one before.
  const auto dir = SoloPendingBlockDir::create(tmp / "pending").value();
  // Extensions only, sorted, so the assertions can compare the file states independently of
  // directory order.
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.dir())) names.push_back(e.path().extension().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // An accepted block is posted once to the base URL plus /v1/mining/submit_block, carrying the
  // job's transactions and the share's nonce, and its pending file is removed.
  CheckingNode accepted{{PostResult::Kind::Body, R"({"accepted":true,"outcome":"accepted_new","reason":null})"},
                        dataset.root};
  auto r = submit(job, 11, dir, accepted);
  ASSERT_TRUE(r.ok()) << display(r.error());
  EXPECT_EQ(*r, SubmitBlockOutcome::AcceptedNew);
  EXPECT_EQ(accepted.urls, std::vector<std::string>{"http://node:8080/v1/mining/submit_block"});
  ASSERT_EQ(accepted.blocks.size(), 1u);
  EXPECT_EQ(accepted.blocks[0].header.nonce, 11u);
  EXPECT_EQ(accepted.blocks[0].transactions, job.transactions);
  EXPECT_TRUE(files().empty());

  // A judged rejection is still a successful call; the file stays, with the .fatal extension.
  CheckingNode invalid{{PostResult::Kind::Body, R"({"outcome":"rejected_invalid"})"}, dataset.root};
  ASSERT_TRUE(submit(job, 12, dir, invalid).ok());
  EXPECT_EQ(files(), std::vector<std::string>{".fatal"});
  // The directory is cleared so the next case starts with no pending block.
  fs::remove_all(dir.dir());
  fs::create_directories(dir.dir());

  // Answers that settle nothing leave the block pending for the next start.
  CheckingNode error_page{{PostResult::Kind::Body, R"({"error":"bad block"})"}, dataset.root};
  r = submit(job, 13, dir, error_page);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display(r.error()).rfind("solo client error: submit_block parse: ", 0), 0u);
  // A second block on the same parent is not kept: the pending one is what
  // gets posted again.
  CheckingNode down{{PostResult::Kind::NoResponse, "connection refused"}, dataset.root};
  r = submit(job, 14, dir, down);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display(r.error()), "solo client error: submit_block POST: connection refused");
  ASSERT_EQ(down.blocks.size(), 1u);
  EXPECT_EQ(down.blocks[0].header.nonce, 13u);
  EXPECT_EQ(files(), std::vector<std::string>{".pending"});
  EXPECT_EQ(dir.load_pending().size(), 1u);
}

// A block waits for its parent (its answer settled nothing) when the
// workers find another on the same parent: the waiting one is posted again,
// and only if the node turns it down does the new find get its own try, in
// the same call.
TEST(SoloBlock, AWaitingBlockTurnedDownGivesTheNewFindItsTry) {
  const MinerDatasetCache dataset = fake_dataset(Hash::zero(), 2, 2);
  json j = template_json();
  j["vporam_dataset_root"] = dataset.root.to_hex();
  SoloClientConfig config;
  config.chain_id = "corvane-testnet";
  config.miner_script = core_types::Bytes(33, 7);
  const MiningJob job = build_solo_job(parsed(j), config, dataset, 1).value();
  using K = PostResult::Kind;
  // Status 200 is given explicitly here; the node answers the waiting block with the row's reply
  // first, then this for any later post.
  const PostResult accepted{K::Body, R"({"outcome":"accepted_new"})", 200};
  struct Row {
    PostResult again;  // the waiting block's new answer
    std::vector<std::uint64_t> posted;  // nonces, in order
    std::optional<SubmitBlockOutcome> result;
    std::vector<std::string> files;
  };
  // A rejection or a 400 answer marks the waiting block fatal and lets nonce 14 be posted and
  // accepted in the same call. An acceptance of 13, new or known, is the result and 14 is never
  // posted. No response or a 404 leaves 13 pending and the call failing.
  const std::vector<Row> rows = {
      {{K::Body, R"({"outcome":"rejected_competing"})", 200}, {13, 14}, SubmitBlockOutcome::AcceptedNew, {".fatal"}},
      {{K::Body, R"({"outcome":"rejected_invalid"})", 200}, {13, 14}, SubmitBlockOutcome::AcceptedNew, {".fatal"}},
      {{K::Body, R"({"error":"invalid block encoding"})", 400}, {13, 14}, SubmitBlockOutcome::AcceptedNew, {".fatal"}},
      // The node holds a block on the parent now: the new find is a sibling.
      {{K::Body, R"({"outcome":"accepted_new"})", 200}, {13}, SubmitBlockOutcome::AcceptedNew, {}},
      {{K::Body, R"({"outcome":"already_known"})", 200}, {13}, SubmitBlockOutcome::AlreadyKnown, {}},
      // Still unjudged: it stays the parent's one pending block.
      {{K::NoResponse, "connection refused"}, {13}, std::nullopt, {".pending"}},
      {{K::Body, "", 404}, {13}, std::nullopt, {".pending"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.again.text + " " + std::to_string(row.again.status));
    testkit::TempDir tmp;
    node_test::LogCapture logs;
    // A fresh directory per row; the first submission against an unreachable node leaves exactly
    // one pending nonce-13 block.
    const auto dir = SoloPendingBlockDir::create(tmp / "pending").value();
    CheckingNode down{{K::NoResponse, "connection refused"}, dataset.root};
    ASSERT_FALSE(submit(job, 13, dir, down).ok());
    ASSERT_EQ(dir.load_pending().size(), 1u);

    CheckingNode node{accepted, dataset.root};
    node.first = {row.again};
    const auto r = submit(job, 14, dir, node);
    std::vector<std::uint64_t> nonces;
    for (const auto& b : node.blocks) nonces.push_back(b.header.nonce);
    EXPECT_EQ(nonces, row.posted);
    ASSERT_EQ(r.ok(), row.result.has_value()) << (r.ok() ? "" : display(r.error()));
    if (row.result) {
      EXPECT_EQ(*r, *row.result);
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.dir())) files.push_back(e.path().extension().string());
    EXPECT_EQ(files, row.files);
  }
}

// A block left pending by a run paying another script is not this run's
// find: the new one is built and saved beside it, and it is the new one that
// stands for the parent from then on.
TEST(SoloBlock, AWaitingBlockPayingAnotherScriptIsNotReused) {
  testkit::TempDir tmp;
  node_test::LogCapture logs;
  const MinerDatasetCache dataset = fake_dataset(Hash::zero(), 2, 2);
  json j = template_json();
  j["vporam_dataset_root"] = dataset.root.to_hex();
  SoloClientConfig config;
  config.chain_id = "corvane-testnet";
  config.miner_script = core_types::Bytes(33, 7);
  // The two jobs differ only in the coinbase's paying script, so they share a parent.
  const MiningJob earlier_run = build_solo_job(parsed(j), config, dataset, 1).value();
  config.miner_script = core_types::Bytes(25, 8);
  const MiningJob this_run = build_solo_job(parsed(j), config, dataset, 1).value();
  ASSERT_EQ(earlier_run.prev_hash, this_run.prev_hash);
  const auto dir = SoloPendingBlockDir::create(tmp / "pending").value();

  CheckingNode down{{PostResult::Kind::NoResponse, "connection refused"}, dataset.root};
  // Nonce 13 is left by the earlier run; nonce 14 is saved beside it rather than replaced by it;
  // nonce 15 reposts this run's 14, as the third post's nonce shows.
  ASSERT_FALSE(submit(earlier_run, 13, dir, down).ok());
  ASSERT_FALSE(submit(this_run, 14, dir, down).ok());
  ASSERT_FALSE(submit(this_run, 15, dir, down).ok());
  ASSERT_EQ(down.blocks.size(), 3u);
  EXPECT_EQ(down.blocks[1].header.nonce, 14u);
  EXPECT_EQ(down.blocks[1].transactions[0].outputs[0].script_pubkey, config.miner_script);
  EXPECT_EQ(down.blocks[2].header.nonce, 14u);  // this run's block, posted again
  // Both runs' blocks remain pending: the earlier run's file is not removed.
  EXPECT_EQ(dir.load_pending().size(), 2u);
}

TEST(SoloBlock, NothingIsPostedUnlessSaved) {
  testkit::TempDir tmp;
  node_test::LogCapture logs;
  const MinerDatasetCache dataset = fake_dataset(Hash::zero(), 2, 2);
  SoloClientConfig config;
  config.chain_id = "corvane-testnet";
  const MiningJob job = build_solo_job(parsed(template_json()), config, dataset, 1).value();
  const auto dir = SoloPendingBlockDir::create(tmp / "pending").value();
  // A regular file takes the directory's place, so saving the block must fail.
  fs::remove_all(dir.dir());
  std::ofstream(dir.dir()) << "not a directory";

  CheckingNode node{{PostResult::Kind::Body, R"({"outcome":"accepted_new"})"}, dataset.root};
  const auto r = submit(job, 1, dir, node);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display(r.error()).rfind("solo client error: solo pending_block save: ", 0), 0u);
  // The save failure stops the call before any post, and a single log line gives the reason and
  // the height.
  EXPECT_TRUE(node.urls.empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("solo: pending_block save failed — NOT submitting"), std::string::npos);
  EXPECT_NE(logs.lines()[0].find("height=7"), std::string::npos);

  MiningJob unknown = job;
  // An unknown parameter set fails with the dataset-parameter error itself, without the solo
  // client prefix.
  unknown.vporam_params_id = 9;
  const auto u = submit(unknown, 1, dir, node);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(display(u.error()), "unknown vporam_params_id: 9");
}

}  // namespace
