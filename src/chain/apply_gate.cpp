/*
 * Keeps a count of live passes and the closed flag under one mutex; enter refuses once closed, and
 * each pass's destructor takes itself off the count.
 */
#include "chain/apply_gate.hpp"

namespace corvane::chain {

// A moved-from pass holds null, so each entry leaves exactly once.
ApplyGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave();
}

std::optional<ApplyGate::Pass> ApplyGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++inside_;
  return Pass(this);
}

void ApplyGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool ApplyGate::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ApplyGate::idle() const {
  std::lock_guard lock(mu_);
  return inside_ == 0;
}

void ApplyGate::leave() {
  std::lock_guard lock(mu_);
  --inside_;
}

}  // namespace corvane::chain
