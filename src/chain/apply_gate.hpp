#pragma once
// The door every block application passes on its way in, and how shutdown
// shuts it: once closed no new application begins, while those already
// inside run to their end, a whole reorganisation included, and the closer
// waits until it is idle. A process that ends after that wait never cuts a
// chain write between its commits. Callers ask closed() before validating a
// block, so that no validation (a dataset generation, seconds) begins
// after the close either; a close during a validation is found when the
// caller comes to enter.
//
// One per process, shared by the HTTP submission route and the adapter the
// P2P layer applies through. Thread-safe: its own mutex, held only for the
// count, never across an application.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::chain {

class ApplyGate {
 public:
  // Held for the whole of one application, from before its first lock.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();

   private:
    friend class ApplyGate;
    explicit Pass(ApplyGate* gate) : gate_(gate) {}
    ApplyGate* gate_;
  };

  // A pass while the gate is open; none once it is closed.
  std::optional<Pass> enter();
  // No application begins from now on. Idempotent.
  void close();
  bool closed() const;
  // Whether no application is inside; once closed, idle stays idle.
  bool idle() const;

 private:
  void leave();

  mutable std::mutex mu_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

using SharedApplyGate = std::shared_ptr<ApplyGate>;

}  // namespace corvane::chain
