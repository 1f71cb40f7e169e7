#pragma once
// Small datasets and blocks for the VPoRAM tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core_types/records.hpp"
#include "vporam/dataset.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"

namespace vporam_testkit {

using namespace corvane;
using core_types::Bytes;
using core_types::Hash;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline Hash hash_of_byte(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// n items whose bytes differ from item to item.
inline vporam::Dataset pattern_dataset(std::uint64_t n) {
  Bytes bytes(n * vporam::ITEM_SIZE);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 131 + i / vporam::ITEM_SIZE * 7) & 0xff);
  }
  auto d = vporam::Dataset::from_items(bytes, std::nullopt);
  EXPECT_TRUE(d.ok());
  return std::move(d).value();
}

// A header of parameter set `params_id` committing to `dataset`, with its
// proof built for `context`: the block verifies against the dataset's root.
struct ProvenBlock {
  core_types::BlockHeader header;
  vporam::VporamProof proof;

  core_types::Block block() const {
    core_types::Block b;
    b.header = header;
    b.vporam_proof.bytes = proof.to_bytes();
    return b;
  }
  // Replaces the proof and commits the header to it.
  void recommit(vporam::VporamProof p) {
    proof = std::move(p);
    header.vporam_proof_hash = vporam::proof_hash(proof);
  }
};

inline ProvenBlock prove(const vporam::Dataset& dataset, std::uint32_t params_id,
                         std::string_view context, std::uint64_t nonce = 7) {
  const auto params = vporam::vporam_params(params_id).value();
  ProvenBlock b;
  auto& h = b.header;
  h.version = 1;
  h.prev_hash = hash_of_byte(0x11);
  h.merkle_root = hash_of_byte(0x22);
  h.timestamp = 1'700'000'000;
  h.height = params.epoch_length_blocks * 3 + 1;
  h.nonce = nonce;
  h.difficulty_target = 0x2AAAAAAAAAAAAA9;
  h.vporam_tier = 2;
  h.vporam_params_id = params_id;
  h.vporam_epoch = 3;
  h.vporam_dataset_root = dataset.root().value();
  const Hash seed = vporam::compute_challenge_seed(as_bytes(context),
                                                   vporam::compute_header_preimage(h));
  auto built = vporam::build_proof(seed, dataset, params.access_count);
  EXPECT_TRUE(built.ok());
  h.vporam_final_mix = built->final_mix;
  b.recommit(std::move(built->proof));
  return b;
}

}  // namespace vporam_testkit
