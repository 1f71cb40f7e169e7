#pragma once
// The routes of the node's HTTP API over the node's shared state: chain
// queries, status and peers, transaction submission (the mining routes are
// in mining.hpp); and the router that puts them all behind the frame's guards.
//
// Handlers take the locks they need one at a time, in the order of
// chain/handles.hpp, releasing each before the next: the store's read lock
// for the chain routes (held from the first to the last read of one
// request, so an answer reflects one state of the chain), the mempool mutex
// for the mempool routes. The one nesting is transaction admission, where
// the mempool's UTXO lookups take the UTXO-set and store read locks briefly
// inside the mempool mutex, as block application never waits for the
// mempool while holding either. A store failure answers 500 with the store
// error's diagnostic text.
//
// Where they run: the routes that read a few indexed entries (tip, block by
// height or hash, transaction, output, the chain part of status) run on the
// connection's I/O thread when the store's read lock is free at once, and
// move to the blocking pool only when a writer holds or waits for it; they
// copy out what they read and make their JSON only after the lock is
// released (read_then_render below); the
// P2P node is waited for asynchronously (status, peers, the announcement of
// a submitted block), for the main loop holds it up to 100 ms per pass;
// scans, admissions, validation and templates run on the blocking pool, and
// a template's dataset generation on the runtime's generation thread.

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "node/app/app_state.hpp"
#include "node/app/http_hook.hpp"
#include "node/app/runtime.hpp"
#include "node/http/middleware.hpp"
#include "node/http/pools.hpp"
#include "support/result.hpp"
#include "support_io/rw_lock.hpp"

namespace corvane::node::http {

// Largest encoded transaction POST /v1/tx decodes.
inline constexpr std::size_t TX_BODY_LIMIT = 100'000;
// Most headers one GET /v1/headers returns, and how many when not asked.
inline constexpr std::uint64_t HEADERS_MAX_COUNT = 2'000;
inline constexpr std::uint64_t HEADERS_DEFAULT_COUNT = 10;

using SharedAppState = std::shared_ptr<node::app::AppState>;

// 500 with the store error's diagnostic text.
Response store_failure(const storage::StoreError& e);
// A request body as the bytes a record decoder reads.
std::span<const std::uint8_t> body_bytes(const Request& req);

// What an indexed read copies out of the store for its answer, or the
// answer itself when that is a refusal or a store failure.
template <class T>
using StoreRead = support::Result<T, Response>;

// Runs `read` under the store's read lock and hands back what it returned,
// the lock already released: on the calling I/O thread when readers may
// enter at once (a few indexed reads cost less than the hand-over to a pool
// and back), on the blocking pool when a writer holds or waits for the
// lock, so that an I/O thread never waits on it.
template <class Value, class Read>
boost::asio::awaitable<std::invoke_result_t<Read&, const Value&>> read_locked(const support_io::Locked<Value>& store,
                                                                             boost::asio::thread_pool& pool,
                                                                             Read read) {
  if (auto guard = store.try_read()) co_return read(**guard);
  co_return co_await node::app::run_blocking(pool, [&] { return read(*store.read()); });
}

// An indexed route: `read` (returning a StoreRead) under the store's read
// lock, then `render` on what it copied out. The lock prefers writers, so a
// reader that kept it while encoding a block would hold up block application
// and every reader queued behind it for the length of that encoding.
template <class Value, class Read, class Render>
boost::asio::awaitable<Response> read_then_render(const support_io::Locked<Value>& store,
                                                  boost::asio::thread_pool& pool, Read read, Render render) {
  auto got = co_await read_locked(store, pool, std::move(read));
  if (!got) co_return std::move(got).error();
  co_return render(*got);
}

boost::asio::awaitable<Response> get_status(SharedAppState state, RoutePools pools);
boost::asio::awaitable<Response> get_peers(SharedAppState state);
Response get_headers(const node::app::AppState& state, Request& req);
Response post_tx(const node::app::AppState& state, Request& req);
Response get_address_balance(const node::app::AppState& state, Request& req);
Response get_mempool(const node::app::AppState& state, Request& req);

// The route table over `state`, behind the guards.
GuardedRouter build_router(SharedAppState state, RoutePools pools);

// The node program's HTTP hook: serves build_router(state) on the listener
// with handlers on the runtime's blocking pool.
node::app::BuildRouter http_api();

}  // namespace corvane::node::http
