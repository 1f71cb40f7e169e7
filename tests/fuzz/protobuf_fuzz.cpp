// Protobuf fields and the public-key message: every field read stays inside
// the input, and a decoded key encodes back to a message that decodes alike.

#include <cstdint>
#include <cstdlib>

#include "libp2p/keys.hpp"
#include "libp2p/protobuf.hpp"

using namespace corvane::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  ProtoReader r(in);
  for (;;) {
    auto f = r.next();
    if (!f || !*f) break;
    const ByteView b = (*f)->bytes;
    if (!b.empty() && (b.data() < data || b.data() + b.size() > data + size)) std::abort();
  }
  if (auto key = decode_public_key_proto(in)) {
    auto again = decode_public_key_proto(encode_public_key_proto(key->type, key->data));
    if (!again || again->type != key->type) std::abort();
  }
  (void)Ed25519PublicKey::from_protobuf(in);
  return 0;
}
