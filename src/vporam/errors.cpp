/*
 * Turns each VPoRAM error value into a human-readable message and into a structured debug form
 * built with the support debug helpers. Display texts carry the numeric fields of the variant that
 * uses them, and the Memory cases delegate to MemoryError so both paths share one wording. Each
 * function switches on kind; the empty string after a switch is reached only for a kind outside
 * the listed enumerators.
 */
#include "vporam/errors.hpp"

#include <string>
#include <string_view>

namespace corvane::vporam {

using support::DebugOut;

std::string MerkleError::display() const {
  switch (kind) {
    case Kind::EmptyTree:
      return "invalid leaf count: zero";
    case Kind::InvalidIndex:
      return "invalid path index " + std::to_string(index) + " for tree with " +
             std::to_string(total) + " leaves";
    case Kind::DuplicateIndex:
      return "duplicate index " + std::to_string(index) + " in multiproof indices";
    case Kind::PathMismatch:
      return "merkle path verification failed at level " + std::to_string(level);
  }
  return {};
}

std::string MemoryError::display() const {
  // A set `available` means the request was refused against the caller's limit, so both numbers
  // are reported; otherwise the reservation itself failed and only the size is known.
  if (available) {
    return "not enough memory for the dataset: " + std::to_string(needed) + " bytes needed, " +
           std::to_string(*available) + " bytes available";
  }
  return "could not reserve " + std::to_string(needed) + " bytes of memory for the dataset";
}

std::string DatasetError::display() const {
  switch (kind) {
    case Kind::TooFewItems:
      return "dataset has fewer than 2 items (dataset_size_bytes / leaf_size_bytes < 2)";
    case Kind::Memory:
      // The Memory variant's text is exactly the inner MemoryError's text, with nothing added.
      return memory.display();
  }
  return {};
}

std::string ProofError::display() const {
  switch (kind) {
    case Kind::Merkle:
      // The inner Merkle text follows a fixed prefix, e.g. "merkle error: invalid leaf count:
      // zero" for an empty tree.
      return "merkle error: " + merkle.display();
    case Kind::EmptyDataset:
      return "dataset has zero items";
    case Kind::ZeroAccessCount:
      return "access_count must be > 0";
    case Kind::Malformed:
      return "proof bytes too short or malformed";
  }
  return {};
}

std::string VerifyError::display() const {
  switch (kind) {
    case Kind::UnknownParamsId:
      return "unknown vporam params_id";
    case Kind::EpochMismatch:
      return "vporam_epoch does not match height / epoch_length_blocks";
    case Kind::DatasetRootMismatch:
      return "dataset_root in header does not match committed root";
    case Kind::ProofHashMismatch:
      return "proof_hash in header does not match computed hash of proof";
    case Kind::LeafCountOutOfRange:
      return "proof leaf count outside valid range [1, access_count]";
    case Kind::Merkle:
      return "merkle verification failed: " + merkle.display();
    case Kind::IndexNotInProof:
      return "hash chain accessed a leaf index not present in the proof";
    case Kind::FinalMixMismatch:
      return "vporam_final_mix in header does not match recomputed value";
  }
  return {};
}

void debug_fmt(DebugOut& out, const MerkleError& e) {
  using K = MerkleError::Kind;
  switch (e.kind) {
    case K::EmptyTree:
      return support::debug_unit(out, "EmptyTree");
    case K::InvalidIndex:
      // Only the fields a variant sets are printed; the others keep their zero defaults and are
      // left out.
      return support::debug_struct(out, "InvalidIndex", "index", e.index, "total", e.total);
    case K::DuplicateIndex:
      return support::debug_struct(out, "DuplicateIndex", "index", e.index);
    case K::PathMismatch:
      return support::debug_struct(out, "PathMismatch", "level", e.level);
  }
}

void debug_fmt(DebugOut& out, const MemoryError& e) {
  support::debug_struct(out, "MemoryError", "needed", e.needed, "available", e.available);
}

void debug_fmt(DebugOut& out, const DatasetError& e) {
  // Any kind other than Memory is shown as TooFewItems, the only other enumerator.
  if (e.kind == DatasetError::Kind::Memory) return support::debug_tuple(out, "Memory", e.memory);
  support::debug_unit(out, "TooFewItems");
}

void debug_fmt(DebugOut& out, const ProofError& e) {
  using K = ProofError::Kind;
  switch (e.kind) {
    case K::Merkle:
      return support::debug_tuple(out, "Merkle", e.merkle);
    case K::EmptyDataset:
      return support::debug_unit(out, "EmptyDataset");
    case K::ZeroAccessCount:
      return support::debug_unit(out, "ZeroAccessCount");
    case K::Malformed:
      return support::debug_unit(out, "Malformed");
  }
}

void debug_fmt(DebugOut& out, const VerifyError& e) {
  using K = VerifyError::Kind;
  // Indexed by the enum's numeric value, so the names must stay in the exact order of
  // VerifyError::Kind; the Merkle entry only holds its place, since that kind is printed with its
  // inner error before the lookup.
  static constexpr std::string_view names[] = {
      "UnknownParamsId",     "EpochMismatch", "DatasetRootMismatch", "ProofHashMismatch",
      "LeafCountOutOfRange", "Merkle",        "IndexNotInProof",     "FinalMixMismatch"};
  if (e.kind == K::Merkle) return support::debug_tuple(out, "Merkle", e.merkle);
  support::debug_unit(out, names[static_cast<std::size_t>(e.kind)]);
}

}  // namespace corvane::vporam
