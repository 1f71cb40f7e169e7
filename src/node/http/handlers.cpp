/*
 * Implements the node's HTTP API routes and wires them into a guarded router that serves TCP
 * listeners. Indexed routes split into a read that runs under the store's read lock, through
 * read_then_render with the blocking pool, and a render that builds JSON after the lock is
 * released. Other routes run synchronously against AppState. The status route takes the store lock
 * and the P2P mutex one after the other, never together. http_api returns a factory that builds
 * the router from the state and runtime and serves every acceptor with that one shared router.
 */
#include "node/http/handlers.hpp"

#include <limits>
#include <optional>
#include <span>
#include <string>

#include "consensus/params.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "chain/adapters.hpp"
#include "node/app/p2p_handle.hpp"
#include "node/app/runtime.hpp"
#include "node/http/error.hpp"
#include "node/http/mining.hpp"
#include "node/http/server.hpp"
#include "node/http/types.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "support_io/clock.hpp"

namespace corvane::node::http {

namespace asio = boost::asio;
using core_types::Block;
using core_types::Hash;
using core_types::TransactionOutput;
using node::app::AppState;

// Any store error becomes a 500 whose message is the error's debug text.
Response store_failure(const storage::StoreError& e) { return error_response(internal(support::debug_string(e))); }

// Views the body's characters as bytes without copying; the span is valid only while req.body is
// unchanged.
std::span<const std::uint8_t> body_bytes(const Request& req) {
  return {reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()};
}

namespace {

// Every successful JSON answer goes out as status 200.
Response answer(const Json& j) { return json_response(dump(j)); }

// A hash given in a path: even-length hex in either case, then exactly 32 bytes.
support::Result<Hash, HttpError> parse_hash_param(std::string_view text, std::string_view bad_hex,
                                                   std::string_view bad_length) {
  // A decode failure gives the bad_hex message and a wrong size gives bad_length; for example, 62
  // hex digits decode to 31 bytes and are answered with bad_length.
  const auto bytes = support::from_hex(text);
  if (!bytes) return support::err(bad_request(std::string(bad_hex)));
  if (bytes->size() != Hash::size()) return support::err(bad_request(std::string(bad_length)));
  Hash h;
  std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
  return h;
}

// A running node counts as catching up while a peer reports a tip more than
// this many blocks above ours.
constexpr std::uint64_t SYNC_MARGIN_BLOCKS = 10;

Json peer_counts(std::uint64_t outbound, std::uint64_t inbound) {
  Json j;
  j["outbound"] = outbound;
  j["inbound"] = inbound;
  return j;
}

}  // namespace

namespace {

// The defaults are what a node without a P2P handle reports: no peers, not running, not behind.
struct PeerView {
  std::uint64_t outbound = 0;
  std::uint64_t inbound = 0;
  bool running = false;
  bool behind = false;
  std::vector<p2p::PeerRecord> records;
};

// The P2P node's counts (and, when asked, its peer records), waiting for
// the main loop to let go of it without holding a thread meanwhile.
asio::awaitable<PeerView> view_peers(const AppState& state, std::uint64_t height, bool with_records) {
  PeerView v;
  // With no P2P handle, nothing is locked and the default view is returned.
  if (!state.p2p) co_return v;
  // async_lock suspends this coroutine until the main loop releases the P2P node, so no thread
  // blocks while waiting.
  auto guard = co_await state.p2p->mutex.async_lock();
  // The handle can exist with no node in it; the counts then stay at their defaults.
  if (const auto* p2p = state.p2p->node.get()) {
    v.outbound = p2p->outbound_peers.size();
    v.inbound = p2p->inbound_peers.size();
    v.running = p2p->is_running();
    v.behind = p2p->is_behind_network(height, SYNC_MARGIN_BLOCKS);
    if (with_records) v.records = p2p->known_peers();
  }
  co_return v;
}

// Values copied out under the store lock so that rendering can happen after the lock is released.
struct ChainView {
  std::uint64_t height = 0;
  std::optional<core_types::BlockHeader> best;
  support::u128 work = 0;
};

}  // namespace

// The chain read runs under the store lock through the blocking pool. An empty chain reports
// height 0 and zero work, and best_hash falls back to Hash::zero() when no block is stored at that
// height.
asio::awaitable<Response> get_status(SharedAppState state, RoutePools pools) {
  auto chain = co_await read_locked(*state->store, *pools.blocking,
                                    [](const storage::ChainStore& store) -> StoreRead<ChainView> {
                                      ChainView v;
                                      const auto tip = store.tip();
                                      if (!tip) return support::err(store_failure(tip.error()));
                                      v.height = tip->value_or(0);
                                      auto block = store.get_block(v.height);
                                      if (!block) return support::err(store_failure(block.error()));
                                      if (*block) v.best = std::move((*block)->header);
                                      const auto tip_work = store.tip_work();
                                      if (!tip_work) return support::err(store_failure(tip_work.error()));
                                      v.work = tip_work->value_or(0);
                                      return v;
                                    });
  // The read's error is already a complete Response and is returned as it is.
  if (!chain) co_return std::move(chain).error();
  // The store lock is released before the P2P node is taken: never both.
  // Without a P2P node there is nobody to catch up with and no peer to count;
  // a node that has not reached its running state counts as catching up.
  bool syncing = false;
  std::uint64_t outbound = 0;
  std::uint64_t inbound = 0;
  if (state->p2p) {
    const auto peers = co_await view_peers(*state, chain->height, false);
    outbound = peers.outbound;
    inbound = peers.inbound;
    syncing = !peers.running || peers.behind;
  }
  Json j;
  j["height"] = chain->height;
  j["best_hash"] = (chain->best ? crypto::block_hash(*chain->best) : Hash::zero()).to_hex();
  // Cumulative work is 128 bits wide, wider than a JSON number here, so it is sent as decimal
  // text.
  j["cumulative_work"] = u128_decimal(chain->work);
  j["syncing"] = syncing;
  j["version"] = std::string(node::app::NODE_VERSION);
  j["peers"] = peer_counts(outbound, inbound);
  j["chain_id"] = state->config.chain_id;
  j["profile"] = std::string(consensus::chain_profile_label(state->config.chain_id));
  co_return answer(j);
}

asio::awaitable<Response> get_peers(SharedAppState state) {
  // Height 0 is passed because this route uses only the counts and records; the behind flag is not
  // read.
  const auto peers = co_await view_peers(*state, 0, true);
  Json j = peer_counts(peers.outbound, peers.inbound);
  Json list = Json::array();
  for (const auto& r : peers.records) {
    // Bytes that do not parse are listed as empty texts.
    const auto id = r.peer_id();
    const auto addr = r.addr();
    Json dto;
    dto["peer_id"] = id ? id->to_base58() : std::string();
    dto["addr"] = addr ? addr->to_string() : std::string();
    dto["score"] = r.score;
    list.push_back(std::move(dto));
  }
  j["peers"] = std::move(list);
  co_return answer(j);
}

namespace {

// The indexed routes, each a read under the store's lock that copies out
// what its answer is made of, and a render that runs after the lock is gone.

StoreRead<core_types::BlockHeader> read_tip(const storage::ChainStore& store, const Request&) {
  // An empty chain is answered with a 404 "no blocks"; a tip height with no stored block is also a
  // 404.
  const auto tip = store.tip();
  if (!tip) return support::err(store_failure(tip.error()));
  if (!*tip) return support::err(error_response(not_found("no blocks")));
  auto block = store.get_block(**tip);
  if (!block) return support::err(store_failure(block.error()));
  if (!*block) return support::err(error_response(not_found("block not found")));
  return std::move((*block)->header);
}

Response render_header(const core_types::BlockHeader& header, const Request&) {
  return answer(header_to_dto(header));
}

StoreRead<Block> read_block_by_height(const storage::ChainStore& store, const Request& req) {
  // The first path segment must be a decimal u64; any other text is answered with the frame's
  // invalid-URL response.
  const auto height = parse_decimal_u64(req.params.at(0));
  if (!height) return support::err(invalid_url_single(req.params.at(0), "u64"));
  auto block = store.get_block(*height);
  if (!block) return support::err(store_failure(block.error()));
  if (!*block) return support::err(error_response(not_found("block not found")));
  return std::move(**block);
}

StoreRead<Block> read_block_by_hash(const storage::ChainStore& store, const Request& req) {
  const auto hash = parse_hash_param(req.params.at(0), "invalid hex", "hash must be 32 bytes");
  if (!hash) return support::err(error_response(hash.error()));
  // Through the block index; the block read there must carry the hash asked
  // for, so an entry that no longer names the canonical block at its height
  // is no answer. Side blocks are not in the index.
  const auto height = store.get_block_height_by_hash(*hash);
  if (!height) return support::err(store_failure(height.error()));
  if (*height) {
    auto read = store.get_block(**height);
    if (!read) return support::err(store_failure(read.error()));
    if (*read && crypto::block_hash((*read)->header) == *hash) return std::move(**read);
  }
  return support::err(error_response(not_found("block not found")));
}

Response render_block(const Block& block, const Request&) { return answer(block_to_dto(block)); }

struct TxLocation {
  std::uint64_t height = 0;
  core_types::BlockHeader header;
};

// The tx index gives a height, and the block there supplies the hash. Unlike read_block_by_hash,
// this read does not confirm that the block contains the txid. A missing block at an indexed
// height means the indexes disagree, so it is answered with a 500, not a 404.
StoreRead<TxLocation> read_tx(const storage::ChainStore& store, const Request& req) {
  const auto txid = parse_hash_param(req.params.at(0), "invalid hex txid", "txid must be 32 bytes");
  if (!txid) return support::err(error_response(txid.error()));
  const auto indexed = store.get_tx_height(*txid);
  if (!indexed) return support::err(store_failure(indexed.error()));
  if (!*indexed) return support::err(error_response(not_found("tx not confirmed")));
  const std::uint64_t height = **indexed;
  auto block = store.get_block(height);
  if (!block) return support::err(store_failure(block.error()));
  if (!*block) {
    return support::err(error_response(internal("block at height " + std::to_string(height) + " not in store")));
  }
  return TxLocation{height, std::move((*block)->header)};
}

Response render_tx_location(const TxLocation& at, const Request&) {
  Json j;
  j["block_height"] = at.height;
  j["block_hash"] = crypto::block_hash(at.header).to_hex();
  return answer(j);
}

struct OutputAt {
  std::uint32_t idx = 0;
  TransactionOutput output;
};

// The index is checked before the txid, so a request with both wrong reports the index. Values
// above u32, such as 4294967296, are rejected as invalid URL segment 1.
StoreRead<OutputAt> read_utxo(const storage::ChainStore& store, const Request& req) {
  const auto idx = parse_decimal_u64(req.params.at(1));
  if (!idx || *idx > std::numeric_limits<std::uint32_t>::max()) {
    return support::err(invalid_url_indexed(1, req.params.at(1), "u32"));
  }
  const auto txid = parse_hash_param(req.params.at(0), "invalid hex txid", "txid must be 32 bytes");
  if (!txid) return support::err(error_response(txid.error()));
  const auto output_idx = static_cast<std::uint32_t>(*idx);
  auto read = store.get_utxo(*txid, output_idx);
  if (!read) return support::err(store_failure(read.error()));
  if (!*read) return support::err(error_response(not_found("utxo not found")));
  return OutputAt{output_idx, std::move(**read)};
}

Response render_utxo(const OutputAt& at, const Request& req) {
  Json j;
  // The txid is echoed exactly as given in the path, so its letter case follows the request.
  j["txid"] = req.params.at(0);
  j["output_idx"] = at.idx;
  j["value_units"] = at.output.value;
  j["script_pubkey"] = support::to_hex(at.output.script_pubkey);
  return answer(j);
}

}  // namespace

// from defaults to 0, and count defaults to HEADERS_DEFAULT_COUNT, capped at HEADERS_MAX_COUNT, so
// count=1000000 yields at most the maximum. The range is read synchronously under the store's read
// lock.
Response get_headers(const AppState& state, Request& req) {
  const auto query = parse_query_u64(req.query, {"from", "count"});
  if (!query) return invalid_query(query.error());
  const std::uint64_t from = query.value()[0].value_or(0);
  const std::uint64_t count = std::min(query.value()[1].value_or(HEADERS_DEFAULT_COUNT), HEADERS_MAX_COUNT);
  const auto headers = state.store->read()->get_headers_range(from, count);
  Json j = Json::array();
  for (const auto& h : headers) j.push_back(header_to_dto(h));
  return answer(j);
}

// The size limit is enforced before decoding, so an oversized body is never parsed. The mempool
// lock is held while the transaction is checked against the UTXO adapter and added, and the answer
// carries its txid.
Response post_tx(const AppState& state, Request& req) {
  if (req.body.size() > TX_BODY_LIMIT) return error_response(http_error::PayloadTooLarge{});
  auto tx = serialization::decode<core_types::Transaction>(body_bytes(req));
  if (!tx) return error_response(bad_request("invalid transaction encoding"));
  const chain::UtxoSetAdapter utxos(state.utxo_set, state.store);
  const auto now = support_io::unix_now_secs();
  auto added = state.mempool->lock()->add_transaction(std::move(tx).value(), now, utxos);
  if (!added) return error_response(bad_request(support::debug_string(added.error())));
  Json j;
  j["txid"] = added->to_hex();
  return answer(j);
}

// The address must decode and belong to the chain's network: a mainnet address is refused on any
// other chain, and the reverse as well. Every canonical block is scanned for outputs whose
// script_pubkey equals the decoded key bytes. Each match is counted only if get_utxo still finds
// it, so spent outputs drop out.
Response get_address_balance(const AppState& state, Request& req) {
  const std::string& address = req.params.at(0);
  const auto decoded = crypto::decode_p(address);
  if (!decoded) return error_response(bad_request("invalid address"));
  const auto& [key, is_mainnet] = decoded.value();
  if (is_mainnet != (state.config.chain_id == consensus::CHAIN_MAINNET)) {
    return error_response(bad_request("address network does not match chain"));
  }
  std::uint64_t balance = 0;
  Json utxos = Json::array();
  {
    // No address index: every canonical block is read, under one read lock.
    const auto store = state.store->read();
    const auto tip = store->tip();
    if (!tip) return store_failure(tip.error());
    const std::uint64_t last = tip->value_or(0);
    // Runs from 0 up to and including the tip (tip 3 reads heights 0 to 3); on an empty chain,
    // last is 0 and only height 0 is read. Heights with no stored block are skipped.
    for (std::uint64_t height = 0;; ++height) {
      const auto block = store->get_block(height);
      if (!block) return store_failure(block.error());
      if (*block) {
        for (const auto& tx : (*block)->transactions) {
          const Hash txid = crypto::tx_id(tx);
          for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
            const auto& script = tx.outputs[i].script_pubkey;
            if (script.size() != key.size() || !std::equal(script.begin(), script.end(), key.begin())) continue;
            // Output indexes of a stored transaction fit in u32 (the encoding's index type).
            const auto idx = static_cast<std::uint32_t>(i);
            const auto utxo = store->get_utxo(txid, idx);
            if (!utxo) return store_failure(utxo.error());
            if (!*utxo) continue;
            const auto value = (*utxo)->value;
            // Checks whether adding value would pass the u64 maximum before adding it, so the
            // total never wraps.
            if (balance > std::numeric_limits<std::uint64_t>::max() - value) {
              return error_response(internal("balance overflow"));
            }
            balance += value;
            Json u;
            u["txid"] = txid.to_hex();
            u["output_idx"] = idx;
            u["value_units"] = value;
            utxos.push_back(std::move(u));
          }
        }
      }
      if (height == last) break;
    }
  }
  Json j;
  j["address"] = address;
  j["chain_id"] = state.config.chain_id;
  j["confirmed_balance"] = balance;
  j["utxo_count"] = static_cast<std::uint64_t>(utxos.size());
  j["utxos"] = std::move(utxos);
  return answer(j);
}

Response get_mempool(const AppState& state, Request&) {
  Json entries = Json::array();
  {
    const auto pool = state.mempool->lock();
    // Asking for a block of unlimited size lists every pooled transaction, in the order
    // select_for_block yields; only the ids are copied out under the lock.
    for (const auto& tx : pool->select_for_block(std::numeric_limits<std::size_t>::max())) {
      entries.push_back(crypto::tx_id(tx).to_hex());
    }
  }
  Json j;
  j["count"] = static_cast<std::uint64_t>(entries.size());
  j["entries"] = std::move(entries);
  return answer(j);
}

// bind adapts a synchronous handler by capturing the shared state. Both address paths share one
// handler.
GuardedRouter build_router(SharedAppState state, RoutePools pools) {
  const auto bind = [state](Response (*fn)(const AppState&, Request&)) {
    return [state, fn](Request& req) { return fn(*state, req); };
  };
  // An indexed read: inline when the store lets readers in at once.
  const auto indexed = [state, pools]<class T>(StoreRead<T> (*read)(const storage::ChainStore&, const Request&),
                                              Response (*render)(const T&, const Request&)) {
    return [state, pools, read, render](Request& req) -> asio::awaitable<Response> {
      return read_then_render(
          *state->store, *pools.blocking, [read, &req](const storage::ChainStore& store) { return read(store, req); },
          [render, &req](const T& value) { return render(value, req); });
    };
  };
  // One TemplateDatasets instance is shared by every mining-template request served by this
  // router.
  auto datasets = std::make_shared<TemplateDatasets>();
  Router r;
  r.add_async(Method::Get, "/v1/status", [state, pools](Request&) { return get_status(state, pools); });
  r.add_async(Method::Get, "/v1/blocks/tip", indexed(read_tip, render_header));
  r.add_async(Method::Get, "/v1/blocks/height/{height}", indexed(read_block_by_height, render_block));
  r.add_async(Method::Get, "/v1/blocks/{hash}", indexed(read_block_by_hash, render_block));
  r.add(Method::Get, "/v1/headers", bind(get_headers));
  r.add(Method::Post, "/v1/tx", bind(post_tx));
  r.add_async(Method::Get, "/v1/tx/{txid}", indexed(read_tx, render_tx_location));
  r.add(Method::Get, "/v1/address/{address}", bind(get_address_balance));
  r.add(Method::Get, "/v1/address/{address}/balance", bind(get_address_balance));
  r.add(Method::Get, "/v1/mempool", bind(get_mempool));
  r.add_async(Method::Get, "/v1/utxo/{txid}/{idx}", indexed(read_utxo, render_utxo));
  r.add_async(Method::Get, "/v1/peers", [state](Request&) { return get_peers(state); });
  r.add_async(Method::Get, "/v1/mining/template", [state, pools, datasets](Request& req) {
    return get_mining_template(state, req, pools, datasets);
  });
  r.add_async(Method::Post, "/v1/mining/submit_block",
              [state, pools](Request& req) { return post_mining_submit_block(state, req, pools); });
  // The frame's guards are applied around the whole router, before any handler runs.
  return with_http_guards(std::move(r));
}

namespace {

// Finishes with no message once serve_http returns.
asio::awaitable<std::optional<std::string>> serve_listener(asio::ip::tcp::acceptor listener,
                                                           std::shared_ptr<const GuardedRouter> router,
                                                           asio::any_io_executor blocking) {
  co_await serve_http(listener, std::move(router), std::move(blocking));
  co_return std::nullopt;
}

}  // namespace

node::app::BuildRouter http_api() {
  return [](SharedAppState state, node::app::Runtime& runtime) -> node::app::HttpServe {
    // The pools hold pointers into the runtime, so the runtime must outlive the router.
    const RoutePools pools{&runtime.blocking(), &runtime.generation()};
    auto router = std::make_shared<const GuardedRouter>(build_router(std::move(state), pools));
    asio::any_io_executor blocking = runtime.blocking().get_executor();
    // Each listener is served with the same router and the same blocking executor.
    return [router, blocking](asio::ip::tcp::acceptor listener) {
      return serve_listener(std::move(listener), router, blocking);
    };
  };
}

}  // namespace corvane::node::http
