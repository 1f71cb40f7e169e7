#pragma once
// The shared chain state (store, UTXO set, mempool, block-application
// mutex) and its locks: one set per process, made by the node program and
// handed to the chain core's functions, the P2P layer and the HTTP API.
//
// Lock order, never reversed: the block-application mutex; then the store
// lock or the UTXO-set lock, one at a time and never both; then the mempool
// mutex (while it is held, lookups may take the UTXO and store read locks).
// Functions that work under a lock their caller holds take the plain value
// (`const ChainStore&`, `UtxoSet&`); functions that lock by themselves take
// the locked wrapper (`LockedStore&`) or a shared handle.

#include <memory>
#include <mutex>

#include "mempool/mempool.hpp"
#include "state/utxo_set.hpp"
#include "storage/chain_store.hpp"
#include "support_io/rw_lock.hpp"

namespace corvane::chain {

using LockedStore = support_io::Locked<storage::ChainStore>;
using LockedUtxoSet = support_io::Locked<state::UtxoSet>;
using GuardedMempool = support_io::Guarded<mempool::Mempool>;

using SharedStore = std::shared_ptr<LockedStore>;
using SharedUtxoSet = std::shared_ptr<LockedUtxoSet>;
using SharedMempool = std::shared_ptr<GuardedMempool>;
// Serialises block application, fork choice and reorganisation; guards no data.
using SharedApplyMutex = std::shared_ptr<std::mutex>;

}  // namespace corvane::chain
