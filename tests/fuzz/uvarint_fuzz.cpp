// uvarint, base58btc and multihash decoding: an error or a value that
// encodes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libp2p/base58.hpp"
#include "libp2p/multihash.hpp"
#include "libp2p/varint.hpp"

using namespace corvane::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto v = read_uvarint(in)) {
    Bytes again;
    put_uvarint(again, v->value);
    if (again.size() != v->len || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = base58_decode(text)) {
    if (base58_encode(*b) != text) std::abort();
  }
  if (auto mh = decode_multihash(in)) {
    if (encode_multihash(mh->code, mh->digest) != Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
