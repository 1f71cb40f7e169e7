#include "testkit/chain_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "crypto/hash.hpp"
#include "serialization/encoding.hpp"
#include "support_io/atomic_file.hpp"

namespace corvane::testkit {

namespace {

namespace fs = std::filesystem;

// Bumped whenever TestChain builds different blocks for the same request,
// so files of the old builder are never read again.
constexpr std::string_view FORMAT_TAG = "corvane-test-chain-cache v2";
constexpr std::string_view FILE_SUFFIX = ".v2.chain";
// A block of these chains is about 20 KiB (coinbase and a 16-read proof);
// the read bound per block leaves room for a few transactions.
constexpr std::size_t MAX_CACHED_BLOCK_BYTES = 256 * 1024;
constexpr std::uint64_t MAX_CACHED_SEGMENT_BLOCKS = 100'000;

struct SegmentFile {
  std::string tag;
  std::string name;
  std::vector<Block> blocks;
  CORVANE_FIELDS(tag, name, blocks)
};

// Holds an exclusive lock on a file for its lifetime; no lock when the file
// cannot be opened (the cache then works unguarded, as it would without one).
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

std::string segment_text(const ChainSegment& s) {
  return std::to_string(s.miner_seed) + "x" + std::to_string(s.blocks);
}

// The blocks of a cached segment file of `length` blocks (from its name),
// when it is whole, of this format and name, and links to `parent`; the
// first `count` of them.
std::optional<std::vector<Block>> load_segment(const fs::path& path, std::uint64_t length, const Block& parent,
                                               std::uint64_t count) {
  if (count > length || length > MAX_CACHED_SEGMENT_BLOCKS) return std::nullopt;
  auto text = support_io::read_file_bounded(path, (length + 1) * MAX_CACHED_BLOCK_BYTES);
  if (!text) return std::nullopt;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto file = serialization::decode<SegmentFile>(bytes);
  if (!file || file->tag != FORMAT_TAG || file->name != path.filename().string() || file->blocks.size() != length) {
    return std::nullopt;
  }
  file->blocks.resize(count);
  const BlockHeader* prev = &parent.header;
  for (const auto& b : file->blocks) {
    if (b.header.prev_hash != crypto::block_hash(*prev) || b.header.height != prev->height + 1) return std::nullopt;
    prev = &b.header;
  }
  return std::move(file->blocks);
}

// The cached lengths of segment files "<stem><m>.v2.chain" in `dir`.
std::vector<std::uint64_t> cached_lengths(const fs::path& dir, const std::string& stem) {
  std::vector<std::uint64_t> lengths;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(stem) || !name.ends_with(FILE_SUFFIX)) continue;
    const std::string_view digits =
        std::string_view(name).substr(stem.size(), name.size() - stem.size() - FILE_SUFFIX.size());
    std::uint64_t m = 0;
    const auto [end, errc] = std::from_chars(digits.data(), digits.data() + digits.size(), m);
    if (errc == std::errc() && end == digits.data() + digits.size() && m <= MAX_CACHED_SEGMENT_BLOCKS) {
      lengths.push_back(m);
    }
  }
  return lengths;
}

// Appends `segment` to `chain`: from the shortest cached file of its key
// long enough, else from the longest shorter one extended by mining, the
// result then written back.
void extend_segment(TestChain& chain, const fs::path& dir, const std::string& stem, const ChainSegment& segment) {
  if (segment.blocks == 0) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const FileLock lock(dir / (stem + "lock"));
  const Block parent = chain.tip();
  const auto file_of = [&](std::uint64_t m) { return dir / (stem + std::to_string(m) + std::string(FILE_SUFFIX)); };

  auto lengths = cached_lengths(dir, stem);
  std::sort(lengths.begin(), lengths.end());
  for (const std::uint64_t m : lengths) {
    if (m < segment.blocks) continue;
    if (auto blocks = load_segment(file_of(m), m, parent, segment.blocks)) {
      for (auto& b : *blocks) chain.append(std::move(b));
      return;
    }
  }
  std::vector<Block> mined;
  for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) {
    if (*it >= segment.blocks) continue;
    if (auto blocks = load_segment(file_of(*it), *it, parent, *it)) {
      mined = std::move(*blocks);
      break;
    }
  }
  for (const auto& b : mined) chain.append(b);

  const TestKey miner = TestKey::from_seed(segment.miner_seed);
  BlockSpec spec;
  spec.miner = &miner;
  while (mined.size() < segment.blocks) mined.push_back(chain.extend(spec));

  const SegmentFile file{std::string(FORMAT_TAG), file_of(segment.blocks).filename().string(), std::move(mined)};
  const auto bytes = serialization::encode(file);
  if (auto w = support_io::write_file_atomic(file_of(segment.blocks), bytes); !w) {
    std::cerr << "test chain cache not written: " << w.error() << "\n";
  }
}

}  // namespace

fs::path chain_cache_dir() {
  if (const char* env = std::getenv("CORVANE_TEST_CHAIN_CACHE"); env != nullptr && *env != '\0') return env;
#ifdef CORVANE_TEST_CHAIN_CACHE_DIR
  return CORVANE_TEST_CHAIN_CACHE_DIR;
#else
  return fs::temp_directory_path() / "corvane-test-chain-cache";
#endif
}

TestChain cached_chain(std::string_view chain_id, std::span<const ChainSegment> segments) {
  TestChain chain{std::string(chain_id)};
  const fs::path dir = chain_cache_dir();
  std::string stem(chain_id);
  for (const auto& segment : segments) {
    std::string segment_stem = stem;
    segment_stem.append("+").append(std::to_string(segment.miner_seed)).append("x");
    extend_segment(chain, dir, segment_stem, segment);
    stem.append("+").append(segment_text(segment));
  }
  return chain;
}

TestChain cached_chain(std::string_view chain_id, std::uint64_t blocks) {
  const ChainSegment only{DEFAULT_MINER_SEED, blocks};
  return cached_chain(chain_id, std::span(&only, 1));
}

}  // namespace corvane::testkit
