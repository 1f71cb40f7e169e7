#pragma once
// Error values of the VPoRAM dataset, tree, proof and verifier. Each has one
// display text per variant; the texts travel across module boundaries.

#include <cstdint>
#include <optional>
#include <string>

#include "support/debug.hpp"

namespace corvane::vporam {

struct MerkleError {
  enum class Kind : std::uint8_t { EmptyTree, InvalidIndex, DuplicateIndex, PathMismatch };
  Kind kind = Kind::EmptyTree;
  std::uint64_t index = 0;  // InvalidIndex, DuplicateIndex
  std::uint64_t total = 0;  // InvalidIndex
  std::uint64_t level = 0;  // PathMismatch

  static MerkleError empty_tree() { return {.kind = Kind::EmptyTree}; }
  static MerkleError invalid_index(std::uint64_t index, std::uint64_t total) {
    return {.kind = Kind::InvalidIndex, .index = index, .total = total};
  }
  static MerkleError duplicate_index(std::uint64_t index) {
    return {.kind = Kind::DuplicateIndex, .index = index};
  }
  static MerkleError path_mismatch(std::uint64_t level) {
    return {.kind = Kind::PathMismatch, .level = level};
  }

  std::string display() const;
  bool operator==(const MerkleError&) const = default;
};

// Memory for a dataset or its tree could not be had. `available` is set when
// the computation was refused up front because it would not fit the caller's
// memory limit, and empty when the reservation itself failed.
struct MemoryError {
  std::uint64_t needed = 0;
  std::optional<std::uint64_t> available;

  std::string display() const;
  bool operator==(const MemoryError&) const = default;
};

struct DatasetError {
  enum class Kind : std::uint8_t { TooFewItems, Memory };
  Kind kind = Kind::TooFewItems;
  MemoryError memory{};  // Memory

  static DatasetError too_few_items() { return {.kind = Kind::TooFewItems}; }
  static DatasetError out_of_memory(MemoryError e) { return {.kind = Kind::Memory, .memory = e}; }

  std::string display() const;
  bool operator==(const DatasetError&) const = default;
};

// Failure of the proof's own operations: building and parsing.
struct ProofError {
  enum class Kind : std::uint8_t { Merkle, EmptyDataset, ZeroAccessCount, Malformed };
  Kind kind = Kind::Malformed;
  MerkleError merkle{};  // Merkle

  static ProofError from_merkle(MerkleError e) { return {.kind = Kind::Merkle, .merkle = e}; }
  static ProofError empty_dataset() { return {.kind = Kind::EmptyDataset}; }
  static ProofError zero_access_count() { return {.kind = Kind::ZeroAccessCount}; }
  static ProofError malformed() { return {.kind = Kind::Malformed}; }

  std::string display() const;
  bool operator==(const ProofError&) const = default;
};

// Why a block's proof does not verify; the first failing check decides.
struct VerifyError {
  enum class Kind : std::uint8_t {
    UnknownParamsId,
    EpochMismatch,
    DatasetRootMismatch,
    ProofHashMismatch,
    LeafCountOutOfRange,
    Merkle,
    IndexNotInProof,
    FinalMixMismatch,
  };
  Kind kind = Kind::UnknownParamsId;
  MerkleError merkle{};  // Merkle

  static VerifyError of(Kind k) { return {.kind = k}; }
  static VerifyError from_merkle(MerkleError e) { return {.kind = Kind::Merkle, .merkle = e}; }

  std::string display() const;
  bool operator==(const VerifyError&) const = default;
};

void debug_fmt(support::DebugOut& out, const MerkleError& e);
void debug_fmt(support::DebugOut& out, const MemoryError& e);
void debug_fmt(support::DebugOut& out, const DatasetError& e);
void debug_fmt(support::DebugOut& out, const ProofError& e);
void debug_fmt(support::DebugOut& out, const VerifyError& e);

}  // namespace corvane::vporam
