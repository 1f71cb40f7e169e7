/*
 * Derives block, proof-of-work, transaction and signature hashes, each as BLAKE3 over a canonical
 * serialisation. Headers are written into a fixed-size stack buffer. The two transaction hashes
 * share outpoints_of, which reduces inputs to (previous id, output index) pairs, so signature
 * scripts never enter an id or a signature message.
 */
#include "crypto/hash.hpp"

namespace corvane::crypto {

namespace {
std::vector<OutPoint> outpoints_of(const Transaction& tx) {
  std::vector<OutPoint> v;
  v.reserve(tx.inputs.size());
  for (const auto& in : tx.inputs) v.push_back(OutPoint{in.prev_tx_id, in.prev_output_idx});
  return v;
}
}  // namespace

Hash block_hash(const BlockHeader& header) {
  std::array<std::uint8_t, core_types::HEADER_ENCODED_SIZE> buf;
  serialization::Writer w(buf.data());
  serialization::write(w, header);
  return blake3(buf);
}

Hash pow_hash(const BlockHeader& header) {
  std::array<std::uint8_t, core_types::HEADER_ENCODED_SIZE> buf;
  serialization::Writer w(buf.data());
  serialization::write(w, header);
  // vporam_proof_hash sits at offset 145..177 of the encoding.
  std::fill(buf.begin() + 145, buf.begin() + 177, std::uint8_t{0});
  return blake3(buf);
}

Hash tx_id(const Transaction& tx) {
  // The bytes of TxForId, written straight from the transaction so that its
  // outputs are not copied.
  const auto outpoints = outpoints_of(tx);
  // Sized for the 4-byte version, the encoded outpoints and outputs, and the 8-byte lock time, so
  // the writer fills the buffer exactly.
  serialization::Bytes buf(4 + serialization::encoded_size(outpoints) +
                           serialization::encoded_size(tx.outputs) + 8);
  serialization::Writer w(buf.data());
  serialization::write(w, tx.version);
  serialization::write(w, outpoints);
  serialization::write(w, tx.outputs);
  serialization::write(w, tx.lock_time);
  return blake3(buf);
}

Hash sighash(const Transaction& tx, std::uint32_t input_index, const TransactionOutput& spent) {
  // Unlike tx_id, this builds the record and hashes it through hash_struct, which copies the
  // outputs and the spent script into it.
  const SighashData data{tx.version,  outpoints_of(tx), spent.value, spent.script_pubkey,
                         tx.outputs, tx.lock_time,     input_index};
  return hash_struct(data);
}

}  // namespace corvane::crypto
