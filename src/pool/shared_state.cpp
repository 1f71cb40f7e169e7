/*
 * Implements the template watch counter, extranonce leasing and the construction of the shared
 * record. TemplateSeq keeps weak references to each subscriber's one-slot channel; `raise`
 * increments the counter and signals those channels. ExtranonceAllocator hands out leases whose
 * destructors return their value to the live set. SharedState moves each start-up value into its
 * field.
 */
#include "pool/shared_state.hpp"

#include <algorithm>

#include "stratum/messages.hpp"

namespace corvane::pool {

std::uint64_t TemplateSeq::current() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void TemplateSeq::raise() {
  std::vector<std::shared_ptr<Slot>> wake;
  {
    std::lock_guard lock(mutex_);
    // For example, 2^64-1 goes to 0.
    ++value_;  // unsigned: wraps
    wake.reserve(receivers_.size());
    // Expired slots are pruned in the same pass that collects live ones. `wake` holds strong
    // references, so the sends below run after the mutex is released.
    std::erase_if(receivers_, [&](const std::weak_ptr<Slot>& w) {
      auto s = w.lock();
      if (!s) return true;
      wake.push_back(std::move(s));
      return false;
    });
  }
  // A full slot already holds a wake-up: the receiver reads the counter, not
  // the number of wake-ups.
  for (const auto& slot : wake) (void)slot->try_send(boost::system::error_code{});
}

TemplateSeq::Receiver TemplateSeq::subscribe(const boost::asio::any_io_executor& executor) {
  // With capacity 1, a slot holds at most one pending wake-up. The returned Receiver owns the slot
  // while the list keeps only a weak reference, so dropping the Receiver ends the subscription.
  auto slot = std::make_shared<Slot>(executor, 1);
  std::lock_guard lock(mutex_);
  std::erase_if(receivers_, [](const std::weak_ptr<Slot>& w) { return w.expired(); });
  receivers_.push_back(slot);
  return Receiver(std::move(slot));
}

std::size_t TemplateSeq::receiver_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(receivers_.begin(), receivers_.end(), [](const auto& w) { return !w.expired(); }));
}

// The start is seeded from random_device.
ExtranonceAllocator::ExtranonceAllocator() : next_(std::random_device{}()) {}

ExtranonceAllocator::Lease::~Lease() {
  // A moved-from lease has a null owner and releases nothing, so each value is released once.
  if (owner_ != nullptr) owner_->release(value_);
}

std::optional<ExtranonceAllocator::Lease> ExtranonceAllocator::acquire() {
  std::lock_guard lock(mutex_);
  // The set's size exceeds the 32-bit maximum only when all 2^32 values are leased; without this
  // check the loop below would never find a free value.
  if (live_.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  while (live_.contains(next_)) ++next_;
  const std::uint32_t value = next_++;
  live_.insert(value);
  return Lease(this, value);
}

std::size_t ExtranonceAllocator::in_use() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void ExtranonceAllocator::release(std::uint32_t value) {
  std::lock_guard lock(mutex_);
  live_.erase(value);
}

SharedState::SharedState(SharedStateInit init)
    : payout_script(std::move(init.payout_script)),
      pool_name(std::move(init.pool_name)),
      chain_id(std::move(init.chain_id)),
      network_profile(stratum::expected_network_profile(chain_id)),
      stratum_profile(stratum::expected_stratum_profile(chain_id)),
      genesis_hash(std::move(init.genesis_hash)),
      ledger_path(std::move(init.ledger_path)),
      job_cache(std::move(init.job_cache)),
      validator(std::move(init.validator)),
      dataset_cache(std::move(init.dataset_cache)),
      node(std::move(init.node)),
      pplns(std::move(init.pplns)),
      current_height(init.startup_template ? init.startup_template->height : 0),
      current_template(init.startup_template ? prepare_template_work(std::move(*init.startup_template)) : nullptr),
      pool_key(std::move(init.pool_key)),
      ledger(std::move(init.ledger)),
      pending_blocks(std::move(init.pending_blocks)),
      fee_rate_bps(init.fee_rate_bps),
      blocking(std::move(init.blocking)) {}

}  // namespace corvane::pool
