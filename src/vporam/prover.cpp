/*
 * Runs the walk over the dataset items, for one seed or for many at once on a chosen kernel, and
 * builds the proof a block carries. Each step's position depends on the current mix, so steps run
 * strictly in order. The nonce helpers encode header preimages for a batch of nonces on the stack
 * and hash them side by side. build_proof walks once, dedupes the positions read, and has
 * build_multiproof add the sibling nodes in the order the verifier consumes them.
 */
#include "vporam/prover.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "serialization/encoding.hpp"
#include "vporam/lanes_dispatch.hpp"
#include "vporam/walk.hpp"

namespace corvane::vporam {

using support::err;

VporamTrace vporam_hash(const Hash& seed, ItemsView items, std::uint32_t access_count) {
  VporamTrace trace;
  trace.final_mix = seed;
  // With no items nothing is read: the trace keeps the seed as its final mix and records no
  // accesses. An access count of 0 also leaves the seed unchanged.
  if (items.empty()) return trace;
  trace.accesses.reserve(access_count);
  const std::uint64_t n = items.count();
  for (std::uint32_t step = 0; step < access_count; ++step) {
    const std::uint64_t pos = walk_position(trace.final_mix, step, n);
    trace.final_mix = walk_mix(trace.final_mix, step, pos, items[pos]);
    trace.accesses.push_back({step, pos});
  }
  return trace;
}

namespace {

lanes::WalkKeys walk_keys() {
  // Built once on first use and shared by every batch call.
  static const lanes::WalkKeys keys{lanes::key_words(Domain::Index), lanes::key_words(Domain::Mix)};
  return keys;
}

}  // namespace

std::vector<VporamTrace> vporam_hash_batch(std::span<const Hash> seeds, ItemsView items,
                                           std::uint32_t access_count, Kernel kernel) {
  std::vector<VporamTrace> traces(seeds.size());
  if (items.empty()) {
    for (std::size_t k = 0; k < seeds.size(); ++k) traces[k].final_mix = seeds[k];
    return traces;
  }
  std::vector<Hash> finals(seeds.size());
  // Seed-major. Step s of seed k sits at k·access_count + s; for example, with 16 accesses, step 3
  // of seed 2 is at 35.
  std::vector<std::uint64_t> positions(seeds.size() * std::size_t{access_count});
  lanes::entry_of(kernel).walk(seeds.data(), seeds.size(), items.bytes().data(), items.count(),
                               access_count, walk_keys(), finals.data(), positions.data());
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    traces[k].final_mix = finals[k];
    traces[k].accesses.reserve(access_count);
    for (std::uint32_t step = 0; step < access_count; ++step) {
      traces[k].accesses.push_back({step, positions[k * access_count + step]});
    }
  }
  return traces;
}

void vporam_final_mixes(std::span<const Hash> seeds, ItemsView items, std::uint32_t access_count,
                        std::span<Hash> final_mixes, Kernel kernel) {
  // Only as many seeds as there are output slots are walked. No positions buffer is passed,
  // because only the final mixes are kept.
  const std::size_t count = std::min(seeds.size(), final_mixes.size());
  if (items.empty()) {
    std::copy_n(seeds.begin(), count, final_mixes.begin());
    return;
  }
  lanes::entry_of(kernel).walk(seeds.data(), count, items.bytes().data(), items.count(), access_count,
                               walk_keys(), final_mixes.data(), nullptr);
}

namespace {

// The header preimages of a run of nonces, back to back.
void write_preimages(HeaderPreimageFields fields, std::span<const std::uint64_t> nonces, std::uint8_t* out,
                     std::size_t stride) {
  // fields is a copy, so only its nonce changes between messages. The stride lets each preimage
  // start a longer record, as in the proof-of-work input.
  for (std::size_t k = 0; k < nonces.size(); ++k) {
    fields.nonce = nonces[k];
    serialization::Writer w(out + k * stride);
    serialization::write(w, fields);
  }
}

// Bytes before the final mix in a header's encoding: the preimage and the
// proof hash.
constexpr std::size_t POW_MIX_AT = HEADER_PREIMAGE_SIZE + 32;
constexpr std::size_t POW_INPUT = POW_MIX_AT + 32;
// Keeps context ‖ header hash within 1024 bytes, so the 16 KiB scratch holds at least 16 messages
// per pass.
constexpr std::size_t MAX_FAST_CONTEXT = 1024 - 32;
// The kernels write each lane's hash straight into the Hash array.
static_assert(sizeof(Hash) == 32);

}  // namespace

void compute_challenge_seeds(std::span<const std::uint8_t> context, const HeaderPreimageFields& fields,
                             std::span<const std::uint64_t> nonces, std::span<Hash> seeds, Kernel kernel) {
  // Clamped to MAX_NONCE_BATCH because the stack arrays are sized by it. Seeds past count are left
  // untouched.
  const std::size_t count = std::min({nonces.size(), seeds.size(), MAX_NONCE_BATCH});
  std::array<std::uint8_t, MAX_NONCE_BATCH * HEADER_PREIMAGE_SIZE> preimages;
  write_preimages(fields, nonces.first(count), preimages.data(), HEADER_PREIMAGE_SIZE);
  std::array<Hash, MAX_NONCE_BATCH> header_hashes;
  const lanes::MessageEntry& m = lanes::messages_of(kernel);
  static const lanes::KeyWords preimage_key = lanes::key_words(Domain::HeaderPreimage);
  static const lanes::KeyWords challenge_key = lanes::key_words(Domain::Challenge);
  // The kernel writes count 32-byte hashes back to back, starting at the first Hash.
  m.hash_messages(preimages.data(), count, HEADER_PREIMAGE_SIZE, &preimage_key, header_hashes[0].bytes.data());
  if (context.size() > MAX_FAST_CONTEXT) {
    for (std::size_t k = 0; k < count; ++k) seeds[k] = compute_challenge_seed(context, header_hashes[k]);
    return;
  }
  // context ‖ header hash per nonce; the scratch reuses the preimage space
  // when it fits and the stack frame stays bounded either way.
  const std::size_t len = context.size() + 32;
  std::array<std::uint8_t, 1024 * 16> scratch;
  // For example, a 32-byte context gives len 64 and 256 messages per pass. Since len is at most
  // 1024, this is never below 16.
  const std::size_t per_pass = scratch.size() / len;
  for (std::size_t at = 0; at < count; at += per_pass) {
    const std::size_t n = std::min(per_pass, count - at);
    for (std::size_t k = 0; k < n; ++k) {
      std::uint8_t* msg = scratch.data() + k * len;
      // Skipped for an empty context, whose data pointer may be null.
      if (!context.empty()) std::memcpy(msg, context.data(), context.size());
      std::memcpy(msg + context.size(), header_hashes[at + k].bytes.data(), 32);
    }
    m.hash_messages(scratch.data(), n, len, &challenge_key, seeds[at].bytes.data());
  }
}

void compute_pow_hashes(const HeaderPreimageFields& fields, std::span<const std::uint64_t> nonces,
                        std::span<const Hash> final_mixes, std::span<Hash> out, Kernel kernel) {
  const std::size_t count = std::min({nonces.size(), final_mixes.size(), out.size(), MAX_NONCE_BATCH});
  // Zero-filled, so the 32 proof-hash bytes between the preimage and the mix stay zero. Each
  // 209-byte input is the preimage, those zeros, then the nonce's final mix.
  std::array<std::uint8_t, MAX_NONCE_BATCH * POW_INPUT> headers{};
  write_preimages(fields, nonces.first(count), headers.data(), POW_INPUT);
  for (std::size_t k = 0; k < count; ++k) {
    std::memcpy(headers.data() + k * POW_INPUT + POW_MIX_AT, final_mixes[k].bytes.data(), 32);
  }
  // Hashed with no domain key, unlike the challenge hashes.
  lanes::messages_of(kernel).hash_messages(headers.data(), count, POW_INPUT, nullptr, out[0].bytes.data());
}

support::Result<VporamProof, MerkleError> build_multiproof(const Dataset& dataset,
                                                           std::span<const std::uint64_t> indices) {
  const std::uint64_t n = dataset.item_count();
  if (n == 0) return err(MerkleError::empty_tree());
  std::vector<std::uint64_t> positions(indices.begin(), indices.end());
  // Sorting puts duplicates side by side for the check below, and gives the ascending order the
  // verifier expects.
  std::sort(positions.begin(), positions.end());
  const auto dup = std::adjacent_find(positions.begin(), positions.end());
  if (dup != positions.end()) return err(MerkleError::duplicate_index(*dup));
  if (!positions.empty() && positions.back() >= n) {
    // The first position not below n is the smallest out-of-range one; for example, indices 9, 2,
    // 5 with n = 8 report 9.
    const auto bad = std::lower_bound(positions.begin(), positions.end(), n);
    return err(MerkleError::invalid_index(*bad, n));
  }

  VporamProof proof;
  proof.total_leaves = static_cast<std::uint32_t>(n);
  proof.leaves.reserve(positions.size());
  proof.indices.reserve(positions.size());
  const ItemsView items = dataset.items();
  for (std::uint64_t p : positions) {
    const auto item = items[p];
    std::copy(item.begin(), item.end(), proof.leaves.emplace_back().begin());
    proof.indices.push_back(static_cast<std::uint32_t>(p));
  }

  // The verifier pairs two known siblings itself and needs a node for every
  // other known position, in this same order.
  const MerkleTree& tree = dataset.tree();
  std::vector<std::uint64_t> parents;
  // An even position whose odd sibling is also known needs no node; any other position takes node
  // p ^ 1 of its level. For example, positions 2, 3, 6 add node(0, 7), then positions 1 and 3 add
  // node(1, 0) and node(1, 2).
  for (std::uint32_t level = 0; level < tree.depth(); ++level) {
    parents.clear();
    for (std::size_t k = 0; k < positions.size();) {
      const std::uint64_t p = positions[k];
      if (p % 2 == 0 && k + 1 < positions.size() && positions[k + 1] == p + 1) {
        k += 2;
      } else {
        proof.nodes.push_back(tree.node(level, p ^ 1));
        k += 1;
      }
      // Each pair or single adds its parent once, so the next level stays ascending and distinct.
      if (parents.empty() || parents.back() != p / 2) parents.push_back(p / 2);
    }
    positions.swap(parents);
  }
  return proof;
}

support::Result<BuiltProof, ProofError> build_proof(const Hash& challenge_seed,
                                                    const Dataset& dataset,
                                                    std::uint32_t access_count) {
  if (dataset.item_count() == 0) return err(ProofError::empty_dataset());
  // Rejected before walking, so a built proof always carries at least one leaf.
  if (access_count == 0) return err(ProofError::zero_access_count());
  VporamTrace trace = vporam_hash(challenge_seed, dataset.items(), access_count);
  std::vector<std::uint64_t> read;
  read.reserve(trace.accesses.size());
  for (const Access& a : trace.accesses) read.push_back(a.index);
  // The walk may revisit a position. The proof carries each position once because build_multiproof
  // rejects duplicates, while the returned accesses keep every step.
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  auto proof = build_multiproof(dataset, read);
  if (!proof) return err(ProofError::from_merkle(proof.error()));
  return BuiltProof{std::move(proof).value(), trace.final_mix, std::move(trace.accesses)};
}

}  // namespace corvane::vporam
