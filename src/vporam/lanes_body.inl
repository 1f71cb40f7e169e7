// The body every kernel shares: the BLAKE3 compression function over W lanes
// held in vector registers, and the VPoRAM computations built on it. Included
// once per kernel, inside that kernel's namespace and target region, after the
// kernel has defined:
//   W                       lanes per vector
//   V                       a vector of W 32-bit words
//   vset1, vload, vstore    broadcast, aligned load and store of W words
//   vadd, vxor              lane-wise arithmetic
//   vror16/12/8/7           lane-wise right rotations
//   load_blocks(ptrs, m)    m[w] = word w of the 64-byte block at ptrs[lane]
// Every lane has its own chaining value, counter, block length and flags.
// Lanes a computation does not need read a zero block and are discarded.
//
// No include guard: this text is meant to be compiled several times.

namespace {

using core_types::Hash;

constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint32_t CHUNK_START = 1;
constexpr std::uint32_t CHUNK_END = 2;
constexpr std::uint32_t PARENT = 4;
constexpr std::uint32_t ROOT = 8;
constexpr std::uint32_t KEYED = 16;

constexpr std::size_t BLOCK = 64;
constexpr std::size_t ITEM = 512;
constexpr std::size_t ITEM_BLOCKS = ITEM / BLOCK;

// Message word order of each of the 7 rounds: the identity, then the fixed
// permutation applied once more per round.
struct Schedule {
  std::uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule sch{};
  for (std::uint8_t i = 0; i < 16; ++i) sch.s[0][i] = i;
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) sch.s[r][i] = sch.s[r - 1][perm[i]];
  }
  return sch;
}
constexpr Schedule SCHEDULE = make_schedule();

alignas(64) constexpr std::uint8_t ZERO_BLOCK[BLOCK] = {};

// W words, one per lane, in memory.
struct Words {
  alignas(64) std::uint32_t w[W];
};

inline void g(V& a, V& b, V& c, V& d, V mx, V my) {
  a = vadd(vadd(a, b), mx);
  d = vror16(vxor(d, a));
  c = vadd(c, d);
  b = vror12(vxor(b, c));
  a = vadd(vadd(a, b), my);
  d = vror8(vxor(d, a));
  c = vadd(c, d);
  b = vror7(vxor(b, c));
}

// One compression per lane: cv becomes the new chaining value (the first 8
// output words); with `ext` the last 8 output words of an output block too.
inline void compress(V cv[8], const V m[16], V counter_lo, V counter_hi, V block_len, V flags,
                     V* ext = nullptr) {
  V v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3], v4 = cv[4], v5 = cv[5], v6 = cv[6], v7 = cv[7];
  V v8 = vset1(IV[0]), v9 = vset1(IV[1]), v10 = vset1(IV[2]), v11 = vset1(IV[3]);
  V v12 = counter_lo, v13 = counter_hi, v14 = block_len, v15 = flags;
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = SCHEDULE.s[r];
    g(v0, v4, v8, v12, m[s[0]], m[s[1]]);
    g(v1, v5, v9, v13, m[s[2]], m[s[3]]);
    g(v2, v6, v10, v14, m[s[4]], m[s[5]]);
    g(v3, v7, v11, v15, m[s[6]], m[s[7]]);
    g(v0, v5, v10, v15, m[s[8]], m[s[9]]);
    g(v1, v6, v11, v12, m[s[10]], m[s[11]]);
    g(v2, v7, v8, v13, m[s[12]], m[s[13]]);
    g(v3, v4, v9, v14, m[s[14]], m[s[15]]);
  }
  if (ext) {
    ext[0] = vxor(v8, cv[0]);
    ext[1] = vxor(v9, cv[1]);
    ext[2] = vxor(v10, cv[2]);
    ext[3] = vxor(v11, cv[3]);
    ext[4] = vxor(v12, cv[4]);
    ext[5] = vxor(v13, cv[5]);
    ext[6] = vxor(v14, cv[6]);
    ext[7] = vxor(v15, cv[7]);
  }
  cv[0] = vxor(v0, v8);
  cv[1] = vxor(v1, v9);
  cv[2] = vxor(v2, v10);
  cv[3] = vxor(v3, v11);
  cv[4] = vxor(v4, v12);
  cv[5] = vxor(v5, v13);
  cv[6] = vxor(v6, v14);
  cv[7] = vxor(v7, v15);
}

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);  // little-endian host
  return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

inline void broadcast_key(V cv[8], const KeyWords& k) {
  for (int i = 0; i < 8; ++i) cv[i] = vset1(k.w[i]);
}

inline void broadcast_block(V m[16], const std::uint8_t* block) {
  for (int w = 0; w < 16; ++w) m[w] = vset1(load32(block + 4 * w));
}

// The 8 chaining-value words of each lane, lane-major.
struct LaneCvs {
  Words w[8];
  void store(const V cv[8]) {
    for (int i = 0; i < 8; ++i) vstore(w[i].w, cv[i]);
  }
  std::uint32_t at(std::size_t lane, int word) const { return w[word].w[lane]; }
  void write(std::size_t lane, std::uint8_t* out32) const {
    for (int i = 0; i < 8; ++i) store32(out32 + 4 * i, w[i].w[lane]);
  }
};

inline std::uint64_t first_u64(const LaneCvs& c, std::size_t lane) {
  return std::uint64_t{c.at(lane, 0)} | std::uint64_t{c.at(lane, 1)} << 32;
}

inline void prefetch_item(const std::uint8_t* p) {
  for (std::size_t off = 0; off < ITEM; off += 64) __builtin_prefetch(p + off);
}

// Per-block constants of one multi-block computation: W words each, set once.
struct Plan {
  Words counter_lo[9], flags[9], len[9];
};

// ---------------------------------------------------------------------------
// Dataset generation. One step of a pass, for item i, is three hashes:
//   h1 = keyed(leaf, seed ‖ u32le(p) ‖ u64le(i) ‖ item i−1)       556 bytes
//   h2 = keyed(leaf, seed ‖ u32le(p) ‖ u64le(i) ‖ item j1)        556 bytes
//   item i = xof(mix, item i ‖ item j1 ‖ item j2 ‖ u32le(p) ‖ u64le(i)), 512 bytes
// The mix message is two chunks: [item i ‖ item j1] and [item j2 ‖ 12 bytes],
// joined by one parent node whose 8 output blocks are the new item. The
// chain of dependent compressions is cut to 9 + 9 + 1 + 1:
//   A: h1, beside it the first half of chunk 0 (the item's old value) and the
//      chaining value of the item written by the previous step as the first
//      half of chunk 1, kept for when it is chosen as a j2;
//   B: h2, beside it the second half of chunk 0 (item j1);
//   C: chunk 1's last block from the kept chaining value of item j2;
//   D: the 8 output blocks of the parent, side by side.

// Lanes of phases A and B.
constexpr std::size_t H = 0;       // h1 or h2
constexpr std::size_t CHUNK0 = 1;  // chunk 0 of the mix message
constexpr std::size_t KEEP = 2;    // kept chaining value of the previous item

// Chaining values of items as the first half of chunk 1 (counter 1).
void item_cvs_of(const std::uint8_t* items, std::uint64_t first, std::uint64_t count,
                 const KeyWords& mix, std::uint8_t* cvs) {
  for (std::uint64_t base = first; base < first + count; base += W) {
    const std::size_t lanes = static_cast<std::size_t>(std::min<std::uint64_t>(W, first + count - base));
    V cv[8];
    broadcast_key(cv, mix);
    for (std::size_t k = 0; k < ITEM_BLOCKS; ++k) {
      const std::uint8_t* ptr[W];
      for (std::size_t l = 0; l < W; ++l) ptr[l] = l < lanes ? items + (base + l) * ITEM + k * BLOCK : ZERO_BLOCK;
      V m[16];
      load_blocks(ptr, m);
      compress(cv, m, vset1(1), vset1(0), vset1(64), vset1(KEYED | (k == 0 ? CHUNK_START : 0)));
    }
    LaneCvs out;
    out.store(cv);
    for (std::size_t l = 0; l < lanes; ++l) out.write(l, cvs + (base + l) * 32);
  }
}

void fill_passes(const Hash& seed, std::uint32_t passes, std::uint8_t* data, std::uint64_t n,
                 std::uint8_t* cvs, const GenerationKeys& keys) {
  auto item = [data](std::uint64_t i) { return data + i * ITEM; };

  // Fixed per-block flags, lengths and counters of phases A and B.
  Plan a{}, b{};
  for (std::size_t k = 0; k < 9; ++k) {
    for (std::size_t l = 0; l < W; ++l) {
      const std::uint32_t h_flags = KEYED | (k == 0 ? CHUNK_START : 0) | (k == 8 ? CHUNK_END | ROOT : 0);
      const std::uint32_t first_half = KEYED | (k == 0 ? CHUNK_START : 0);
      const std::uint32_t second_half = KEYED | (k == 7 ? CHUNK_END : 0);
      a.flags[k].w[l] = l == H ? h_flags : first_half;
      a.len[k].w[l] = l == H && k == 8 ? 44 : 64;
      a.counter_lo[k].w[l] = l == KEEP ? 1 : 0;
      b.flags[k].w[l] = l == H ? h_flags : second_half;
      b.len[k].w[l] = a.len[k].w[l];
      b.counter_lo[k].w[l] = 0;
    }
  }
  Words out_counter;
  for (std::size_t l = 0; l < W; ++l) out_counter.w[l] = static_cast<std::uint32_t>(l);

  // The message blocks that are not whole blocks of an item: the 44 bytes of
  // seed ‖ p ‖ i before an item's first 20 bytes, the item's last 44 bytes
  // before zero padding, and chunk 1's 12 last bytes.
  alignas(64) std::uint8_t head1[BLOCK], head2[BLOCK], tail1[BLOCK] = {}, tail2[BLOCK] = {};
  alignas(64) std::uint8_t suffix[BLOCK] = {}, parent[BLOCK];
  std::memcpy(head1, seed.bytes.data(), 32);
  constexpr std::size_t HEAD = 44, TAIL_AT = 20 + 7 * BLOCK;

  const V zero = vset1(0);
  if (cvs) item_cvs_of(data, 0, 2, keys.mix, cvs);

  for (std::uint32_t p = 0; p < passes; ++p) {
    store32(head1 + 32, p);
    store32(suffix, p);
    for (std::uint64_t i = 2; i < n; ++i) {
      store32(head1 + 36, static_cast<std::uint32_t>(i));
      store32(head1 + 40, static_cast<std::uint32_t>(i >> 32));
      std::memcpy(suffix + 4, head1 + 36, 8);
      const std::uint8_t* prev = item(i - 1);
      std::uint8_t* cur = item(i);
      std::memcpy(head1 + HEAD, prev, 20);
      std::memcpy(tail1, prev + TAIL_AT, HEAD);

      // A: h1, chunk 0's first half, the kept value of item i − 1.
      V cv[8];
      LaneCvs snap, last;
      {
        Words init[8];
        for (int w = 0; w < 8; ++w) {
          for (std::size_t l = 0; l < W; ++l) init[w].w[l] = l == H ? keys.leaf.w[w] : keys.mix.w[w];
          cv[w] = vload(init[w].w);
        }
      }
      for (std::size_t k = 0; k < 9; ++k) {
        const std::uint8_t* ptr[W];
        for (std::size_t l = 0; l < W; ++l) ptr[l] = ZERO_BLOCK;
        ptr[H] = k == 0 ? head1 : k == 8 ? tail1 : prev + 20 + (k - 1) * BLOCK;
        if (k < 8) {
          ptr[CHUNK0] = cur + k * BLOCK;
          if (cvs) ptr[KEEP] = prev + k * BLOCK;
        }
        V m[16];
        load_blocks(ptr, m);
        compress(cv, m, vload(a.counter_lo[k].w), zero, vload(a.len[k].w), vload(a.flags[k].w));
        if (k == 7) snap.store(cv);
      }
      last.store(cv);
      if (cvs) snap.write(KEEP, cvs + (i - 1) * 32);
      const std::uint64_t j1 = support::mul_high_u64(i, first_u64(last, H));
      const std::uint8_t* it1 = item(j1);

      // B: h2, chunk 0's second half (item j1).
      std::memcpy(head2, head1, HEAD);
      std::memcpy(head2 + HEAD, it1, 20);
      std::memcpy(tail2, it1 + TAIL_AT, HEAD);
      {
        Words init[8];
        for (int w = 0; w < 8; ++w) {
          for (std::size_t l = 0; l < W; ++l) init[w].w[l] = l == H ? keys.leaf.w[w] : snap.at(CHUNK0, w);
          cv[w] = vload(init[w].w);
        }
      }
      for (std::size_t k = 0; k < 9; ++k) {
        const std::uint8_t* ptr[W];
        for (std::size_t l = 0; l < W; ++l) ptr[l] = ZERO_BLOCK;
        ptr[H] = k == 0 ? head2 : k == 8 ? tail2 : it1 + 20 + (k - 1) * BLOCK;
        if (k < 8) ptr[CHUNK0] = it1 + k * BLOCK;
        V m[16];
        load_blocks(ptr, m);
        compress(cv, m, zero, zero, vload(b.len[k].w), vload(b.flags[k].w));
        if (k == 7) snap.store(cv);
      }
      last.store(cv);
      const std::uint64_t j2 = support::mul_high_u64(i, first_u64(last, H));
      for (int w = 0; w < 8; ++w) store32(parent + 4 * w, snap.at(CHUNK0, w));

      // C: chunk 1, from item j2's kept chaining value when there is one.
      const V one = vset1(1);
      V m[16];
      if (cvs) {
        for (int w = 0; w < 8; ++w) cv[w] = vset1(load32(cvs + j2 * 32 + 4 * w));
      } else {
        broadcast_key(cv, keys.mix);
        const std::uint8_t* it2 = item(j2);
        for (std::size_t k = 0; k < ITEM_BLOCKS; ++k) {
          broadcast_block(m, it2 + k * BLOCK);
          compress(cv, m, one, zero, vset1(64), vset1(KEYED | (k == 0 ? CHUNK_START : 0)));
        }
      }
      broadcast_block(m, suffix);
      compress(cv, m, one, zero, vset1(12), vset1(KEYED | CHUNK_END));
      last.store(cv);
      for (int w = 0; w < 8; ++w) store32(parent + 32 + 4 * w, last.at(0, w));

      // D: the parent's 8 output blocks are the new item.
      broadcast_key(cv, keys.mix);
      broadcast_block(m, parent);
      V ext[8];
      compress(cv, m, vload(out_counter.w), zero, vset1(64), vset1(KEYED | PARENT | ROOT), ext);
      LaneCvs lo, hi;
      lo.store(cv);
      hi.store(ext);
      for (std::size_t l = 0; l < ITEM_BLOCKS; ++l) {
        lo.write(l, cur + l * BLOCK);
        hi.write(l, cur + l * BLOCK + 32);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The access walk, W seeds at a time. Per read: the index hash of
// state ‖ u64le(step) (one 40-byte block), then the mix hash of
// state ‖ u64le(step) ‖ u64le(pos) ‖ item (560 bytes: 9 blocks, the last 48
// bytes long).

void walk(const Hash* seeds, std::size_t count, const std::uint8_t* items, std::uint64_t n,
          std::uint32_t access_count, const WalkKeys& keys, Hash* final_mixes,
          std::uint64_t* positions) {
  const V zero = vset1(0);
  for (std::size_t base = 0; base < count; base += W) {
    const std::size_t lanes = std::min<std::size_t>(W, count - base);
    V state[8];
    {
      Words init[8];
      for (std::size_t l = 0; l < W; ++l) {
        const Hash& s = seeds[base + (l < lanes ? l : 0)];
        for (int w = 0; w < 8; ++w) init[w].w[l] = load32(s.bytes.data() + 4 * w);
      }
      for (int w = 0; w < 8; ++w) state[w] = vload(init[w].w);
    }
    for (std::uint32_t step = 0; step < access_count; ++step) {
      const V step_v = vset1(step);
      V m[16];
      for (int w = 0; w < 8; ++w) m[w] = state[w];
      m[8] = step_v;
      for (int w = 9; w < 16; ++w) m[w] = zero;
      V cv[8];
      broadcast_key(cv, keys.index);
      compress(cv, m, zero, zero, vset1(40), vset1(KEYED | CHUNK_START | CHUNK_END | ROOT));
      Words x_lo, x_hi, pos_lo, pos_hi;
      vstore(x_lo.w, cv[0]);
      vstore(x_hi.w, cv[1]);
      const std::uint8_t* at[W];
      for (std::size_t l = 0; l < W; ++l) {
        const std::uint64_t x = std::uint64_t{x_lo.w[l]} | std::uint64_t{x_hi.w[l]} << 32;
        const std::uint64_t pos = support::mul_high_u64(n, x);
        pos_lo.w[l] = static_cast<std::uint32_t>(pos);
        pos_hi.w[l] = static_cast<std::uint32_t>(pos >> 32);
        at[l] = items + pos * ITEM;
        prefetch_item(at[l]);
        if (positions && l < lanes) positions[(base + l) * access_count + step] = pos;
      }

      broadcast_key(cv, keys.mix);
      V t[16];
      load_blocks(at, t);
      for (int w = 0; w < 8; ++w) m[w] = state[w];
      m[8] = step_v;
      m[9] = zero;
      m[10] = vload(pos_lo.w);
      m[11] = vload(pos_hi.w);
      for (int w = 0; w < 4; ++w) m[12 + w] = t[w];
      compress(cv, m, zero, zero, vset1(64), vset1(KEYED | CHUNK_START));
      const V full = vset1(64), keyed = vset1(KEYED);
      const std::uint8_t* ptr[W];
      for (std::size_t k = 1; k < ITEM_BLOCKS; ++k) {
        for (std::size_t l = 0; l < W; ++l) ptr[l] = at[l] + 16 + (k - 1) * BLOCK;
        load_blocks(ptr, m);
        compress(cv, m, zero, zero, full, keyed);
      }
      // The last 48 bytes: words 4..15 of the item's last block.
      for (std::size_t l = 0; l < W; ++l) ptr[l] = at[l] + ITEM - BLOCK;
      load_blocks(ptr, t);
      for (int w = 0; w < 12; ++w) m[w] = t[w + 4];
      for (int w = 12; w < 16; ++w) m[w] = zero;
      compress(cv, m, zero, zero, vset1(48), vset1(KEYED | CHUNK_END | ROOT));
      for (int w = 0; w < 8; ++w) state[w] = cv[w];
    }
    LaneCvs out;
    out.store(state);
    for (std::size_t l = 0; l < lanes; ++l) out.write(l, final_mixes[base + l].bytes.data());
  }
}

// ---------------------------------------------------------------------------
// Merkle leaves and nodes: independent hashes, W at a time.

void hash_items(const std::uint8_t* items, std::uint64_t count, const KeyWords& key, std::uint8_t* out32) {
  const V zero = vset1(0), full = vset1(64);
  for (std::uint64_t base = 0; base < count; base += W) {
    const std::size_t lanes = static_cast<std::size_t>(std::min<std::uint64_t>(W, count - base));
    V cv[8];
    broadcast_key(cv, key);
    for (std::size_t k = 0; k < ITEM_BLOCKS; ++k) {
      const std::uint8_t* ptr[W];
      for (std::size_t l = 0; l < W; ++l) ptr[l] = l < lanes ? items + (base + l) * ITEM + k * BLOCK : ZERO_BLOCK;
      V m[16];
      load_blocks(ptr, m);
      const std::uint32_t flags =
          KEYED | (k == 0 ? CHUNK_START : 0) | (k == ITEM_BLOCKS - 1 ? CHUNK_END | ROOT : 0);
      compress(cv, m, zero, zero, full, vset1(flags));
    }
    LaneCvs out;
    out.store(cv);
    for (std::size_t l = 0; l < lanes; ++l) out.write(l, out32 + (base + l) * 32);
  }
}

void hash_pairs(const std::uint8_t* pairs, std::uint64_t count, const KeyWords& key, std::uint8_t* out32) {
  const V zero = vset1(0);
  for (std::uint64_t base = 0; base < count; base += W) {
    const std::size_t lanes = static_cast<std::size_t>(std::min<std::uint64_t>(W, count - base));
    V cv[8];
    broadcast_key(cv, key);
    const std::uint8_t* ptr[W];
    for (std::size_t l = 0; l < W; ++l) ptr[l] = l < lanes ? pairs + (base + l) * BLOCK : ZERO_BLOCK;
    V m[16];
    load_blocks(ptr, m);
    compress(cv, m, zero, zero, vset1(64), vset1(KEYED | CHUNK_START | CHUNK_END | ROOT));
    LaneCvs out;
    out.store(cv);
    for (std::size_t l = 0; l < lanes; ++l) out.write(l, out32 + (base + l) * 32);
  }
}

void hash_messages(const std::uint8_t* messages, std::uint64_t count, std::size_t len, const KeyWords* key,
                   std::uint8_t* out32) {
  const V zero = vset1(0);
  const std::size_t blocks = len == 0 ? 1 : (len + BLOCK - 1) / BLOCK;
  KeyWords iv;
  for (int i = 0; i < 8; ++i) iv.w[i] = IV[i];
  const std::uint32_t mode = key ? KEYED : 0;
  alignas(64) std::uint8_t tails[W][BLOCK];
  for (std::uint64_t base = 0; base < count; base += W) {
    const std::size_t lanes = static_cast<std::size_t>(std::min<std::uint64_t>(W, count - base));
    V cv[8];
    broadcast_key(cv, key ? *key : iv);
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::size_t at = k * BLOCK;
      const std::size_t n = std::min(BLOCK, len - at);
      const std::uint8_t* ptr[W];
      for (std::size_t l = 0; l < W; ++l) {
        if (l >= lanes) {
          ptr[l] = ZERO_BLOCK;
        } else if (n == BLOCK) {
          ptr[l] = messages + (base + l) * len + at;
        } else {
          // A last block shorter than 64 bytes is zero-padded.
          std::memset(tails[l], 0, BLOCK);
          if (n) std::memcpy(tails[l], messages + (base + l) * len + at, n);
          ptr[l] = tails[l];
        }
      }
      V m[16];
      load_blocks(ptr, m);
      const std::uint32_t flags = mode | (k == 0 ? CHUNK_START : 0) | (k == blocks - 1 ? CHUNK_END | ROOT : 0);
      compress(cv, m, zero, zero, vset1(static_cast<std::uint32_t>(n)), vset1(flags));
    }
    LaneCvs out;
    out.store(cv);
    for (std::size_t l = 0; l < lanes; ++l) out.write(l, out32 + (base + l) * 32);
  }
}

}  // namespace

const Entry entry{fill_passes, walk, hash_items, hash_pairs};
const MessageEntry messages{hash_messages};
