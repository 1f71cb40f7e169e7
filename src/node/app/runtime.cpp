#include "node/app/runtime.hpp"

#include <csignal>
#include <future>
#include <memory>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

namespace corvane::node::app {

namespace asio = boost::asio;

namespace {

unsigned thread_count(unsigned wanted) {
  if (wanted != 0) return wanted;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 2 : hw;
}

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_(static_cast<int>(thread_count(io_threads))),
      blocking_(thread_count(blocking_threads)),
      io_threads_(thread_count(io_threads)) {}

Runtime::~Runtime() {
  // Never reached with threads still running: the program ends without
  // unwinding when stop() says so.
  stop();
  if (interrupt_) {
    interrupt_.reset();  // restores the default action ...
    std::signal(SIGINT, SIG_IGN);  // ... which must not end a process that is already stopping
  }
}

asio::signal_set* Runtime::interrupt_signal() {
  if (!interrupt_tried_) {
    interrupt_tried_ = true;
    interrupt_.emplace(io_);
    boost::system::error_code ec;
    interrupt_->add(SIGINT, ec);
    if (ec) interrupt_.reset();
  }
  return interrupt_ ? &*interrupt_ : nullptr;
}

void Runtime::start() {
  if (!threads_.empty() || stopped_) return;
  work_.emplace(io_.get_executor());
  threads_.reserve(io_threads_);
  for (unsigned i = 0; i < io_threads_; ++i) threads_.emplace_back([this] { io_.run(); });
}

bool Runtime::stop(std::chrono::milliseconds grace) {
  if (stopped_) return joined_;
  stopped_ = true;
  work_.reset();
  io_.stop();
  blocking_.stop();
  generation_.stop();
  // Joined on a thread of its own, so that the wait has a deadline.
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread joiner([this, joined] {
    for (auto& t : threads_) t.join();
    blocking_.join();
    generation_.join();
    joined->set_value();
  });
  joined_ = done.wait_for(grace) == std::future_status::ready;
  if (joined_) {
    joiner.join();
    threads_.clear();
  } else {
    joiner.detach();
  }
  return joined_;
}

asio::awaitable<void> ShutdownFlag::Receiver::changed() {
  boost::system::error_code ec;
  co_await channel_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

void ShutdownFlag::set(bool value) {
  std::lock_guard lock(mu_);
  value_.store(value);
  std::erase_if(receivers_, [](const std::weak_ptr<Channel>& w) { return w.expired(); });
  for (const auto& w : receivers_) {
    // A full channel already holds an unseen change.
    if (auto ch = w.lock()) (void)ch->try_send(boost::system::error_code{});
  }
}

ShutdownFlag::Receiver ShutdownFlag::subscribe(asio::io_context& io) {
  auto channel = std::make_shared<Channel>(io.get_executor(), 1);
  std::lock_guard lock(mu_);
  receivers_.push_back(channel);
  return Receiver(shared_from_this(), std::move(channel));
}

TaskHandle TaskHandle::spawn(asio::io_context& io, asio::awaitable<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<State>(asio::make_strand(io));
  auto state = h.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   // An aborted task ends with operation_aborted; nothing to report.
                   state->finished.store(true);
                 }));
  return h;
}

void TaskHandle::abort() {
  if (!state_) return;
  // The signal belongs to the task's strand: emit it there.
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace corvane::node::app
