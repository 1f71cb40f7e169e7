/*
 * Maps each Domain to its context string and to a BLAKE3 key derived from that string; the eleven
 * keys are computed together on the first call to domain_key and read-only afterwards.
 */
#include "vporam/domain.hpp"

#include <array>

namespace corvane::vporam {

namespace {
// Both lookups index this array by the Domain's numeric value, so its order must follow the
// enumerators exactly.
constexpr std::array<std::string_view, DOMAIN_COUNT> CONTEXTS = {
    "corvane:vporam:v1:epoch_seed",  "corvane:vporam:v1:dataset_leaf",
    "corvane:vporam:v1:mix",         "corvane:vporam:v1:index",
    "corvane:vporam:v1:leaf",        "corvane:vporam:v1:leaf-padding",
    "corvane:vporam:v1:node",        "corvane:vporam:v1:challenge",
    "corvane:vporam:v1:header-preimage", "corvane:vporam:v1:tier-seed",
    "corvane:vporam:v1:proof",
};
}  // namespace

std::string_view context_string(Domain d) { return CONTEXTS[static_cast<std::size_t>(d)]; }

const crypto::Key32& domain_key(Domain d) {
  static const std::array<crypto::Key32, DOMAIN_COUNT> keys = [] {
    std::array<crypto::Key32, DOMAIN_COUNT> k;
    for (std::size_t i = 0; i < DOMAIN_COUNT; ++i) k[i] = crypto::blake3_derive_key(CONTEXTS[i], {});
    return k;
  }();
  return keys[static_cast<std::size_t>(d)];
}

}  // namespace corvane::vporam
