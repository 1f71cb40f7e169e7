// Chain records as peers send them in gossip and block sync: the generic
// decoding either refuses the bytes or gives a value that encodes back to
// exactly them (one encoding per value, so a hash of what was received is
// the hash of what is kept). The first byte picks the record.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "core_types/records.hpp"
#include "serialization/encoding.hpp"

namespace {

using namespace corvane;

template <class T>
void round_trip(std::span<const std::uint8_t> in) {
  auto v = serialization::decode<T>(in);
  if (!v) return;
  const serialization::Bytes again = serialization::encode(*v);
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip<core_types::Block>(in);
      break;
    case 1:
      round_trip<core_types::Transaction>(in);
      break;
    case 2:
      round_trip<core_types::BlockHeader>(in);
      break;
    default:
      round_trip<core_types::BlockAnnounce>(in);
      break;
  }
  return 0;
}
