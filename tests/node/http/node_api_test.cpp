// The node's HTTP API as clients meet it: the real node program on a
// temporary data directory holding a real test-network chain, a real HTTP
// client, every route with its answers and its refusals, the rate limit
// from an address the loopback exemption does not cover, the connection
// bounds, and SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <cctype>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/chain_work.hpp"
#include "consensus/coinbase.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "chain/chain_apply.hpp"
#include "chain/handles.hpp"
#include "node/http/mining.hpp"
#include "node/http/server.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "support_io/clock.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_chain.hpp"

namespace corvane::node::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core_types::Block;
using core_types::Hash;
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

// Dataset generations the node has started, as its log counts them.
std::size_t generations_logged(const Program& node) {
  std::size_t n = 0;
  for (const auto& line : node.stdout_lines()) n += line.find("generating vporam dataset") != std::string::npos;
  return n;
}

// Resident memory of a process, from /proc.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A TCP connection to 127.0.0.1 that sends nothing, from the IPv4 address
// `source` when one is given; -1 when it fails.
int idle_connection(std::uint16_t port, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end has closed a connection that sent nothing.
bool closed_by_peer(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Descriptors closed when the test ends, however it ends.
struct OpenSockets {
  std::vector<int> fds;
  ~OpenSockets() {
    for (const int fd : fds) ::close(fd);
  }
};

// Raises this process's soft limit on open files to at least `want` (the
// programs it starts afterwards inherit it); false when the hard limit is lower.
bool allow_open_files(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// The soft limit on open files of a running process, from /proc.
std::uint64_t open_file_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return std::numeric_limits<std::uint64_t>::max();
    return std::stoull(soft);
  }
  return 0;
}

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
      Program first(options(data_dir_));
      ASSERT_TRUE(first.wait_for_line("HTTP API listening", 60s)) << first.logs();
      first.interrupt();
      ASSERT_TRUE(first.wait_exit(30s)) << first.logs();
    }
    // The chain joins the database as block connection would put it there.
    {
      auto opened = storage::ChainStore::open(data_dir_ / "chain.db");
      ASSERT_TRUE(opened.ok());
      chain::LockedStore store(std::move(opened).value());
      chain::LockedUtxoSet utxo;
      for (std::uint64_t h = 1; h <= CHAIN_HEIGHT; ++h) {
        const auto& block = chain_->blocks()[h];
        const auto parent_work = store.read()->tip_work().value().value();
        const auto work = parent_work + consensus::header_effective_work_with_activation(block.header, false);
        ASSERT_TRUE(chain::apply_block_inner(store, utxo, block, work, false).ok()) << h;
      }
      ASSERT_TRUE(store.write()->put_side_block(*side_).ok());
      tip_work_ = store.read()->tip_work().value().value();
    }
  }

  static void TearDownTestSuite() {
    delete root_;
    delete side_;
    delete chain_;
  }

  // Every test gets its own copy of the prepared data directory and its own
  // node, started on every address: 127.0.0.1 clients then arrive as
  // ::ffff:127.0.0.1, which the rate limit does not exempt.
  void SetUp() override {
    ASSERT_NE(chain_, nullptr);
    copy_ = std::make_unique<testkit::TempDir>("corvane-node-http-run");
    port_ = testkit::free_loopback_port();
    fs::copy(data_dir_, copy_->path() / "data", fs::copy_options::recursive);
    node_ = new Program(options(copy_->path() / "data"));
    ASSERT_TRUE(node_->wait_for_line("HTTP API listening", 60s)) << node_->logs();
  }

  void TearDown() override {
    if (node_ != nullptr) {
      node_->interrupt();
      const auto status = node_->wait_exit(30s);
      EXPECT_TRUE(status && status->success()) << node_->logs();
    }
    delete node_;
    node_ = nullptr;
    copy_.reset();
  }

  static testkit::ProgramOptions options(const fs::path& data_dir) {
    testkit::ProgramOptions o;
    o.binary = CORVANE_NODE_BIN;
    // A standalone node on a P2P port of its own: no peers to meet.
    o.args = {"--chain-id",   "corvane-testnet",
              "--data-dir",   data_dir.string(),
              "--rpc-bind",   "[::]:" + std::to_string(port_),
              "--standalone", "--p2p-listen",
              "/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port())};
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
  std::unique_ptr<testkit::TempDir> copy_;
  Program* node_ = nullptr;
};

TEST_F(NodeApi, StatusPeersAndTip) {
  auto c = client();
  const auto status = c.get("/v1/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.content_type, "application/json");
  EXPECT_EQ(status.body, "{\"height\":" + std::to_string(CHAIN_HEIGHT) + ",\"best_hash\":\"" +
                             hex_of(crypto::block_hash(chain_->tip().header)) + "\",\"cumulative_work\":\"" +
                             support::debug_string(tip_work_) +
                             // A node that has not reached its running state counts as catching up.
                             "\",\"syncing\":true,\"version\":\"0.1.0\",\"peers\":{\"outbound\":0,\"inbound\":0},"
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
  // 110 requests back to back on one connection: the node reads them as
  // fast as it can answer, well within one window. (A route that needs no
  // P2P lock, which the main loop holds up to 100 ms at a time.)
  std::string batch;
  for (int i = 0; i < 110; ++i) batch += "GET /v1/blocks/tip HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  const auto replies = limited.pipeline(batch, 110);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(replies.size(), 110u);
  ASSERT_LT(took, 1s) << "the node answered too slowly to reach the limit within one window";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(replies[i].status, 200u) << i;
  for (int i = 100; i < 110; ++i) {
    EXPECT_EQ(replies[i].status, 429u) << i;
    EXPECT_EQ(replies[i].body, "");
  }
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
  for (int i = 0; i < 120; ++i) ASSERT_EQ(c.get("/v1/blocks/tip").status, 200u);
  ASSERT_TRUE(node_->wait_for_line("http rate limited ip=::ffff:127.0.0.1 path=/v1/blocks/tip", 5s)) << node_->logs();
  EXPECT_NE(node_->stdout_text().find("WARN corvane_node::http::router: http rate limited"), std::string::npos);
  // Once the window has moved on, the address is served again.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(limited.get("/v1/status").status, 200u);
}

// ---- mining

nlohmann::json template_of(HttpClient& c, const std::string& query = "") {
  const auto r = c.get("/v1/mining/template" + query);
  EXPECT_EQ(r.status, 200u) << r.body;
  return nlohmann::json::parse(r.body);
}

Hash hash_of(const nlohmann::json& j, const char* key) { return *Hash::from_hex(j[key].get<std::string>()); }

// A block as a miner builds it from a template, with real work and proof.
Block block_from_template(const nlohmann::json& t, const testkit::TestKey& miner) {
  Block b;
  b.header.version = t["version"].get<std::uint32_t>();
  b.header.prev_hash = hash_of(t, "prev_hash");
  b.header.height = t["height"].get<std::uint64_t>();
  b.header.timestamp = t["timestamp"].get<std::uint64_t>();
  b.header.difficulty_target = t["difficulty_target"].get<std::uint64_t>();
  b.header.vporam_tier = t["vporam_tier"].get<std::uint8_t>();
  b.header.vporam_params_id = t["vporam_params_id"].get<std::uint32_t>();
  b.transactions.push_back(testkit::coinbase_tx(b.header.height, miner.script, t["fee_total"].get<std::uint64_t>()));
  for (const auto& hex : t["transactions"]) {
    const auto bytes = support::from_hex(hex.get<std::string>());
    b.transactions.push_back(serialization::decode<Transaction>(*bytes).value());
  }
  testkit::set_merkle_root(b);
  testkit::mine_with_proof(b, testkit::testnet_dataset(), "corvane-testnet");
  return b;
}

std::string submit_reply(const std::string& outcome, const std::string& reason = "null") {
  return "{\"accepted\":" + std::string(outcome == "accepted_new" ? "true" : "false") + ",\"outcome\":\"" + outcome +
         "\",\"reason\":" + reason + "}";
}

TEST_F(NodeApi, TemplateOnTheTip) {
  auto c = client();
  const auto before = support_io::unix_now_secs();
  const auto r = c.get("/v1/mining/template");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  const auto t = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chain_id", "network_profile", "genesis_hash", "stratum_profile", "height",
                                            "version", "prev_hash", "difficulty_target", "vporam_tier", "timestamp",
                                            "vporam_params_id", "vporam_epoch", "vporam_epoch_seed",
                                            "vporam_dataset_root", "fee_total", "merkle_branches", "transactions",
                                            "block_subsidy", "miner_subsidy", "dev_fund_amount", "dev_fund_script",
                                            "total_fees", "miner_total"}));
  // The block the test chain would build next carries the expected target.
  const auto next = chain_->build();
  EXPECT_EQ(t["chain_id"], "corvane-testnet");
  EXPECT_EQ(t["network_profile"], "corvane-testnet-legacy-profile-v1");
  EXPECT_EQ(t["genesis_hash"], hex_of(crypto::block_hash(block(0).header)));
  EXPECT_EQ(t["stratum_profile"], "corvane-testnet-stratum-v1");
  EXPECT_EQ(t["height"], CHAIN_HEIGHT + 1);
  EXPECT_EQ(t["version"], 1);
  EXPECT_EQ(t["prev_hash"], hex_of(crypto::block_hash(chain_->tip().header)));
  EXPECT_EQ(t["difficulty_target"], next.header.difficulty_target);
  EXPECT_EQ(t["vporam_tier"], 2);
  EXPECT_GE(t["timestamp"].get<std::uint64_t>(), std::max(before, chain_->tip().header.timestamp - 5 * 30 + 1));
  EXPECT_EQ(t["vporam_params_id"], 2);
  EXPECT_EQ(t["vporam_epoch"], 0);
  EXPECT_EQ(t["vporam_epoch_seed"], std::string(64, '0'));
  EXPECT_EQ(t["vporam_dataset_root"], hex_of(testkit::testnet_dataset().root().value()));
  EXPECT_EQ(t["fee_total"], 0);
  EXPECT_EQ(t["merkle_branches"], nlohmann::ordered_json::array());
  EXPECT_EQ(t["transactions"], nlohmann::ordered_json::array());
  EXPECT_EQ(t["block_subsidy"], 5'000'000'000ULL);
  EXPECT_EQ(t["miner_subsidy"], 4'750'000'000ULL);
  EXPECT_EQ(t["dev_fund_amount"], 250'000'000ULL);
  EXPECT_EQ(t["dev_fund_script"], support::to_hex(consensus::DEV_FUND_SCRIPT));
  EXPECT_EQ(t["total_fees"], 0);
  EXPECT_EQ(t["miner_total"], 4'750'000'000ULL);

  EXPECT_EQ(c.get("/v1/mining/template?tier=2&other=1").status, 200u);
  const auto three = c.get("/v1/mining/template?tier=3");
  EXPECT_EQ(three.status, 400u);
  EXPECT_EQ(three.body, R"({"error":"chain legada corvane-testnet não seleciona tier; pedido tier=3 != piso 2"})");
  for (const auto* q : {"?tier=256", "?tier=abc", "?tier=-1", "?tier=2&tier=2"}) {
    const auto bad = c.get(std::string("/v1/mining/template") + q);
    EXPECT_EQ(bad.status, 400u) << q;
    EXPECT_EQ(bad.content_type, "text/plain; charset=utf-8") << q;
    EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string: ")) << bad.body;
  }
}

TEST_F(NodeApi, SubmitBlocksMinedFromTheTemplate) {
  auto c = client();
  // A pooled spend goes into the template and the block.
  const auto spend = spend_of_block1_coinbase();
  ASSERT_EQ(c.post("/v1/tx", bytes_text(serialization::encode(spend))).status, 200u);
  const auto t = template_of(c);
  ASSERT_EQ(t["transactions"].size(), 1u);
  EXPECT_EQ(t["fee_total"], 10'000);
  EXPECT_EQ(t["merkle_branches"].size(), 1u);
  EXPECT_EQ(t["miner_total"], 4'750'010'000ULL);
  const Block mined = block_from_template(t, chain_->miner());
  const auto body = bytes_text(serialization::encode(mined));

  // Refused before judgement: not one block.
  for (const auto& bad : {body.substr(0, body.size() - 1), body + std::string(1, '\0'), std::string()}) {
    const auto r = c.post("/v1/mining/submit_block", bad);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"invalid block encoding"})");
  }
  const auto over = c.post("/v1/mining/submit_block", std::string(524'289, '\0'));
  EXPECT_EQ(over.status, 413u);

  // Tampered: the Merkle root no longer matches (and so neither does the work).
  Block tampered = mined;
  tampered.header.merkle_root.bytes[0] ^= 1;
  const auto bad_root = c.post("/v1/mining/submit_block", bytes_text(serialization::encode(tampered)));
  EXPECT_EQ(bad_root.status, 200u);
  EXPECT_TRUE(bad_root.body.starts_with(R"({"accepted":false,"outcome":"rejected_invalid","reason":"Invalid()"))
      << bad_root.body;
  // A proof that does not match its header, with valid work.
  Block bad_proof = mined;
  bad_proof.vporam_proof.bytes.back() ^= 1;
  const auto proof_reply = c.post("/v1/mining/submit_block", bytes_text(serialization::encode(bad_proof)));
  EXPECT_TRUE(proof_reply.body.starts_with(R"({"accepted":false,"outcome":"rejected_invalid","reason":"Invalid()"))
      << proof_reply.body;

  EXPECT_EQ(c.post("/v1/mining/submit_block", body).body, submit_reply("accepted_new"));
  EXPECT_EQ(c.post("/v1/mining/submit_block", body).body, submit_reply("already_known"));
  const auto status = nlohmann::json::parse(c.get("/v1/status").body);
  EXPECT_EQ(status["height"], CHAIN_HEIGHT + 1);
  EXPECT_EQ(status["best_hash"], hex_of(crypto::block_hash(mined.header)));
  EXPECT_EQ(c.get("/v1/mempool").body, R"({"count":0,"entries":[]})");
  EXPECT_EQ(c.get("/v1/tx/" + hex_of(crypto::tx_id(spend))).body,
            "{\"block_height\":" + std::to_string(CHAIN_HEIGHT + 1) + ",\"block_hash\":\"" +
                hex_of(crypto::block_hash(mined.header)) + "\"}");

  // A sibling of the accepted block: valid, but not heavier.
  const Block sibling = block_from_template(t, testkit::TestKey::from_seed(31));
  EXPECT_EQ(c.post("/v1/mining/submit_block", bytes_text(serialization::encode(sibling))).body,
            submit_reply("rejected_competing"));
  // A block whose parent the node does not know.
  auto orphan_template = t;
  orphan_template["prev_hash"] = std::string(64, 'c');
  orphan_template["transactions"] = nlohmann::json::array();
  orphan_template["fee_total"] = 0;
  const Block orphan = block_from_template(orphan_template, chain_->miner());
  EXPECT_EQ(c.post("/v1/mining/submit_block", bytes_text(serialization::encode(orphan))).body,
            submit_reply("rejected_competing", "\"MissingAncestor\""));
  // The next template builds on the new tip.
  EXPECT_EQ(template_of(c)["prev_hash"], hex_of(crypto::block_hash(mined.header)));
}

TEST_F(NodeApi, TemplateLeavesOutWhatABlockCannotCarry) {
  auto c = client();
  // Block 60's coinbase is 42 blocks deep at the next height: immature, but
  // the mempool does not look at maturity.
  const auto& cb60 = block(60).transactions[0];
  const auto immature = testkit::signed_spend({{{crypto::tx_id(cb60), 0}, cb60.outputs[0], &chain_->miner()}},
                                              {TransactionOutput{cb60.outputs[0].value - 50'000,
                                                                 testkit::TestKey::from_seed(5).script}});
  ASSERT_EQ(c.post("/v1/tx", bytes_text(serialization::encode(immature))).status, 200u);
  const auto pooled = spend_of_block1_coinbase();
  ASSERT_EQ(c.post("/v1/tx", bytes_text(serialization::encode(pooled))).status, 200u);
  EXPECT_EQ(nlohmann::json::parse(c.get("/v1/mempool").body)["count"], 2);
  auto t = template_of(c);
  ASSERT_EQ(t["transactions"].size(), 1u);
  EXPECT_EQ(t["transactions"][0], support::to_hex(serialization::encode(pooled)));

  // A block confirms another spend of the same output: the pooled one can
  // no longer be mined, whatever the mempool still holds.
  const auto& cb1 = block(1).transactions[0];
  const auto rival = testkit::signed_spend({{{crypto::tx_id(cb1), 0}, cb1.outputs[0], &chain_->miner()}},
                                           {TransactionOutput{cb1.outputs[0].value - 20'000,
                                                              testkit::TestKey::from_seed(6).script}});
  t["transactions"] = nlohmann::json::array({support::to_hex(serialization::encode(rival))});
  t["fee_total"] = 20'000;
  const Block with_rival = block_from_template(t, chain_->miner());
  ASSERT_EQ(c.post("/v1/mining/submit_block", bytes_text(serialization::encode(with_rival))).body,
            submit_reply("accepted_new"));
  const auto after = template_of(c);
  EXPECT_EQ(after["transactions"], nlohmann::json::array());
  EXPECT_EQ(after["fee_total"], 0);
}

// ---- hostile load, shutdown

TEST_F(NodeApi, WhileATemplateDatasetIsGeneratedEveryOtherRouteIsServed) {
  // More template requests than the blocking pool has threads, and than may
  // wait for the one generation; each on a connection of its own.
  constexpr std::size_t ASKERS = TEMPLATE_DATASET_WAITERS + 8;
  std::mutex mu;
  std::vector<testkit::HttpReply> replies;
  std::optional<std::chrono::steady_clock::time_point> first_template;
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < ASKERS; ++i) {
    askers.emplace_back([&] {
      HttpClient c("::1", port_, std::nullopt, 300s);
      auto r = c.get("/v1/mining/template");
      std::lock_guard g(mu);
      if (r.status == 200 && !first_template) first_template = std::chrono::steady_clock::now();
      replies.push_back(std::move(r));
    });
  }
  ASSERT_TRUE(node_->wait_for_line("generating vporam dataset", 60s)) << node_->logs();
  // Routes that read memory, the store or the P2P node, and a submission.
  auto c = client();
  EXPECT_EQ(c.get("/v1/status").status, 200u);
  EXPECT_EQ(c.get("/v1/blocks/tip").status, 200u);
  EXPECT_EQ(c.get("/v1/headers?count=3").status, 200u);
  EXPECT_EQ(c.post("/v1/mining/submit_block", "not a block").status, 400u);
  const auto served = std::chrono::steady_clock::now();
  for (auto& t : askers) t.join();

  // All of them while the dataset was still being generated.
  ASSERT_TRUE(first_template) << node_->logs();
  EXPECT_LT(served, *first_template);
  std::size_t busy = 0;
  std::set<std::string> bodies;
  for (const auto& r : replies) {
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(r.body, "{\"error\":\"" + std::string(TEMPLATE_BUSY_TEXT) + "\"}");
    } else {
      EXPECT_EQ(r.status, 200u) << r.body;
      bodies.insert(nlohmann::json::parse(r.body)["vporam_dataset_root"].get<std::string>());
    }
  }
  // Beyond the bound of waiters, a clear refusal; one generation for all the rest.
  EXPECT_GE(busy, 1u);
  EXPECT_LE(ASKERS - busy, TEMPLATE_DATASET_WAITERS + 2);  // two may come after the dataset is cached
  EXPECT_EQ(bodies, std::set<std::string>{hex_of(testkit::testnet_dataset().root().value())});
  EXPECT_EQ(generations_logged(*node_), 1u) << node_->logs();
}

TEST_F(NodeApi, ForkBlockWithASelfChosenEasyTargetIsRefusedBeforeAnyDataset) {
  auto c = client();
  // A block off the canonical tip (its parent is canonical block 49) whose
  // header claims the easiest target: it meets that target by itself.
  Block fork = chain_->prefix(49).build({.txs = {}, .spacing = 40});
  fork.header.difficulty_target = std::numeric_limits<std::uint64_t>::max();
  const auto r = c.post("/v1/mining/submit_block", bytes_text(serialization::encode(fork)));
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body.starts_with(R"({"accepted":false,"outcome":"rejected_invalid","reason":"Invalid()")) << r.body;
  EXPECT_EQ(generations_logged(*node_), 0u) << node_->logs();
  // The same block with its honest target is judged in full, dataset and all.
  const Block honest = chain_->prefix(49).build({.txs = {}, .spacing = 40});
  EXPECT_EQ(c.post("/v1/mining/submit_block", bytes_text(serialization::encode(honest))).body,
            submit_reply("rejected_competing"));
  EXPECT_EQ(generations_logged(*node_), 1u) << node_->logs();
}

TEST_F(NodeApi, ConnectionFloodFromOneAddressIsCutWhileOthersAreServed) {
  const auto rss_before = rss_kib(node_->pid());
  constexpr std::size_t FLOOD = 4 * MAX_CONNECTIONS_PER_ADDRESS;
  std::vector<int> flood;
  for (std::size_t i = 0; i < FLOOD; ++i) {
    const int fd = idle_connection(port_);
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
  }
  // A client at another address is served as usual.
  auto c = client();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.get("/v1/blocks/tip").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The node keeps no more than its share for one address and closes the
  // rest at once, before reading anything.
  std::size_t open = FLOOD;
  for (int tries = 0; tries < 100 && open > MAX_CONNECTIONS_PER_ADDRESS; ++tries) {
    std::this_thread::sleep_for(50ms);
    open = std::count_if(flood.begin(), flood.end(), [](int fd) { return !closed_by_peer(fd); });
  }
  EXPECT_EQ(open, MAX_CONNECTIONS_PER_ADDRESS);
  EXPECT_LT(rss_kib(node_->pid()), rss_before + 32 * 1024) << rss_before;
  // Once the flood goes, that address is served again.
  for (const int fd : flood) ::close(fd);
  HttpClient again("127.0.0.1", port_);
  for (int tries = 0; tries < 50; ++tries) {
    if (again.get("/v1/blocks/tip").status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again.get("/v1/blocks/tip").status, 200u);
}

TEST_F(NodeApi, LocalClientsAreServedWhileOtherAddressesHoldTheTotal) {
  // Ten other addresses open their full share each: two shares more than the
  // total. Through the dual-stack listener they are ::ffff:127.0.0.x.
  constexpr std::size_t ADDRESSES = 10;
  constexpr std::size_t HELD = ADDRESSES * MAX_CONNECTIONS_PER_ADDRESS;
  // The node's own files (database, P2P, logs) beside what it accepts.
  constexpr rlim_t NODE_FILES = MAX_CONNECTIONS + 3 * MAX_CONNECTIONS_PER_ADDRESS + 256;
  if (!allow_open_files(std::max<rlim_t>(HELD + 64, NODE_FILES))) GTEST_SKIP() << "too few open files allowed";
  if (open_file_limit(node_->pid()) < NODE_FILES) {
    // Started before the limit was raised: again, inheriting it.
    node_->interrupt();
    ASSERT_TRUE(node_->wait_exit(30s)) << node_->logs();
    delete node_;
    node_ = new Program(options(copy_->path() / "data"));
    ASSERT_TRUE(node_->wait_for_line("HTTP API listening", 60s)) << node_->logs();
    ASSERT_GE(open_file_limit(node_->pid()), NODE_FILES);
  }

  OpenSockets others;
  for (std::size_t a = 0; a < ADDRESSES; ++a) {
    const std::string source = "127.0.0." + std::to_string(2 + a);
    for (std::size_t i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i) {
      const int fd = idle_connection(port_, source.c_str());
      ASSERT_GE(fd, 0) << source << " " << i;
      others.fds.push_back(fd);
    }
  }
  // The node keeps the total and closes the rest.
  std::size_t open = HELD;
  for (int tries = 0; tries < 200 && open > MAX_CONNECTIONS; ++tries) {
    std::this_thread::sleep_for(50ms);
    open = std::count_if(others.fds.begin(), others.fds.end(), [](int fd) { return !closed_by_peer(fd); });
  }
  ASSERT_EQ(open, MAX_CONNECTIONS);

  // The pool and the miners beside the node are served all the same.
  for (const char* host : {"127.0.0.1", "::1"}) {
    HttpClient local(host, port_);
    const auto status = local.raw("GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(status) << host << " was refused";
    EXPECT_EQ(status->status, 200u) << host;
  }
  // Any other address is still held to the total.
  OpenSockets one_more;
  one_more.fds.push_back(idle_connection(port_, "127.0.0.12"));
  ASSERT_GE(one_more.fds[0], 0);
  bool refused = false;
  for (int tries = 0; tries < 100 && !refused; ++tries) {
    std::this_thread::sleep_for(20ms);
    refused = closed_by_peer(one_more.fds[0]);
  }
  EXPECT_TRUE(refused);
}

TEST_F(NodeApi, InterruptDuringATemplateBuildEndsPromptlyAndTheNodeRestarts) {
  std::thread asker([&] {
    // Its connection is dropped, not answered: the client may throw.
    try {
      HttpClient c("::1", port_, std::nullopt, 300s);
      (void)c.get("/v1/mining/template");
    } catch (const std::exception&) {
    }
  });
  ASSERT_TRUE(node_->wait_for_line("generating vporam dataset", 60s)) << node_->logs();
  const auto start = std::chrono::steady_clock::now();
  node_->interrupt();
  const auto status = node_->wait_exit(60s);
  const auto took = std::chrono::steady_clock::now() - start;
  asker.join();
  ASSERT_TRUE(status && status->success()) << node_->logs();
  EXPECT_LT(took, 2s) << node_->logs();
  EXPECT_TRUE(testkit::find_in_order(node_->stdout_lines(), {"shutdown complete", "corvane-node stopped"}))
      << node_->logs();
  // The chain database is free again at once.
  delete node_;
  node_ = new Program(options(copy_->path() / "data"));
  ASSERT_TRUE(node_->wait_for_line("HTTP API listening", 60s)) << node_->logs();
  EXPECT_EQ(client().get("/v1/blocks/tip").body, header_json(chain_->tip().header));
}

TEST_F(NodeApi, InterruptDuringStartUpIsActedOnOnceTheNodeRuns) {
  node_->interrupt();
  ASSERT_TRUE(node_->wait_exit(30s)) << node_->logs();
  delete node_;
  // Interrupted while it replays its chain, before it announces itself.
  node_ = new Program(options(copy_->path() / "data"));
  ASSERT_TRUE(node_->wait_for_line("config loaded", 60s)) << node_->logs();
  node_->interrupt();
  const auto status = node_->wait_exit(30s);
  ASSERT_TRUE(status) << node_->logs();
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << node_->logs();
  EXPECT_TRUE(testkit::find_in_order(node_->stdout_lines(), {"HTTP API listening", "shutdown signal received",
                                                             "shutdown complete", "corvane-node stopped"}))
      << node_->logs();
  delete node_;
  node_ = nullptr;
}

TEST(NodeApiTiers, TierAskingForMoreMemoryThanTheHostHasIsRefused) {
  testkit::TempDir root("corvane-node-tiers");
  const auto port = testkit::free_loopback_port();
  testkit::ProgramOptions o;
  o.binary = CORVANE_NODE_BIN;
  o.args = {"--chain-id", "corvane-v1", "--data-dir", (root.path() / "data").string(), "--rpc-bind",
            "127.0.0.1:" + std::to_string(port), "--standalone", "--p2p-listen",
            "/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port())};
  o.cwd = root.path();
  o.drop_env_prefixes = {"CORVANE_"};
  Program node(o);
  ASSERT_TRUE(node.wait_for_line("HTTP API listening", 60s)) << node.logs();
  HttpClient c("127.0.0.1", port);
  const auto ten = c.get("/v1/mining/template?tier=10");
  EXPECT_EQ(ten.status, 400u);
  EXPECT_EQ(ten.body, R"({"error":"tier 10 fora do intervalo habilitado [2, 9] para a chain corvane-v1"})");
  EXPECT_EQ(c.get("/v1/mining/template?tier=1").body,
            R"({"error":"tier 1 fora do intervalo habilitado [2, 9] para a chain corvane-v1"})");
  // Tier 9 on this tier-bound chain is a 128 GiB dataset.
  const auto nine = c.get("/v1/mining/template?tier=9");
  EXPECT_EQ(nine.status, 500u) << nine.body;
  EXPECT_TRUE(nine.body.starts_with(R"({"error":"DatasetGenerationForSeed)")) << nine.body;
  EXPECT_TRUE(node.wait_for_line("effective_dataset_size_bytes=137438953472", 5s)) << node.logs();
  EXPECT_EQ(c.get("/v1/status").status, 200u);
  node.interrupt();
  const auto status = node.wait_exit(30s);
  EXPECT_TRUE(status && status->success()) << node.logs();
}

}  // namespace
}  // namespace corvane::node::http
