#include "vporam/dataset.hpp"

#include <array>
#include <cstring>

#include "support/checked.hpp"
#include "vporam/domain.hpp"
#include "vporam/lanes_dispatch.hpp"
#include "vporam/le.hpp"

namespace corvane::vporam {

using support::err;

namespace {

// Runs the generation over a zero-filled buffer of n ≥ 2 items. Items 0 and
// 1 come from the seed alone; every later step of a pass reads the item just
// written and two earlier ones chosen by it, so the passes are one serial
// chain, which the kernel shortens by hashing independent parts side by side.
// The kernel also keeps a chaining value per item (32 bytes) when `spare`
// leaves room for it; without it the items are the same, only slower.
void fill_items(const Hash& seed, std::uint32_t passes, std::uint8_t* data, std::uint64_t n,
                Kernel kernel, std::uint64_t spare) {
  auto item = [data](std::uint64_t i) { return data + i * ITEM_SIZE; };
  auto item_out = [&](std::uint64_t i) { return std::span<std::uint8_t>(item(i), ITEM_SIZE); };

  std::array<std::uint8_t, 40> head;  // seed ‖ u64le(i)
  std::memcpy(head.data(), seed.data(), 32);
  put_le(head.data() + 32, std::uint64_t{0});
  domain_hasher(Domain::EpochSeed).update(head).finalize_xof(item_out(0));
  put_le(head.data() + 32, std::uint64_t{1});
  domain_hasher(Domain::EpochSeed).update(head).update(item(0), ITEM_SIZE).finalize_xof(item_out(1));
  if (passes == 0 || n == 2) return;

  const std::uint64_t cv_bytes = support::saturating_mul<std::uint64_t>(n, 32);
  std::optional<LargeBuffer> cvs;
  if (spare >= cv_bytes) cvs = LargeBuffer::allocate(cv_bytes);
  const lanes::GenerationKeys keys{lanes::key_words(Domain::DatasetLeaf), lanes::key_words(Domain::Mix)};
  lanes::entry_of(kernel).fill_passes(seed, passes, data, n, cvs ? cvs->data() : nullptr, keys);
}

std::uint64_t items_bytes(std::uint64_t n) { return support::saturating_mul<std::uint64_t>(n, ITEM_SIZE); }

}  // namespace

support::Result<DatasetItems, DatasetError> generate_dataset(const Hash& seed,
                                                             const VporamParams& params,
                                                             MemoryLimit limit) {
  return generate_dataset(seed, params, limit, best_kernel());
}

support::Result<DatasetItems, DatasetError> generate_dataset(const Hash& seed,
                                                             const VporamParams& params,
                                                             MemoryLimit limit, Kernel kernel) {
  const std::uint64_t n = dataset_item_count(params);
  if (n < 2) return err(DatasetError::too_few_items());
  const std::uint64_t bytes = items_bytes(n);
  auto buf = reserve(bytes, limit);
  if (!buf) return err(DatasetError::out_of_memory(buf.error()));
  fill_items(seed, params.pass_count, buf->data(), n, kernel, limit ? *limit - bytes : support::U64_MAX);
  return DatasetItems(std::move(buf).value());
}

support::Result<Hash, DatasetError> compute_dataset_root(const Hash& seed,
                                                         const VporamParams& params,
                                                         MemoryLimit limit) {
  auto items = generate_dataset(seed, params, limit);
  if (!items) return err(items.error());
  // At least two items: the root cannot fail.
  return build_merkle_root(items->view()).value();
}

support::Result<Dataset, DatasetError> build_dataset(const Hash& seed, const VporamParams& params,
                                                     MemoryLimit limit) {
  const std::uint64_t n = dataset_item_count(params);
  if (n < 2) return err(DatasetError::too_few_items());
  const std::uint64_t item_bytes = items_bytes(n);
  auto fits = check_memory(support::saturating_add(item_bytes, full_tree_bytes(n)), limit);
  if (!fits) return err(DatasetError::out_of_memory(fits.error()));

  auto items = generate_dataset(seed, params, limit);
  if (!items) return err(items.error());
  const MemoryLimit rest = limit ? MemoryLimit(*limit - item_bytes) : std::nullopt;
  auto tree = build_full_tree(items->view(), rest);
  if (!tree) return err(DatasetError::out_of_memory(tree.error()));
  Dataset d;
  d.items_ = std::move(items).value();
  d.tree_ = std::move(tree).value();
  return d;
}

support::Result<Dataset, MemoryError> Dataset::from_items(std::span<const std::uint8_t> bytes,
                                                          MemoryLimit limit) {
  const ItemsView view(bytes);
  const std::uint64_t item_bytes = view.count() * ITEM_SIZE;
  CORVANE_TRY(check_memory(support::saturating_add(item_bytes, full_tree_bytes(view.count())), limit));
  auto buf = reserve(item_bytes, std::nullopt);
  if (!buf) return err(buf.error());
  if (item_bytes) std::memcpy(buf->data(), bytes.data(), item_bytes);
  Dataset d;
  d.items_ = DatasetItems(std::move(buf).value());
  auto tree = build_full_tree(d.items(), std::nullopt);
  if (!tree) return err(tree.error());
  d.tree_ = std::move(tree).value();
  return d;
}

}  // namespace corvane::vporam
