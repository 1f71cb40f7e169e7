#pragma once
// How the networking layer has a received block checked before it hands the
// block to the chain. The answer tells a block that cannot be placed yet
// (fetch its ancestry) from one that breaks a rule (blame the sender).
// Declared here, below the networking layer, so that `p2p` reaches only
// down into the chain core; the node program installs the implementation
// (block_validator.hpp).

#include <span>
#include <string>
#include <variant>

#include "core_types/records.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"

namespace corvane::chain {

namespace block_validation_error {
// The parent is neither the canonical tip nor a stored block the node can
// build a context from.
CORVANE_UNIT_VARIANT(MissingAncestor)
// A rule is broken, or a datum needed to check the block cannot be had.
CORVANE_TUPLE_VARIANT(Invalid, std::string)
}  // namespace block_validation_error

// Not the consensus error of the same name (consensus::BlockValidationError),
// which travels inside Invalid as its debug rendering.
using BlockValidationError =
    std::variant<block_validation_error::MissingAncestor, block_validation_error::Invalid>;

class BlockValidationHook {
 public:
  virtual ~BlockValidationHook() = default;
  // `height` is the block header's height. May be called from several
  // threads at once.
  virtual support::Result<void, BlockValidationError> validate_block(const core_types::Block& block,
                                                                     core_types::Height height) const = 0;
  // Headers of blocks about to be fetched, validated as a header chain, in
  // height order: a chance to prepare, in the background, what checking
  // their blocks will need (the dataset of an epoch they start), while
  // earlier blocks are still being checked. Returns at once.
  virtual void prepare_for_headers(std::span<const core_types::BlockHeader> /*headers*/) const {}
};

}  // namespace corvane::chain
