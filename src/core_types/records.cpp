/*
 * Writes the debug forms of the chain records. Each struct prints its type name followed by name
 * and value pairs in declaration order. Nested records, such as a block's header and transactions,
 * print through their own overloads here or in hash.cpp, so one call renders a whole block.
 */
#include "core_types/records.hpp"

namespace corvane::core_types {

using support::debug_struct;
using support::DebugOut;

void debug_fmt(DebugOut& out, const BlockHeader& v) {
  debug_struct(out, "BlockHeader", "version", v.version, "prev_hash", v.prev_hash, "merkle_root",
               v.merkle_root, "timestamp", v.timestamp, "height", v.height, "nonce", v.nonce,
               "difficulty_target", v.difficulty_target, "vporam_tier", v.vporam_tier,
               "vporam_params_id", v.vporam_params_id, "vporam_epoch", v.vporam_epoch,
               "vporam_dataset_root", v.vporam_dataset_root, "vporam_proof_hash",
               v.vporam_proof_hash, "vporam_final_mix", v.vporam_final_mix);
}
void debug_fmt(DebugOut& out, const TransactionInput& v) {
  debug_struct(out, "TransactionInput", "prev_tx_id", v.prev_tx_id, "prev_output_idx",
               v.prev_output_idx, "script_sig", v.script_sig);
}
void debug_fmt(DebugOut& out, const TransactionOutput& v) {
  debug_struct(out, "TransactionOutput", "value", v.value, "script_pubkey", v.script_pubkey);
}
void debug_fmt(DebugOut& out, const Transaction& v) {
  debug_struct(out, "Transaction", "version", v.version, "inputs", v.inputs, "outputs", v.outputs,
               "lock_time", v.lock_time);
}
// Printed as a one-field tuple, VporamProofBytes(...), with no field name, unlike the named-field
// records.
void debug_fmt(DebugOut& out, const VporamProofBytes& v) {
  support::debug_tuple(out, "VporamProofBytes", v.bytes);
}
void debug_fmt(DebugOut& out, const Block& v) {
  debug_struct(out, "Block", "header", v.header, "transactions", v.transactions, "vporam_proof",
               v.vporam_proof);
}
// block_hash and height sit beside the full header, so both heights print whenever the
// announcement is shown.
void debug_fmt(DebugOut& out, const BlockAnnounce& v) {
  debug_struct(out, "BlockAnnounce", "block_hash", v.block_hash, "height", v.height, "header",
               v.header);
}

}  // namespace corvane::core_types
