#pragma once
// The node's shared state and its start-up.
//
// AppState is built once by AppState::create, then shared by reference
// counting between the run sequence and the HTTP API, and never replaced.
// The records behind the handles are the same ones the chain adapters and
// the block validator hold, so blocks from HTTP, gossip and synchronisation
// meet the same locks. Locking: `store` and `utxo_set` are writer-preferring
// reader/writer locks, `mempool` and `apply_lock` mutexes, taken in the order
// of chain/handles.hpp; `p2p` is the P2P node behind its asynchronous mutex.
// `config`, `verifier`, `dataset_cache` and `apply_gate` need no lock from
// callers. Every block application, from HTTP or from the P2P node, passes
// `apply_gate`, which shutdown closes.
//
// Start-up checks the chain id before anything touches the disk; on a
// failure everything opened so far is closed again, while directories and
// files already created stay.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "chain/apply_gate.hpp"
#include "chain/chain_apply.hpp"
#include "chain/dataset_cache.hpp"
#include "chain/genesis.hpp"
#include "chain/handles.hpp"
#include "consensus/validation.hpp"
#include "node/app/config.hpp"
#include "p2p/error.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"
#include "vporam/params.hpp"

namespace corvane::node::app {

// A system I/O error: the OS error number and its text.
struct IoError {
  int code = 0;
  std::string message;

  static IoError from(const std::error_code& ec) { return {ec.value(), ec.message()}; }
  // The same, its text led by what was being done and on what ("listening
  // on 127.0.0.1:9933 (--rpc-bind)"), so an operator knows what to change.
  static IoError from(const std::error_code& ec, std::string_view doing) {
    return {ec.value(), std::string(doing) + ": " + ec.message()};
  }
  bool operator==(const IoError&) const = default;
};
inline void debug_fmt(support::DebugOut& out, const IoError& e) {
  support::debug_struct(out, "IoError", "code", e.code, "message", e.message);
}

namespace node_error {
// The data directory (or another file of start-up or the HTTP listener)
// could not be created or bound.
CORVANE_TUPLE_VARIANT(Io, IoError)
// The chain database could not be opened or read: the store error's debug form.
CORVANE_TUPLE_VARIANT(Storage, std::string)
// Replaying the stored chain failed: the replay error's debug form.
CORVANE_TUPLE_VARIANT(Replay, std::string)
// The node key could not be read or made, or the P2P node did not start.
CORVANE_TUPLE_VARIANT(P2p, p2p::P2pError)
// An address that does not parse: the address, its option and the parse
// error's text.
CORVANE_TUPLE_VARIANT(Addr, std::string)
// A refused configuration: unknown chain id or parameter set, a failing
// guard, a refused data directory or bootstrap option.
CORVANE_TUPLE_VARIANT(Config, std::string)
// Block 0 of the database is missing or not this chain's genesis.
CORVANE_TUPLE_VARIANT(Genesis, chain::GenesisError)
}  // namespace node_error

// The error of start-up and of the run sequence.
using NodeError = std::variant<node_error::Io, node_error::Storage, node_error::Replay, node_error::P2p,
                               node_error::Addr, node_error::Config, node_error::Genesis>;

// "I/O error: {}", "storage error: {}", "replay failed: {}", "P2P error: {}",
// "invalid address: {}", "configuration error: {}", "genesis error: {}".
std::string display(const NodeError& e);

// The P2P node behind its asynchronous mutex (p2p_handle.hpp).
class P2pNodeHandle;
class Runtime;

struct AppState {
  NodeConfig config;
  chain::SharedStore store;
  chain::SharedUtxoSet utxo_set;
  chain::SharedMempool mempool;
  chain::SharedApplyMutex apply_lock;
  // Empty when the node runs without a P2P node.
  std::shared_ptr<P2pNodeHandle> p2p;
  // A VPoRAM proof verifier bound to the chain id.
  std::shared_ptr<const consensus::ProofVerifier> verifier;
  std::shared_ptr<chain::DatasetRootCache> dataset_cache;
  chain::SharedApplyGate apply_gate = std::make_shared<chain::ApplyGate>();

  // The chain part of start-up, in order: chain id, parameter set and its
  // guards, the laboratory warning, verifier and cache, data directory and
  // its marker, chain database, canonical genesis, replay into the UTXO set,
  // mempool and locks. Runs its file and database work on the calling
  // thread, before anything else of the node runs. Never starts P2P.
  static support::Result<AppState, NodeError> create(NodeConfig config);

  // The whole start-up: `create`, then, unless skip_p2p is set, the P2P
  // branch: bootstrap file, node key, listen address, adapters and
  // validator, P2P settings (logged), and the P2P node started on a strand
  // of the runtime's io_context.
  static boost::asio::awaitable<support::Result<AppState, NodeError>> start(NodeConfig config, Runtime& runtime);
};

// The parameter record a configuration selects (start-up has checked the id).
vporam::VporamParams selected_params(const NodeConfig& config);

// What fork choice and reorganisation judge side branches by, for the
// state's chain: its parameters, verifier and dataset-root cache.
chain::ReorgValidationCtx reorg_validation_ctx(const AppState& state);

}  // namespace corvane::node::app
