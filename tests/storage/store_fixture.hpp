#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "raw_db.hpp"
#include "storage/chain_store.hpp"
#include "support/debug.hpp"
#include "testkit/synthetic_chain.hpp"
#include "testkit/temp_dir.hpp"

namespace corvane::storage_test {

using storage::ChainStore;

// A chain database in a fresh directory that can be closed (for raw edits)
// and opened again.
class StoreTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"corvane-store"};
  std::filesystem::path path = dir / "chain.db";
  std::optional<ChainStore> store;

  void SetUp() override { reopen(); }

  void reopen() {
    store.reset();
    auto r = ChainStore::open(path);
    ASSERT_TRUE(r.ok()) << support::debug_string(r.error());
    store.emplace(std::move(r).value());
  }
  void close() { store.reset(); }
  // Raw changes, made with the store closed.
  void edit(const std::vector<RawEdit>& edits) {
    close();
    raw_edit(path, edits);
    reopen();
  }

  void apply(const core_types::Block& b) {
    auto r = store->apply_block(b, testkit::synthetic_work(b.header.height));
    ASSERT_TRUE(r.ok()) << support::debug_string(r.error());
  }

  // The value of a successful result, by value; a failure is thrown, which
  // fails the test with the error's rendering.
  template <class R>
  static auto val(R&& r) {
    if (!r.ok()) throw std::runtime_error("unexpected " + support::debug_string(r.error()));
    return std::move(r).value();
  }

  template <class R>
  static std::string error_of(const R& r) {
    return r.ok() ? "ok" : support::debug_string(r.error());
  }
};

}  // namespace corvane::storage_test
