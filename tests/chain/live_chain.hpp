#pragma once
// A node's chain state for tests: a chain database in a fresh directory and
// a UTXO set, each behind its lock, filled through block connection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/chain_apply.hpp"
#include "chain/handles.hpp"
#include "raw_db.hpp"
#include "support/debug.hpp"
#include "testkit/synthetic_chain.hpp"
#include "testkit/temp_dir.hpp"

namespace corvane::node_test {

using core_types::Block;
using core_types::Hash;

template <class R>
std::string outcome(const R& r) {
  return r.ok() ? "ok" : support::debug_string(r.error());
}

struct LiveChain {
  testkit::TempDir dir{"corvane-node"};
  chain::SharedStore store;
  chain::SharedUtxoSet utxo = std::make_shared<chain::LockedUtxoSet>();

  LiveChain() {
    auto opened = storage::ChainStore::open(dir / "chain.db");
    if (!opened) ADD_FAILURE() << support::debug_string(opened.error());
    store = std::make_shared<chain::LockedStore>(std::move(opened).value());
  }

  // Connects a block on top of the tip, as canonical application would.
  void connect(const Block& block) {
    const auto r = chain::apply_block_inner(*store, *utxo, block, testkit::synthetic_work(block.header.height),
                                            false);
    ASSERT_EQ(outcome(r), "ok") << "height " << block.header.height;
  }
  template <class Blocks>
  void connect_all(const Blocks& blocks, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) connect(blocks[i]);
  }

  void put_side(const Block& block) {
    const auto r = store->write()->put_side_block(block);
    ASSERT_EQ(outcome(r), "ok");
  }

  std::optional<core_types::Height> tip() const { return store->read()->tip().value(); }

  // Raw changes to the database, made with it closed for the moment.
  void edit_raw(const std::vector<storage_test::RawEdit>& edits) {
    auto guard = store->write();
    { const storage::ChainStore closing = std::move(*guard); }
    storage_test::raw_edit(dir / "chain.db", edits);
    auto reopened = storage::ChainStore::open(dir / "chain.db");
    ASSERT_TRUE(reopened.ok()) << support::debug_string(reopened.error());
    *guard = std::move(reopened).value();
  }
  // The stored value of a key, as raw_edit takes it.
  std::string raw_value(const std::string& family, const std::string& key) const {
    return storage_test::dump(dir / "chain.db")[family][key];
  }
};

// The key of a height in the families keyed by height.
inline std::string height_key(core_types::Height h) {
  std::string key(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<char>(h >> (56 - 8 * i));
  return key;
}

}  // namespace corvane::node_test
