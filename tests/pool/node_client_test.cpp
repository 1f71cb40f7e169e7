#include <gtest/gtest.h>

#include <functional>

#include "crypto/hash.hpp"
#include "node_link_support.hpp"
#include "pool/node_client.hpp"
#include "testkit/fake_node.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using pool_test::run;
using pool_test::TemplateBody;
using testkit::FakeNode;
using testkit::FakeReply;

std::string text_of(const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); }

const std::string H_A(64, 'a');
const std::string H_B(64, 'b');

TEST(NodeTemplateReader, ReadsInOrderWithDefaultsAndTruncations) {
  const auto tx0 = pool_test::sample_tx(10);
  const auto tx1 = pool_test::sample_tx(11);
  struct Case {
    const char* name;
    std::function<void(TemplateBody&)> edit;
    std::string error;  // empty: parses
  };
  const std::string good_txs = "[\"" + pool_test::tx_hex(tx0) + "\",\"" + pool_test::tx_hex(tx1) + "\"";
  const std::vector<Case> cases = {
      {"complete", [](TemplateBody&) {}, ""},
      {"no height", [](TemplateBody& b) { b.height = ""; }, "missing height"},
      {"negative height", [](TemplateBody& b) { b.height = "-1"; }, "missing height"},
      {"fractional height", [](TemplateBody& b) { b.height = "1.5"; }, "missing height"},
      {"exponent height", [](TemplateBody& b) { b.height = "1e3"; }, "missing height"},
      {"height beyond u64", [](TemplateBody& b) { b.height = "18446744073709551616"; }, "missing height"},
      {"height checked before version", [](TemplateBody& b) { b.height = "\"7\""; b.version = ""; },
       "missing height"},
      {"no version", [](TemplateBody& b) { b.version = ""; }, "missing version"},
      {"prev_hash a number", [](TemplateBody& b) { b.prev_hash = "5"; }, "missing prev_hash"},
      {"prev_hash 62 digits", [](TemplateBody& b) { b.prev_hash = "\"" + std::string(62, 'a') + "\""; },
       "hash not 32 bytes"},
      {"prev_hash 63 digits", [](TemplateBody& b) { b.prev_hash = "\"" + std::string(63, 'a') + "\""; },
       "invalid hash hex: Odd number of digits"},
      {"prev_hash bad digit", [](TemplateBody& b) { b.prev_hash = "\"zz" + std::string(62, 'a') + "\""; },
       "invalid hash hex: Invalid character 'z' at position 0"},
      {"no difficulty", [](TemplateBody& b) { b.difficulty_target = ""; }, "missing difficulty_target"},
      {"no timestamp", [](TemplateBody& b) { b.timestamp = "null"; }, "missing timestamp"},
      {"no params id", [](TemplateBody& b) { b.vporam_params_id = ""; }, "missing vporam_params_id"},
      {"no epoch", [](TemplateBody& b) { b.vporam_epoch = ""; }, "missing vporam_epoch"},
      {"bad epoch seed", [](TemplateBody& b) { b.vporam_epoch_seed = "\"abc\""; },
       "invalid hash hex: Odd number of digits"},
      {"no root", [](TemplateBody& b) { b.vporam_dataset_root = ""; }, "missing vporam_dataset_root"},
      {"no transactions", [](TemplateBody& b) { b.transactions = "{}"; }, "missing transactions"},
      {"third tx a number", [&](TemplateBody& b) { b.transactions = good_txs + ",5]"; }, "tx not string"},
      {"tx not hex", [](TemplateBody& b) { b.transactions = "[\"0g\"]"; },
       "Invalid character 'g' at position 1"},
  };
  for (const auto& c : cases) {
    TemplateBody body;
    c.edit(body);
    const auto parsed = parse_template_response(nlohmann::json::parse(body.text()));
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.name;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }

  TemplateBody body;
  body.version = "4294967297";
  body.vporam_tier = "258";
  body.vporam_params_id = "4294967298";
  body.vporam_epoch_seed = "7";
  body.fee_total = "";
  body.transactions = good_txs + "]";
  const auto t = parse_template_response(nlohmann::json::parse(body.text()));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->version, 1u);
  EXPECT_EQ(t->vporam_tier, 2);
  EXPECT_EQ(t->vporam_params_id, 2u);
  EXPECT_TRUE(t->vporam_epoch_seed.is_zero());
  EXPECT_EQ(t->vporam_dataset_root.to_hex(), std::string(64, 'b'));
  EXPECT_EQ(t->fee_total, 0u);
  ASSERT_EQ(t->transactions.size(), 2u);
  EXPECT_EQ(t->transactions[1], tx1);

  body = TemplateBody{};
  body.vporam_tier = "";
  const auto defaults = parse_template_response(nlohmann::json::parse(body.text()));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->vporam_tier, 2);
  EXPECT_TRUE(defaults->transactions.empty());
}

TEST(NodeSubmitResponse, OutcomeRequiredReasonOptionalNoRepeatedKey) {
  const auto ok = parse_submit_response(R"({"accepted":false,"reason":"stale","outcome":"rejected_competing","x":1})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->outcome, consensus::SubmitBlockOutcome::RejectedCompeting);
  EXPECT_EQ(ok->reason, std::optional<std::string>("stale"));
  const auto null_reason = parse_submit_response(R"({"outcome":"accepted_new","reason":null})");
  ASSERT_TRUE(null_reason.ok());
  EXPECT_EQ(null_reason->reason, std::nullopt);
  EXPECT_FALSE(parse_submit_response(R"({"outcome":"accepted_new","outcome":"rejected_invalid"})").ok());
  EXPECT_FALSE(parse_submit_response(R"({"error":"bad block"})").ok());
  EXPECT_FALSE(parse_submit_response(R"({"outcome":"accepted"})").ok());
  EXPECT_FALSE(parse_submit_response(R"({"outcome":"accepted_new"} x)").ok());
}

TEST(NodeUrl, OnlyHttpHostPortAndPrefix) {
  for (const char* good : {"http://127.0.0.1:8080", "http://node.local:1/", "http://[::1]:8080/api", "http://h:65535"}) {
    EXPECT_TRUE(check_node_url(good).ok()) << good;
  }
  for (const char* bad : {"https://h:80", "h:80", "http://h", "http://:80", "http://h:0", "http://h:65536",
                          "http://h:80?x=1", "http://u@h:80", "http://h:8o", "ftp://h:21"}) {
    const auto r = check_node_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is_config()) << bad;
  }
  EXPECT_FALSE(NodeHttpClient::create("localhost:8080").ok());
}

struct Fixture {
  asio::io_context io;
  FakeNode node{io};
  NodeHttpClient client = NodeHttpClient::with_timeout(node.url(), 2s).value();
};

TEST(NodeHttpClientOps, StatusAndBodyToValueOrText) {
  Fixture f;
  const Hash txid = crypto::tx_id(pool_test::sample_tx(3));
  const std::string tx_path = "/v1/tx/" + txid.to_hex();
  const std::string utxo_path = "/v1/utxo/" + txid.to_hex() + "/1";

  // get_tx_confirmation
  f.node.route("GET", tx_path,
               {FakeReply::json(404, R"({"error":"not found"})"),
                FakeReply::json(503, "busy"),
                FakeReply::json(200, R"({"block_height":9,"block_hash":")" + H_A + "\"}"),
                FakeReply::json(200, R"({"block_hash":")" + H_A + "\"}"),
                FakeReply::json(200, R"({"block_height":9,"block_hash":5})")});
  EXPECT_EQ(run(f.io, f.client.get_tx_confirmation(txid)).value(), std::nullopt);
  EXPECT_EQ(text_of(run(f.io, f.client.get_tx_confirmation(txid))), "node HTTP error: GET /v1/tx: status=503: busy");
  EXPECT_EQ(run(f.io, f.client.get_tx_confirmation(txid)).value()->block_height, 9u);
  EXPECT_EQ(text_of(run(f.io, f.client.get_tx_confirmation(txid))),
            "node HTTP error: missing block_height in /v1/tx");
  EXPECT_EQ(text_of(run(f.io, f.client.get_tx_confirmation(txid))),
            "node HTTP error: missing block_hash in /v1/tx");

  // get_block_hash_at_height: the status is not looked at.
  f.node.route("GET", "/v1/blocks/height/41",
               {FakeReply::json(200, R"({"header":{"hash":")" + H_B + R"(","height":41},"transactions":[]})"),
                FakeReply::json(404, R"({"error":"no block"})")});
  EXPECT_EQ(run(f.io, f.client.get_block_hash_at_height(41)).value().to_hex(), H_B);
  EXPECT_EQ(text_of(run(f.io, f.client.get_block_hash_at_height(41))), "node HTTP error: missing hash field");

  // get_current_tip
  f.node.route("GET", "/v1/status",
               {FakeReply::json(200, R"({"height":12,"peers":0})"), FakeReply::json(200, R"({"height":-1})")});
  EXPECT_EQ(run(f.io, f.client.get_current_tip()).value(), 12u);
  EXPECT_EQ(text_of(run(f.io, f.client.get_current_tip())), "node HTTP error: missing height in /v1/status");

  // get_mempool: non-strings skipped, a bad hash fails the call.
  f.node.route("GET", "/v1/mempool",
               {FakeReply::json(200, R"({"count":2,"entries":[5,")" + H_A + "\"]}"),
                FakeReply::json(200, R"({"count":0,"entries":[]})"),
                FakeReply::json(200, R"({"entries":["ab"]})"), FakeReply::json(200, R"({"count":0})")});
  EXPECT_EQ(run(f.io, f.client.get_mempool()).value().size(), 1u);
  EXPECT_TRUE(run(f.io, f.client.get_mempool()).value().empty());
  EXPECT_EQ(text_of(run(f.io, f.client.get_mempool())), "node HTTP error: hash not 32 bytes");
  EXPECT_EQ(text_of(run(f.io, f.client.get_mempool())), "node HTTP error: missing entries field in /v1/mempool");

  // get_utxo_exists and get_utxo_value
  f.node.route("GET", utxo_path,
               {FakeReply::json(200, "not even json"), FakeReply::json(404, ""), FakeReply::json(500, "oops"),
                FakeReply::json(200, R"({"value_units":77})"), FakeReply::json(404, ""),
                FakeReply::json(502, "gw"), FakeReply::json(200, R"({"value_units":"77"})")});
  EXPECT_TRUE(run(f.io, f.client.get_utxo_exists(txid, 1)).value());
  EXPECT_FALSE(run(f.io, f.client.get_utxo_exists(txid, 1)).value());
  EXPECT_EQ(text_of(run(f.io, f.client.get_utxo_exists(txid, 1))), "node HTTP error: GET /v1/utxo: status=500: oops");
  EXPECT_EQ(run(f.io, f.client.get_utxo_value(txid, 1)).value(), std::optional<std::uint64_t>(77));
  EXPECT_EQ(run(f.io, f.client.get_utxo_value(txid, 1)).value(), std::nullopt);
  EXPECT_EQ(text_of(run(f.io, f.client.get_utxo_value(txid, 1))),
            "node HTTP error: GET /v1/utxo value: status=502: gw");
  EXPECT_EQ(text_of(run(f.io, f.client.get_utxo_value(txid, 1))),
            "node HTTP error: missing value_units in /v1/utxo");

  // submit_tx: the node's txid on success, the local one on DuplicateTx.
  f.node.route("POST", "/v1/tx",
               {FakeReply::json(200, R"({"txid":")" + H_A + "\"}"),
                FakeReply::json(400, R"({"error":"DuplicateTx"})"),
                FakeReply::json(400, R"({"error":"FeeTooLow"})"), FakeReply::json(201, "{"),
                FakeReply::json(200, R"({"id":1})")});
  const auto tx = pool_test::sample_tx(3);
  EXPECT_EQ(run(f.io, f.client.submit_tx(tx)).value().to_hex(), H_A);
  EXPECT_EQ(run(f.io, f.client.submit_tx(tx)).value(), txid);
  EXPECT_EQ(text_of(run(f.io, f.client.submit_tx(tx))),
            R"(node HTTP error: POST /v1/tx status=400 Bad Request: {"error":"FeeTooLow"})");
  EXPECT_TRUE(text_of(run(f.io, f.client.submit_tx(tx))).starts_with("node HTTP error: invalid JSON from /v1/tx: "));
  EXPECT_EQ(text_of(run(f.io, f.client.submit_tx(tx))), "node HTTP error: missing txid field in /v1/tx response");
  const auto& posted = f.node.requests().back();
  EXPECT_EQ(posted.content_type, "application/octet-stream");
  EXPECT_EQ(posted.body.size(), serialization::encode(tx).size());

  // submit_block: every answer without an outcome is a failure.
  f.node.route("POST", "/v1/mining/submit_block",
               {FakeReply::json(200, R"({"accepted":true,"outcome":"accepted_new","reason":null})"),
                FakeReply::json(400, R"({"error":"bad block"})")});
  core_types::Block block;
  block.transactions.push_back(tx);
  EXPECT_EQ(run(f.io, f.client.submit_block(block)).value().outcome, consensus::SubmitBlockOutcome::AcceptedNew);
  EXPECT_TRUE(run(f.io, f.client.submit_block(block)).error().is_node_http());
  EXPECT_EQ(f.node.requests().back().body.size(), serialization::encode(block).size());
}

TEST(NodeHttpClientOps, TemplateOverTheWireAndUrlKeptAsGiven) {
  asio::io_context io;
  FakeNode node(io);
  node.route("GET", "//v1/mining/template", FakeReply::json(503, R"({"error":"syncing"})"));
  node.route("GET", "/v1/mining/template", FakeReply::json(200, TemplateBody{}.text()));
  const auto client = NodeHttpClient::with_timeout(node.url(), 2s).value();
  const auto t = run(io, client.get_template());
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->height, 7u);
  EXPECT_EQ(node.requests().back().target, "/v1/mining/template");
  const auto slash = NodeHttpClient::with_timeout(node.url() + "/", 2s).value();
  EXPECT_EQ(text_of(run(io, slash.get_template())), "node HTTP error: missing height");
}

TEST(NodeHttpClientLimits, OversizedDeepStalledAndBrokenBodiesFailThatCallOnly) {
  asio::io_context io;
  FakeNode node(io);
  const auto client = NodeHttpClient::with_timeout(node.url(), 300ms).value();
  const std::string big_template = TemplateBody{}.text() + std::string((8 << 20) + 1, ' ');
  const std::string template_7mib = TemplateBody{}.text() + std::string(7 << 20, ' ');
  // Inside the outer object: 129 levels in all, then exactly 128.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  node.route("GET", "/v1/mining/template",
             {FakeReply::json(200, big_template), FakeReply::endless(), FakeReply::json(200, template_7mib),
              FakeReply::stall(), FakeReply::close_mid_body(TemplateBody{}.text()),
              FakeReply::json(200, TemplateBody{}.text()).after(400ms), FakeReply::json(200, TemplateBody{}.text())});
  node.route("GET", "/v1/status",
             {FakeReply::json(200, R"({"height":1})" + std::string((1 << 20) + 1, ' ')),
              FakeReply::json(200, R"({"x":)" + deep + "}"),
              FakeReply::json(200, R"({"height":1,"x":)" + deepest_allowed + "}")});

  const auto too_big = text_of(run(io, client.get_template()));
  EXPECT_NE(too_big.find("error reading response body"), std::string::npos) << too_big;
  const auto endless = text_of(run(io, client.get_template()));
  EXPECT_NE(endless.find("error reading response body"), std::string::npos) << endless;
  EXPECT_EQ(text_of(run(io, client.get_template())), "ok");  // templates may reach 8 MiB
  const auto stalled = text_of(run(io, client.get_template()));
  EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;
  EXPECT_NE(stalled.find("error sending request"), std::string::npos) << stalled;
  EXPECT_NE(text_of(run(io, client.get_template())), "ok");  // closed mid-body
  const auto slow = text_of(run(io, client.get_template()));
  EXPECT_NE(slow.find("timed out"), std::string::npos) << slow;
  EXPECT_EQ(text_of(run(io, client.get_template())), "ok");

  const auto big_status = text_of(run(io, client.get_current_tip()));
  EXPECT_NE(big_status.find("error reading response body"), std::string::npos) << big_status;
  const auto too_deep = text_of(run(io, client.get_current_tip()));
  EXPECT_NE(too_deep.find("error decoding response body: nesting deeper than 128"), std::string::npos) << too_deep;
  EXPECT_EQ(text_of(run(io, client.get_current_tip())), "ok");

  node.refuse();
  const auto refused = text_of(run(io, client.get_current_tip()));
  EXPECT_NE(refused.find("error sending request"), std::string::npos) << refused;
  EXPECT_NE(refused.find("connection refused"), std::string::npos) << refused;
}

}  // namespace
