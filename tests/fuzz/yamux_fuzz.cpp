// Yamux frames and multistream-select messages from a hostile peer: the
// session either takes them or finishes with GoAway, never buffers more than
// its windows allow, and, behind a peer that reads none of our output, never
// queues more than its output backlog allows however many streams it opens.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libp2p/multistream.hpp"
#include "libp2p/yamux.hpp"

using namespace corvane::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  YamuxSession s(false);
  // Fed in two pieces, so that frames split across reads are covered.
  const std::size_t half = size / 2;
  bool ok = s.feed(in.first(half)).ok() && s.feed(in.subspan(half)).ok();
  if (!ok && !s.finished()) std::abort();
  while (auto id = s.accept()) {
    if (s.readable(*id) > YAMUX_INITIAL_WINDOW) std::abort();
    (void)s.read(*id, 1024);
    (void)s.write(*id, in.first(std::min<std::size_t>(size, 100)));
    s.release(*id);
  }
  if (s.stream_count() > YAMUX_MAX_INBOUND_STREAMS) std::abort();

  // The same frames a few bytes at a time, each stream answered with more
  // than a window, and our output never taken.
  YamuxSession stuck(false);
  static const Bytes answer(YAMUX_INITIAL_WINDOW + 1, 0x42);
  std::vector<YamuxSession::StreamId> open;
  for (std::size_t at = 0; at < size && !stuck.finished(); at += 7) {
    (void)stuck.feed(in.subspan(at, std::min<std::size_t>(7, size - at)));
    while (auto id = stuck.accept()) open.push_back(*id);
    for (auto id : open) {
      (void)stuck.read(id, 4096);
      (void)stuck.write(id, answer);
    }
    // Control frames (ACKs, window grants, replies) may go a little past.
    if (stuck.output_backlog() > YAMUX_MAX_OUTPUT_BACKLOG + YAMUX_MAX_REPLY_BACKLOG + 16 * 1024) std::abort();
  }

  MultistreamListener l({"/noise", "/yamux/1.0.0"});
  (void)l.feed(in);
  MultistreamDialer d({"/noise"});
  (void)d.feed(in);
  return 0;
}
