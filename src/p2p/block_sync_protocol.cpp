#include "p2p/block_sync_protocol.hpp"

namespace corvane::p2p {

namespace {
// The block-sync frame reader behind the behaviour's generic interface.
class BlockSyncReader final : public libp2p::MessageReader {
 public:
  explicit BlockSyncReader(FrameReader::Direction direction) : frame_(direction) {}
  std::span<std::uint8_t> next_buffer() override { return frame_.next_buffer(); }
  support::Result<void, std::string> advance(std::size_t n) override {
    auto step = frame_.advance(n);
    if (!step) return support::err(std::move(step.error().text));
    return {};
  }
  bool complete() const override { return frame_.complete(); }
  std::string end_of_stream() const override { return frame_.end_of_stream().text; }
  Bytes take() override { return frame_.take_body(); }

 private:
  FrameReader frame_;
};
}  // namespace

libp2p::RequestResponseConfig block_sync_config(std::string protocol) {
  libp2p::RequestResponseConfig c;
  c.protocol = std::move(protocol);
  c.request_reader = [] { return std::make_unique<BlockSyncReader>(FrameReader::Direction::Request); };
  c.response_reader = [] { return std::make_unique<BlockSyncReader>(FrameReader::Direction::Response); };
  c.max_queued_requests = MAX_QUEUED_BLOCK_SYNC_REQUESTS;
  // Every request is answered as it is taken, and an answer of 2,000
  // headers is some 460 kB: only a few wait for a slow reader at a time.
  c.max_answers_ahead = MAX_BLOCK_SYNC_ANSWERS_AHEAD;
  return c;
}

libp2p::RequestId send_block_sync_request(libp2p::RequestResponse& behaviour, const PeerId& peer,
                                          const BlockSyncRequest& request) {
  // Only a body past 4 GiB fails to frame, and no request comes near it.
  return behaviour.send_request(peer, encode_request_frame(request).value());
}

SwarmInput to_swarm_input(libp2p::RequestResponseEvent event) {
  namespace ev = libp2p::request_response_event;
  if (auto* in = std::get_if<ev::InboundRequest>(&event)) {
    auto request = decode_request_body(in->request);
    if (!request) {
      std::string text = support::debug_string(event) + ": " + support::debug_string(request.error());
      in->channel = {};  // no answer: the exchange ends
      return swarm_input::Other{std::move(text)};
    }
    auto respond = [channel = std::move(in->channel)](BlockSyncResponse answer) mutable {
      if (auto frame = encode_response_frame(answer)) channel.send(std::move(*frame));
    };
    return swarm_input::RequestResponse{std::move(in->peer), std::move(*request), std::move(respond), std::nullopt};
  }
  if (auto* r = std::get_if<ev::Response>(&event)) {
    auto answer = decode_response_body(r->response);
    support::Result<BlockSyncResponse, std::string> outcome =
        answer ? support::Result<BlockSyncResponse, std::string>(std::move(*answer))
               : support::err(std::move(answer.error().text));
    return swarm_input::RequestResponse{std::move(r->peer), std::nullopt, {}, std::move(outcome)};
  }
  if (auto* f = std::get_if<ev::OutboundFailure>(&event)) {
    return swarm_input::RequestResponse{std::move(f->peer), std::nullopt, {},
                                        support::err(support::debug_string(f->error))};
  }
  return swarm_input::Other{support::debug_string(event)};
}

}  // namespace corvane::p2p
