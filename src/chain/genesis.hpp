#pragma once
// Start-up step that writes the canonical genesis block into an empty chain
// database, or checks that the stored block 0 is exactly it.

#include <string>
#include <string_view>

#include "storage/chain_store.hpp"
#include "support/error_variant.hpp"

namespace corvane::chain {

namespace genesis_error {
CORVANE_TUPLE_VARIANT(Store, storage::StoreError)
CORVANE_STRUCT_VARIANT1(MissingGenesis, std::uint64_t, tip)
CORVANE_STRUCT_VARIANT3(GenesisMismatch, std::string, chain_id, std::string, expected, std::string, got)
}  // namespace genesis_error

using GenesisError =
    std::variant<genesis_error::Store, genesis_error::MissingGenesis, genesis_error::GenesisMismatch>;

// "storage error: …", "chain has tip {} but missing block 0",
// "stored genesis does not match canonical {}: expected {}, got {}".
std::string display(const GenesisError& e);

// Never repairs or overwrites: a database of another chain is refused.
support::Result<void, GenesisError> ensure_canonical_genesis(storage::ChainStore& store,
                                                             std::string_view chain_id);

}  // namespace corvane::chain
