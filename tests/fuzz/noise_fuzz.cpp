// Noise handshake messages from a hostile peer: raw bytes as the first and
// second messages, and the bytes as the (properly encrypted) identity
// payload of the second message, which reaches the payload decoder.

#include <cstdint>
#include <cstdlib>

#include "libp2p/noise.hpp"

using namespace corvane::libp2p;

namespace {

const Ed25519Keypair& identity(std::uint8_t n) {
  static const Ed25519Keypair keys[2] = {
      Ed25519Keypair::from_seed(std::array<std::uint8_t, 32>{1}),
      Ed25519Keypair::from_seed(std::array<std::uint8_t, 32>{2}),
  };
  return keys[n];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  {
    auto resp = NoiseHandshake::responder(identity(0));
    if (resp.read_message(in)) (void)resp.write_message();
  }
  {
    auto init = NoiseHandshake::initiator(identity(0), std::nullopt);
    (void)init.write_message();
    if (init.read_message(in)) std::abort();  // nobody holds the keys to forge it
  }
  {
    auto init = NoiseHandshake::initiator(identity(0), std::nullopt);
    XxHandshake resp(false, X25519Keypair::from_secret(Key32{3}), {});
    auto m1 = init.write_message();
    if (!m1 || !resp.read_message(*m1)) std::abort();
    if (auto m2 = resp.write_message(in)) {
      if (init.read_message(*m2)) {
        // Only a correctly signed payload could pass, and none can be built
        // from the fuzzer's bytes without the identity key.
        std::abort();
      }
    }
  }
  return 0;
}
