/*
 * Turns each MinerError variant into its one display text: a fixed prefix, then the variant's
 * value as text.
 */
#include "miner/error.hpp"

#include <type_traits>

namespace corvane::miner {

std::string display(const MinerError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, miner_error::Dataset>) {
          return "dataset generation failed: " + v.value.display();
        } else if constexpr (std::is_same_v<T, miner_error::UnknownParams>) {
          return "unknown vporam_params_id: " + std::to_string(v.value);
        } else if constexpr (std::is_same_v<T, miner_error::InvalidTier>) {
          return "invalid vporam_tier: " + std::to_string(v.value);
        } else if constexpr (std::is_same_v<T, miner_error::Pool>) {
          return "pool client error: " + v.value;
        } else {
          // Only miner_error::Solo reaches this last branch, since it is the fifth and final
          // alternative of MinerError.
          return "solo client error: " + v.value;
        }
      },
      e);
}

}  // namespace corvane::miner
