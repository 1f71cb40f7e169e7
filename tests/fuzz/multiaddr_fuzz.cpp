// Multiaddresses and peer ids from bytes and from text: an error, or a value
// whose other form reads back to the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libp2p/multiaddr.hpp"

using namespace corvane::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto a = Multiaddr::from_bytes(in)) {
    if (a->to_bytes() != Bytes(in.begin(), in.end())) std::abort();
    auto again = Multiaddr::parse(a->to_string());
    if (!again || *again != *a) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = Multiaddr::parse(text)) {
    auto again = Multiaddr::from_bytes(a->to_bytes());
    if (!again || *again != *a) std::abort();
  }
  if (auto id = PeerId::from_bytes(in)) {
    auto again = PeerId::parse(id->to_base58());
    if (!again || *again != *id) std::abort();
  }
  (void)PeerId::parse(text);
  return 0;
}
