#pragma once
// A scripted stand-in for the node's HTTP API on a loopback port, for tests
// of the programs that talk to a node. Each route (method and exact target)
// answers from a script of replies, in turn, the last one repeating; every
// request is recorded. A reply can also misbehave: stall without answering,
// close in the middle of its body, answer late, or stream a body that never
// ends. Unknown routes answer 404 with a JSON error.
//
// Runs on the test's io_context; not thread-safe: drive it and read its
// records from the thread running that context.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testkit {

struct FakeReply {
  enum class Mode : std::uint8_t {
    Answer,        // status and body, then close
    Stall,         // read the request, never answer
    CloseMidBody,  // announce the body, send half of it, close
    Endless,       // announce a huge body and stream it until the client leaves
  };
  Mode mode = Mode::Answer;
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering

  static FakeReply json(unsigned status, std::string body) { return {Mode::Answer, status, std::move(body), {}}; }
  static FakeReply stall() { return {Mode::Stall, 0, {}, {}}; }
  static FakeReply close_mid_body(std::string body) { return {Mode::CloseMidBody, 200, std::move(body), {}}; }
  static FakeReply endless() { return {Mode::Endless, 200, {}, {}}; }
  FakeReply after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
};

class FakeNode {
 public:
  explicit FakeNode(boost::asio::io_context& io);

  // "http://127.0.0.1:{port}".
  std::string url() const;
  std::uint16_t port() const { return port_; }

  void route(std::string method, std::string target, std::vector<FakeReply> script);
  void route(std::string method, std::string target, FakeReply reply) {
    route(std::move(method), std::move(target), std::vector<FakeReply>{std::move(reply)});
  }

  // Stops listening: new connections are refused until listen() again.
  void refuse();
  void listen();

  const std::vector<RecordedRequest>& requests() const { return requests_; }
  std::size_t count(const std::string& target) const;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  FakeReply next_reply(const std::string& method, const std::string& target);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<FakeReply>, std::size_t>> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testkit
