#pragma once
// Shared pieces of the pool's node-link tests: running a coroutine to its
// end on a test io_context, and a template body the fake node serves.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core_types/records.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"

namespace pool_test {

namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  while (!out) io.run_one_for(std::chrono::milliseconds(10));
  return std::move(*out);
}

inline corvane::core_types::Transaction sample_tx(std::uint64_t value) {
  corvane::core_types::Transaction tx;
  tx.version = 1;
  tx.outputs.push_back({value, {0x02, 0x03}});
  return tx;
}

inline std::string tx_hex(const corvane::core_types::Transaction& tx) {
  return corvane::support::to_hex(corvane::serialization::encode(tx));
}

// The node's 23-key template, with the members the pool reads set by the
// caller's overrides (JSON text of the value, or empty to leave it out).
struct TemplateBody {
  std::string height = "7";
  std::string version = "1";
  std::string prev_hash = "\"" + std::string(64, 'a') + "\"";
  std::string difficulty_target = "1000";
  std::string vporam_tier = "2";
  std::string timestamp = "1700000000";
  std::string vporam_params_id = "2";
  std::string vporam_epoch = "0";
  std::string vporam_epoch_seed = "\"" + std::string(64, '0') + "\"";
  std::string vporam_dataset_root = "\"" + std::string(64, 'B') + "\"";
  std::string fee_total = "5";
  std::string transactions = "[]";

  std::string text() const {
    std::string out = R"({"chain_id":"corvane-testnet","network_profile":"x","genesis_hash":"","stratum_profile":"y")";
    auto add = [&](const char* key, const std::string& value) {
      if (!value.empty()) out += std::string(",\"") + key + "\":" + value;
    };
    add("height", height);
    add("version", version);
    add("prev_hash", prev_hash);
    add("difficulty_target", difficulty_target);
    add("vporam_tier", vporam_tier);
    add("timestamp", timestamp);
    add("vporam_params_id", vporam_params_id);
    add("vporam_epoch", vporam_epoch);
    add("vporam_epoch_seed", vporam_epoch_seed);
    add("vporam_dataset_root", vporam_dataset_root);
    add("fee_total", fee_total);
    add("transactions", transactions);
    out += R"(,"merkle_branches":[],"block_subsidy":1,"miner_subsidy":1,"dev_fund_amount":0,)"
           R"("dev_fund_script":"","total_fees":0,"miner_total":1})";
    return out;
  }
};

}  // namespace pool_test
