#pragma once
// Shared pieces of the pool's journal and payout tests: a log capture, a
// small encoded block, payout transactions and the node replies the fake
// node serves for them.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core_types/records.hpp"
#include "crypto/hash.hpp"
#include "pool/ledger.hpp"
#include "serialization/encoding.hpp"
#include "support_io/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace pool_test {

using namespace corvane;

// Runs a coroutine without a result to its end on a test io_context.
inline void run_void(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  bool done = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await std::move(task); done = true; },
      boost::asio::detached);
  while (!done) io.run_one_for(std::chrono::milliseconds(10));
}

// Safe to feed from a server thread while the test reads it.
class LogCapture {
 public:
  LogCapture() {
    support_io::log::set_filter("debug");
    support_io::log::set_sink([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { support_io::log::reset_sink(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::size_t count(std::string_view needle) const {
    std::lock_guard g(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
  }
  std::string all() const {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline core_types::Hash filled(std::uint8_t b) {
  core_types::Hash h;
  h.bytes.fill(b);
  return h;
}

// A block at `height` whose coinbase pays `reward`; `tag` makes hashes differ.
inline core_types::Block sample_block(std::uint64_t height, std::uint8_t tag) {
  core_types::Block b;
  b.header.height = height;
  b.header.nonce = tag;
  core_types::Transaction coinbase;
  coinbase.version = 1;
  coinbase.lock_time = tag;
  coinbase.outputs.push_back({5'000'000'000, std::vector<std::uint8_t>(33, 0x02)});
  b.transactions.push_back(coinbase);
  return b;
}

// A credit for a block: 900 to "w.rig1", fee 100, total 1000.
inline pool::BlockCredit credit_for(const core_types::Block& b) {
  pool::BlockCredit c;
  c.block_hash = crypto::block_hash(b.header);
  c.height = b.header.height;
  c.coinbase_txid = crypto::tx_id(b.transactions.front());
  c.miner_payouts = {{"w.rig1", 900}};
  c.pool_fee = 100;
  c.total_pool_received = 1000;
  c.status = pool::credit_status::Immature{c.height};
  return c;
}

inline std::string submit_reply(std::string_view outcome, std::string_view reason = "") {
  std::string r = reason.empty() ? "null" : "\"" + std::string(reason) + "\"";
  return R"({"accepted":)" + std::string(outcome == "accepted_new" ? "true" : "false") + R"(,"outcome":")" +
         std::string(outcome) + R"(","reason":)" + r + "}";
}

inline std::string hash_at_height_reply(const core_types::Hash& h) {
  return R"({"header":{"hash":")" + h.to_hex() + R"("}})";
}

}  // namespace pool_test
