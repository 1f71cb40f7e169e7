// Yamux frames and multistream-select messages from a hostile peer: the
// session either takes them or finishes with GoAway, and never buffers more
// than its windows allow.

#include <cstdint>
#include <cstdlib>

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

  MultistreamListener l({"/noise", "/yamux/1.0.0"});
  (void)l.feed(in);
  MultistreamDialer d({"/noise"});
  (void)d.feed(in);
  return 0;
}
