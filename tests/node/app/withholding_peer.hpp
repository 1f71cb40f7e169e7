/*
 * The constructor fills a `Chain` from the given blocks and hands it to the P2P configuration as
 * both store view and tip provider. It then starts the node in a coroutine on a strand, runs `io_`
 * on `thread_`, and blocks until the coroutine reports through a promise whether the node started.
 * The coroutine clears the node's sync and request-response hooks and polls for events every 100
 * ms until `stopping_` is set, then sets `done_`. The destructor sets `stopping_`, waits briefly
 * for `done_`, stops the context, joins the thread and only then drops the node.
 */
#pragma once
// A serving peer that withholds blocks, in the test's own process: the
// node's own P2P layer over a chain held in memory, answering every header
// request truthfully from that chain and every block request with NotFound.
// Its own sync is switched off: it only serves. Its key is picked so that
// its peer id sorts below, or above, a given one.
//
// Runs on a thread of its own; construct, read and destroy it from the test
// thread only.

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "crypto/hash.hpp"
#include "libp2p/keys.hpp"
#include "p2p/start.hpp"
#include "profile/network_profile.hpp"
#include "testkit/program.hpp"

namespace corvane::node::app {

class WithholdingPeer {
 public:
  // `below`: its id sorts below `other` (else above).
  WithholdingPeer(std::span<const core_types::Block> blocks, std::string_view chain_id, const libp2p::PeerId& other,
                  bool below)
      : port_(testkit::free_loopback_port()), key_(pick_key(other, below)) {
    // `heights` maps each block hash to its height so that `resolve_locator` can answer in one
    // lookup per locator entry.
    auto chain = std::make_shared<Chain>();
    for (const auto& b : blocks) {
      chain->headers.push_back(b.header);
      chain->heights.emplace(crypto::block_hash(b.header), b.header.height);
    }
    p2p::P2pConfig config;
    config.profile = profile::NetworkProfile::for_chain(std::string(chain_id));
    config.listen_addr = libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port_)).value();
    config.store_view = chain;
    config.chain_tip = chain;
    auto strand = boost::asio::make_strand(io_);
    // `started` is captured by reference. `ready.get()` below keeps the constructor, and with it
    // `started`, alive until `set_value` has run.
    std::promise<bool> started;
    auto ready = started.get_future();
    boost::asio::co_spawn(
        strand,
        [this, strand, config, &started]() -> boost::asio::awaitable<void> {
          auto node = p2p::start_node(strand, key_, config);
          // This is reported before the early return, so the constructor never waits forever when
          // `start_node` fails.
          started.set_value(node.ok());
          if (!node) co_return;
          node_ = std::move(node).value();
          node_->sync_tick_fn = nullptr;
          node_->request_response_fn = nullptr;
          while (!stopping_) co_await node_->next_event(libp2p::SwarmClock::now() + std::chrono::milliseconds(100));
          done_ = true;
        },
        boost::asio::detached);
    // The coroutine was only queued on the strand; it first runs here, on this thread.
    thread_ = std::thread([this] { io_.run(); });
    // When this is false, the coroutine returned without setting `node_` or `done_`, and the
    // destructor skips its wait.
    ok_ = ready.get();
  }

  ~WithholdingPeer() {
    stopping_ = true;
    // At most 50 × 20 ms = 1 s of waiting. Each `next_event` call waits up to 100 ms, so the loop
    // normally sees `stopping_` well within that.
    for (int i = 0; i < 50 && ok_ && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    io_.stop();
    thread_.join();
    // The node is released only after the thread has joined, so no handler on the strand still
    // uses it.
    node_.reset();
  }

  bool ok() const { return ok_; }
  std::string peer_id() const { return libp2p::PeerId::from_public_key(key_.public_key()).to_base58(); }
  std::string full_addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(port_) + "/p2p/" + peer_id(); }

 private:
  struct Chain final : chain::StoreView, chain::ChainTipProvider {
    std::vector<core_types::BlockHeader> headers;
    std::map<core_types::Hash, core_types::Height> heights;

    std::optional<core_types::Block> get_block(const core_types::Hash&) const override { return std::nullopt; }
    std::vector<core_types::BlockHeader> get_headers_range(core_types::Height start, std::uint64_t count) const override {
      // Heights are positions in `headers`. The count is clipped to what exists: with 10 headers,
      // start 8 and count 5 give n = 2, which is headers 8 and 9.
      if (start >= headers.size()) return {};
      const auto n = std::min<std::uint64_t>(count, headers.size() - start);
      return {headers.begin() + static_cast<std::ptrdiff_t>(start),
              headers.begin() + static_cast<std::ptrdiff_t>(start + n)};
    }
    support::Result<void, std::string> apply_block(const core_types::Block&) const override {
      return support::err(std::string("serving only"));
    }
    // The height is the position of the last header, the same indexing that `get_headers_range`
    // uses.
    core_types::Height current_height() const override { return headers.size() - 1; }
    // The first locator hash found wins, so the locator's order decides the answer; nullopt when
    // none is known.
    std::optional<core_types::Height> resolve_locator(std::span<const core_types::Hash> locator) const override {
      for (const auto& h : locator) {
        if (const auto it = heights.find(h); it != heights.end()) return it->second;
      }
      return std::nullopt;
    }
    support::Result<consensus::SyncApplyOutcome, std::string> apply_block_sync(const core_types::Block&) const override {
      return support::err(std::string("serving only"));
    }
    bool stopping() const override { return false; }
    std::pair<core_types::Height, core_types::Hash> tip() const override {
      return {headers.size() - 1, crypto::block_hash(headers.back())};
    }
  };

  static libp2p::Ed25519Keypair pick_key(const libp2p::PeerId& other, bool below) {
    // Seeds are every byte set to 1, 2, 3 and so on. The first seed whose id falls on the wanted
    // side of `other` is kept, so the same `other` always yields the same key.
    for (std::uint8_t n = 1;; ++n) {
      std::array<std::uint8_t, libp2p::ED25519_SEED_LEN> seed{};
      seed.fill(n);
      auto key = libp2p::Ed25519Keypair::from_seed(seed);
      const auto id = libp2p::PeerId::from_public_key(key.public_key());
      if (p2p::PeerIdBytesLess{}(id, other) == below) return key;
    }
  }

  boost::asio::io_context io_;
  std::uint16_t port_;
  libp2p::Ed25519Keypair key_;
  std::unique_ptr<p2p::P2pNode> node_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  bool ok_ = false;
};

}  // namespace corvane::node::app
