#pragma once
// A swarm with a request-response behaviour, pumped by one task the way the
// node's event pump drives them: swarm events pass through observe(), and
// the behaviour's own events are polled between swarm waits. Shared by the request-response tests and
// the interop tests.

#include "libp2p/request_response.hpp"
#include "pumped_swarm.hpp"

namespace corvane::libp2p::testing {

class PumpedRequestResponse {
 public:
  // Called on the owner executor for every inbound request, which is then
  // not kept as an event.
  using Responder = std::function<void(request_response_event::InboundRequest&)>;

  PumpedRequestResponse(Runtime& rt, SwarmConfig swarm_config, RequestResponseConfig config, Responder responder = {})
      : rt_(rt), responder_(std::move(responder)) {
    swarm_config.protocols.push_back(config.protocol);
    swarm_ = std::make_unique<Swarm>(rt.io.get_executor(), std::move(swarm_config));
    rr_ = std::make_unique<RequestResponse>(rt.io.get_executor(), *swarm_, std::move(config));
    asio::co_spawn(rt.io, pump(), asio::detached);
  }
  ~PumpedRequestResponse() {
    rt_.call([this] { return stop_ = true; });
    while (!rt_.call([this] { return done_; })) std::this_thread::sleep_for(10ms);
    rt_.call([this] {
      events_.clear();
      rr_.reset();
      swarm_.reset();
      return 0;
    });
    std::this_thread::sleep_for(300ms);
  }

  template <class F>
  auto call(F f) {
    return rt_.call([&] { return f(*swarm_, *rr_); });
  }
  const PeerId& peer_id() const { return swarm_->local_peer_id(); }
  Multiaddr listen() {
    return call([](Swarm& s, RequestResponse&) {
      return s.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).value().at(0);
    });
  }

  // The next request-response event of type T within `limit` (earlier ones
  // of other types are passed over); ResponseChannels in it must be used and
  // dropped on the owner executor (call()).
  template <class T>
  std::optional<T> wait(std::chrono::milliseconds limit = 5s) {
    return wait_in<T>(events_, limit);
  }
  template <class T>
  std::optional<T> wait_swarm(std::chrono::milliseconds limit = 5s) {
    return wait_in<T>(swarm_events_, limit);
  }

 private:
  template <class T, class Queue>
  std::optional<T> wait_in(Queue& queue, std::chrono::milliseconds limit) {
    const auto until = SwarmClock::now() + limit;
    while (SwarmClock::now() < until) {
      auto got = rt_.call([&]() -> std::optional<T> {
        while (!queue.empty()) {
          auto ev = std::move(queue.front());
          queue.pop_front();
          if (auto* t = std::get_if<T>(&ev)) return std::move(*t);
        }
        return std::nullopt;
      });
      if (got) return got;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  asio::awaitable<void> pump() {
    while (!stop_) {
      const auto deadline = SwarmClock::now() + 100ms;
      if (auto ev = rr_->poll()) {
        auto* in = std::get_if<request_response_event::InboundRequest>(&*ev);
        if (in && responder_)
          responder_(*in);
        else
          events_.push_back(std::move(*ev));
        continue;
      }
      auto got = co_await swarm_->next(deadline);
      if (stop_) break;
      if (got)
        if (auto left = rr_->observe(std::move(*got))) swarm_events_.push_back(std::move(*left));
    }
    done_ = true;
  }

  Runtime& rt_;
  Responder responder_;
  std::unique_ptr<Swarm> swarm_;
  std::unique_ptr<RequestResponse> rr_;
  std::deque<RequestResponseEvent> events_;
  std::deque<SwarmEvent> swarm_events_;
  bool stop_ = false;
  bool done_ = false;
};

}  // namespace corvane::libp2p::testing
