// The node's HTTP API as clients meet it: the real node program on a
// temporary data directory holding a real test-network chain, a real HTTP
// client, every route with its answers and its refusals, the rate limit
// from an address the loopback exemption does not cover, and SIGINT.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "consensus/chain_work.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "node/chain_apply.hpp"
#include "node/handles.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_chain.hpp"

namespace corvane::node::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core_types::Block;
using core_types::Transaction;
using core_types::TransactionOutput;
using testkit::HttpClient;
using testkit::Program;

// Past coinbase maturity, so that block 1's coinbase can be spent.
constexpr std::uint64_t CHAIN_HEIGHT = 101;

std::string hex_of(const core_types::Hash& h) { return h.to_hex(); }
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string bytes_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The header view as a client expects it, assembled by hand.
std::string header_json(const core_types::BlockHeader& h) {
  return "{\"height\":" + std::to_string(h.height) + ",\"hash\":\"" + hex_of(crypto::block_hash(h)) +
         "\",\"prev_hash\":\"" + hex_of(h.prev_hash) + "\",\"merkle_root\":\"" + hex_of(h.merkle_root) +
         "\",\"timestamp\":" + std::to_string(h.timestamp) + ",\"nonce\":" + std::to_string(h.nonce) +
         ",\"difficulty_target\":" + std::to_string(h.difficulty_target) + "}";
}

class NodeApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new testkit::TestChain("corvane-testnet");
    for (std::uint64_t i = 0; i < CHAIN_HEIGHT; ++i) chain_->extend();
    // A competing block at the tip's height, kept in the side store.
    side_ = new Block(chain_->prefix(CHAIN_HEIGHT - 1).build({.txs = {}, .spacing = 45}));

    root_ = new testkit::TempDir("corvane-node-http");
    data_dir_ = root_->path() / "data";
    port_ = testkit::free_loopback_port();
    // First start: the node creates its data directory and genesis.
    {
      Program first(options());
      ASSERT_TRUE(first.wait_for_line("HTTP API listening", 60s)) << first.logs();
      first.interrupt();
      ASSERT_TRUE(first.wait_exit(30s)) << first.logs();
    }
    // The chain joins the database as block connection would put it there.
    {
      auto opened = storage::ChainStore::open(data_dir_ / "chain.db");
      ASSERT_TRUE(opened.ok());
      LockedStore store(std::move(opened).value());
      LockedUtxoSet utxo;
      for (std::uint64_t h = 1; h <= CHAIN_HEIGHT; ++h) {
        const auto& block = chain_->blocks()[h];
        const auto parent_work = store.read()->tip_work().value().value();
        const auto work = parent_work + consensus::header_effective_work_with_activation(block.header, false);
        ASSERT_TRUE(apply_block_inner(store, utxo, block, work, false).ok()) << h;
      }
      ASSERT_TRUE(store.write()->put_side_block(*side_).ok());
      tip_work_ = store.read()->tip_work().value().value();
    }
    // Second start, on every address: 127.0.0.1 clients then arrive as
    // ::ffff:127.0.0.1, which the rate limit does not exempt.
    node_ = new Program(options());
    ASSERT_TRUE(node_->wait_for_line("HTTP API listening", 60s)) << node_->logs();
  }

  static void TearDownTestSuite() {
    if (node_ != nullptr) {
      node_->interrupt();
      const auto status = node_->wait_exit(30s);
      EXPECT_TRUE(status && status->success()) << node_->logs();
    }
    delete node_;
    delete root_;
    delete side_;
    delete chain_;
  }

  static testkit::ProgramOptions options() {
    testkit::ProgramOptions o;
    o.binary = CORVANE_NODE_BIN;
    o.args = {"--chain-id", "corvane-testnet", "--data-dir", data_dir_.string(), "--rpc-bind",
              "[::]:" + std::to_string(port_)};
    o.cwd = root_->path();
    o.drop_env_prefixes = {"CORVANE_"};
    return o;
  }

  // ::1 is exempt from the rate limit: the client for everything but it.
  static HttpClient client() { return HttpClient("::1", port_); }

  static const Block& block(std::uint64_t h) { return chain_->blocks()[h]; }

  static Transaction spend_of_block1_coinbase() {
    const auto& cb = block(1).transactions[0];
    const auto value = cb.outputs[0].value;
    const auto payee = testkit::TestKey::from_seed(77);
    return testkit::signed_spend({{{crypto::tx_id(cb), 0}, cb.outputs[0], &chain_->miner()}},
                                 {TransactionOutput{value - 10'000, payee.script}});
  }

  static inline testkit::TestChain* chain_ = nullptr;
  static inline Block* side_ = nullptr;
  static inline testkit::TempDir* root_ = nullptr;
  static inline fs::path data_dir_;
  static inline std::uint16_t port_ = 0;
  static inline support::u128 tip_work_ = 0;
  static inline Program* node_ = nullptr;
};

TEST_F(NodeApi, StatusPeersAndTip) {
  auto c = client();
  const auto status = c.get("/v1/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.content_type, "application/json");
  EXPECT_EQ(status.body, "{\"height\":" + std::to_string(CHAIN_HEIGHT) + ",\"best_hash\":\"" +
                             hex_of(crypto::block_hash(chain_->tip().header)) + "\",\"cumulative_work\":\"" +
                             support::debug_string(tip_work_) +
                             "\",\"syncing\":false,\"version\":\"0.1.0\",\"peers\":{\"outbound\":0,\"inbound\":0},"
                             "\"chain_id\":\"corvane-testnet\",\"profile\":\"corvane-testnet\"}");
  EXPECT_EQ(c.get("/v1/peers").body, R"({"outbound":0,"inbound":0,"peers":[]})");
  EXPECT_EQ(c.get("/v1/blocks/tip").body, header_json(chain_->tip().header));
}

TEST_F(NodeApi, BlocksByHeightAndByHash) {
  auto c = client();
  const auto& b = block(7);
  const auto by_height = c.get("/v1/blocks/height/7");
  ASSERT_EQ(by_height.status, 200u);
  const auto& cb = b.transactions[0];
  std::string outputs;
  for (const auto& o : cb.outputs) {
    if (!outputs.empty()) outputs += ",";
    outputs += "{\"value_units\":" + std::to_string(o.value) + ",\"script_pubkey\":\"" +
               support::to_hex(o.script_pubkey) + "\"}";
  }
  const std::string want = "{\"header\":" + header_json(b.header) + ",\"transactions\":[{\"txid\":\"" +
                           hex_of(crypto::tx_id(cb)) + "\",\"version\":" + std::to_string(cb.version) +
                           ",\"inputs\":[{\"prev_txid\":\"" + hex_of(cb.inputs[0].prev_tx_id) +
                           "\",\"prev_output_idx\":4294967295,\"script_sig\":\"" +
                           support::to_hex(cb.inputs[0].script_sig) + "\"}],\"outputs\":[" + outputs +
                           "],\"lock_time\":" + std::to_string(cb.lock_time) + "}]}";
  EXPECT_EQ(by_height.body, want);
  EXPECT_EQ(c.get("/v1/blocks/height/+7").body, want);

  const auto hash = hex_of(crypto::block_hash(b.header));
  EXPECT_EQ(c.get("/v1/blocks/" + hash).body, want);
  EXPECT_EQ(c.get("/v1/blocks/" + upper(hash)).body, want);
  const auto genesis = c.get("/v1/blocks/" + hex_of(crypto::block_hash(block(0).header)));
  EXPECT_EQ(genesis.status, 200u);
  // Only canonical blocks are found.
  const auto side = c.get("/v1/blocks/" + hex_of(crypto::block_hash(side_->header)));
  EXPECT_EQ(side.status, 404u);
  EXPECT_EQ(side.body, R"({"error":"block not found"})");
  EXPECT_EQ(c.get("/v1/blocks/" + std::string(64, 'e')).body, R"({"error":"block not found"})");
  EXPECT_EQ(c.get("/v1/blocks/height/" + std::to_string(CHAIN_HEIGHT + 1)).body, R"({"error":"block not found"})");
}

TEST_F(NodeApi, HeadersRanges) {
  auto c = client();
  auto heights = [&](const std::string& target) {
    const auto r = c.get(target);
    EXPECT_EQ(r.status, 200u) << target;
    std::vector<std::uint64_t> out;
    for (std::size_t pos = 0; (pos = r.body.find("{\"height\":", pos)) != std::string::npos; pos += 10) {
      out.push_back(std::stoull(r.body.substr(pos + 10)));
    }
    return out;
  };
  std::vector<std::uint64_t> first_ten(10);
  for (std::uint64_t i = 0; i < 10; ++i) first_ten[i] = i;
  EXPECT_EQ(heights("/v1/headers"), first_ten);
  EXPECT_EQ(c.get("/v1/headers?count=0").body, "[]");
  EXPECT_EQ(heights("/v1/headers?count=5000").size(), CHAIN_HEIGHT + 1);
  EXPECT_EQ(c.get("/v1/headers?from=" + std::to_string(CHAIN_HEIGHT + 1)).body, "[]");
  EXPECT_EQ(heights("/v1/headers?from=" + std::to_string(CHAIN_HEIGHT - 1) + "&count=10"),
            (std::vector<std::uint64_t>{CHAIN_HEIGHT - 1, CHAIN_HEIGHT}));
  EXPECT_EQ(heights("/v1/headers?from=18446744073709551615&count=18446744073709551615").size(), 0u);
  EXPECT_EQ(heights("/v1/headers?count=2&unknown=x"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(c.get("/v1/headers?count=1").body, "[" + header_json(block(0).header) + "]");
}

TEST_F(NodeApi, TransactionsAddressesAndOutputs) {
  auto c = client();
  const auto& cb5 = block(5).transactions[0];
  const auto txid5 = hex_of(crypto::tx_id(cb5));
  EXPECT_EQ(c.get("/v1/tx/" + txid5).body,
            "{\"block_height\":5,\"block_hash\":\"" + hex_of(crypto::block_hash(block(5).header)) + "\"}");

  const auto utxo = c.get("/v1/utxo/" + upper(txid5) + "/+0");
  EXPECT_EQ(utxo.body, "{\"txid\":\"" + upper(txid5) + "\",\"output_idx\":0,\"value_units\":" +
                           std::to_string(cb5.outputs[0].value) + ",\"script_pubkey\":\"" +
                           support::to_hex(cb5.outputs[0].script_pubkey) + "\"}");
  EXPECT_EQ(c.get("/v1/utxo/" + txid5 + "/9").body, R"({"error":"utxo not found"})");

  // Every block's coinbase pays the test miner; genesis pays someone else.
  const auto& key = chain_->miner().script;
  std::array<std::uint8_t, 33> pubkey{};
  std::copy(key.begin(), key.end(), pubkey.begin());
  const auto address = crypto::encode_p(false, pubkey);
  std::uint64_t total = 0;
  std::string entries;
  for (std::uint64_t h = 1; h <= CHAIN_HEIGHT; ++h) {
    const auto& cb = block(h).transactions[0];
    total += cb.outputs[0].value;
    if (!entries.empty()) entries += ",";
    entries += "{\"txid\":\"" + hex_of(crypto::tx_id(cb)) + "\",\"output_idx\":0,\"value_units\":" +
               std::to_string(cb.outputs[0].value) + "}";
  }
  const auto balance = c.get("/v1/address/" + address);
  EXPECT_EQ(balance.body, "{\"address\":\"" + address + "\",\"chain_id\":\"corvane-testnet\",\"confirmed_balance\":" +
                              std::to_string(total) + ",\"utxo_count\":" + std::to_string(CHAIN_HEIGHT) +
                              ",\"utxos\":[" + entries + "]}");
  EXPECT_EQ(c.get("/v1/address/" + address + "/balance").body, balance.body);
  const auto main_net = c.get("/v1/address/" + crypto::encode_p(true, pubkey));
  EXPECT_EQ(main_net.status, 400u);
  EXPECT_EQ(main_net.body, R"({"error":"address network does not match chain"})");
  const auto nobody = testkit::TestKey::from_seed(99);
  std::copy(nobody.script.begin(), nobody.script.end(), pubkey.begin());
  EXPECT_EQ(c.get("/v1/address/" + crypto::encode_p(false, pubkey)).body,
            "{\"address\":\"" + crypto::encode_p(false, pubkey) +
                "\",\"chain_id\":\"corvane-testnet\",\"confirmed_balance\":0,\"utxo_count\":0,\"utxos\":[]}");
}

TEST_F(NodeApi, TransactionSubmissionAndTheMempool) {
  auto c = client();
  EXPECT_EQ(c.get("/v1/mempool").body, R"({"count":0,"entries":[]})");
  const auto tx = spend_of_block1_coinbase();
  const auto bytes = bytes_text(serialization::encode(tx));
  const auto txid = hex_of(crypto::tx_id(tx));

  // One byte more than the transaction, or one byte short: not a transaction.
  for (const auto& body : {bytes + std::string(1, '\0'), bytes.substr(0, bytes.size() - 1), std::string(), std::string(100'000, '\0')}) {
    const auto r = c.post("/v1/tx", body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"invalid transaction encoding"})");
  }
  const auto too_big = c.post("/v1/tx", std::string(100'001, '\0'));
  EXPECT_EQ(too_big.status, 413u);
  EXPECT_EQ(too_big.body, R"({"error":"payload too large"})");

  const auto accepted = c.post("/v1/tx", bytes);
  EXPECT_EQ(accepted.status, 200u);
  EXPECT_EQ(accepted.body, "{\"txid\":\"" + txid + "\"}");
  const auto again = c.post("/v1/tx", bytes);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, "{\"error\":\"DuplicateTx { txid: Hash(" + txid + ") }\"}");
  EXPECT_EQ(c.get("/v1/mempool").body, "{\"count\":1,\"entries\":[\"" + txid + "\"]}");
  EXPECT_EQ(c.get("/v1/tx/" + txid).body, R"({"error":"tx not confirmed"})");

  // An output nobody created; a coinbase.
  Transaction missing = tx;
  missing.inputs[0].prev_tx_id.bytes[0] ^= 1;
  const auto m = c.post("/v1/tx", bytes_text(serialization::encode(missing)));
  EXPECT_EQ(m.status, 400u);
  EXPECT_NE(m.body.find("MissingInput"), std::string::npos) << m.body;
  const auto cb = c.post("/v1/tx", bytes_text(serialization::encode(block(3).transactions[0])));
  EXPECT_EQ(cb.status, 400u);
  EXPECT_NE(cb.body.find("{\"error\":\""), std::string::npos);
}

struct Malformed {
  std::string method;
  std::string target;
  std::string body;
  unsigned status;
  std::string answer;  // the exact body; "*" for any
};

TEST_F(NodeApi, MalformedInputOnEveryRoute) {
  const std::string h63(63, 'a'), h62(62, 'a'), hz = std::string(62, 'a') + "zz", h64(64, 'a');
  const std::vector<Malformed> cases = {
      {"GET", "/v1/blocks/height/abc", "", 400, "Invalid URL: Cannot parse `abc` to a `u64`"},
      {"GET", "/v1/blocks/height/-1", "", 400, "Invalid URL: Cannot parse `-1` to a `u64`"},
      {"GET", "/v1/blocks/height/18446744073709551616", "", 400,
       "Invalid URL: Cannot parse `18446744073709551616` to a `u64`"},
      {"GET", "/v1/blocks/" + h63, "", 400, R"({"error":"invalid hex"})"},
      {"GET", "/v1/blocks/" + hz, "", 400, R"({"error":"invalid hex"})"},
      {"GET", "/v1/blocks/" + h62, "", 400, R"({"error":"hash must be 32 bytes"})"},
      {"GET", "/v1/blocks/" + h64 + "aa", "", 400, R"({"error":"hash must be 32 bytes"})"},
      {"GET", "/v1/blocks/tip/", "", 404, ""},
      {"GET", "/v1/headers?count=-1", "", 400, "*"},
      {"GET", "/v1/headers?from=1&from=2", "", 400, "Failed to deserialize query string: duplicate field `from`"},
      {"GET", "/v1/headers?count=1e3", "", 400, "*"},
      {"GET", "/v1/tx/" + h63, "", 400, R"({"error":"invalid hex txid"})"},
      {"GET", "/v1/tx/" + h62, "", 400, R"({"error":"txid must be 32 bytes"})"},
      {"GET", "/v1/tx/" + h64, "", 404, R"({"error":"tx not confirmed"})"},
      {"GET", "/v1/address/tcrv1pnotanaddress", "", 400, R"({"error":"invalid address"})"},
      {"GET", "/v1/address/%ff%00/balance", "", 400, R"({"error":"invalid address"})"},
      {"GET", "/v1/utxo/" + h64 + "/4294967296", "", 400,
       "Invalid URL: Cannot parse value at index 1 with value `4294967296` to a `u32`"},
      {"GET", "/v1/utxo/" + hz + "/x", "", 400, "Invalid URL: Cannot parse value at index 1 with value `x` to a `u32`"},
      {"GET", "/v1/utxo/" + hz + "/0", "", 400, R"({"error":"invalid hex txid"})"},
      {"GET", "/v1/utxo/" + h62 + "/0", "", 400, R"({"error":"txid must be 32 bytes"})"},
      {"POST", "/v1/tx", "\x01\x02\x03", 400, R"({"error":"invalid transaction encoding"})"},
      {"POST", "/v1/status", "", 405, ""},
      {"GET", "/v1/tx", "", 405, ""},
      {"PUT", "/v1/mempool", "x", 405, ""},
      {"DELETE", "/v1/peers", "", 405, ""},
      {"POST", "/v1/blocks/tip", "", 405, ""},
      {"GET", "/v2/status", "", 404, ""},
      {"GET", "/", "", 404, ""},
  };
  auto c = client();
  for (const auto& k : cases) {
    const auto r = c.request(k.method, k.target, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    if (k.answer != "*") {
      EXPECT_EQ(r.body, k.answer) << k.method << " " << k.target;
    }
    if (k.status == 400 && k.answer.starts_with("{")) {
      EXPECT_EQ(r.content_type, "application/json") << k.target;
    }
    if (k.status == 400 && !k.answer.starts_with("{")) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << k.target;
    }
  }
  // Limits that the frame applies on the wire.
  {
    HttpClient raw("::1", port_);
    const auto over = raw.raw("POST /v1/tx HTTP/1.1\r\nHost: x\r\nContent-Length: 524289\r\n\r\n");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413u);
    EXPECT_EQ(over->body, "length limit exceeded");
  }
  {
    const auto at_limit = c.post("/v1/tx", std::string(524'288, '\0'));
    EXPECT_EQ(at_limit.status, 413u);
    EXPECT_EQ(at_limit.body, R"({"error":"payload too large"})");
  }
  {
    HttpClient raw("::1", port_);
    const auto big_header = raw.raw("GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20'000, 'p') + "\r\n\r\n");
    ASSERT_TRUE(big_header);
    EXPECT_EQ(big_header->status, 431u);
  }
  {
    HttpClient raw("::1", port_);
    const auto junk = raw.raw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15));
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->status, 400u);
  }
  // The node keeps serving.
  EXPECT_EQ(c.get("/v1/status").status, 200u);
  EXPECT_TRUE(node_->running());
}

TEST_F(NodeApi, RateLimitFromANonExemptAddress) {
  // Through the dual-stack listener this client is ::ffff:127.0.0.1.
  HttpClient limited("127.0.0.1", port_);
  auto c = client();
  std::vector<unsigned> statuses;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 110; ++i) statuses.push_back(limited.get("/v1/status").status);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_LT(took, 1s) << "too slow to reach the limit within one window";
  EXPECT_TRUE(std::all_of(statuses.begin(), statuses.begin() + 100, [](unsigned s) { return s == 200; }));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429u), 10);
  const auto refused = limited.get("/v1/blocks/tip");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(refused.content_type, "");
  // Even an oversized body gets 429 first.
  HttpClient raw("127.0.0.1", port_);
  const auto big = raw.raw("POST /v1/tx HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 429u);
  // Paths outside the table are not limited; ::1 is exempt.
  EXPECT_EQ(limited.get("/v1/elsewhere").status, 404u);
  for (int i = 0; i < 120; ++i) ASSERT_EQ(c.get("/v1/status").status, 200u);
  ASSERT_TRUE(node_->wait_for_line("http rate limited ip=::ffff:127.0.0.1 path=/v1/status", 5s)) << node_->logs();
  EXPECT_NE(node_->stdout_text().find("WARN corvane_node::http::router: http rate limited"), std::string::npos);
  // Once the window has moved on, the address is served again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(limited.get("/v1/status").status, 200u);
}

}  // namespace
}  // namespace corvane::node::http
