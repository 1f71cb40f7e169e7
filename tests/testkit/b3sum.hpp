#pragma once
// Known answers from outside the code under test: bytes assembled by a test
// are hashed by the separate `b3sum` command-line tool (a test-only package,
// installed by scripts/install-deps.sh). Header-only, so that tests which do
// not link the test kit can use it. Each call writes and removes its own
// temporary files; calls may run on any thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::b3sum {

namespace detail {

inline std::string temp_path(std::string_view tag) {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/corvane-b3sum-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + "-" + std::string(tag);
}

inline void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs the tool with `options` over each of the byte strings (and the key on
// standard input when given); one hex digest per string, or none with a test
// failure when the tool is missing or fails.
inline std::vector<std::string> run_many(const std::string& options,
                                         const std::vector<std::vector<std::uint8_t>>& inputs,
                                         std::span<const std::uint8_t> key = {}) {
  std::vector<std::string> paths;
  const std::string key_path = temp_path("key");
  std::string cmd = "b3sum --no-names " + options;
  for (const auto& bytes : inputs) {
    paths.push_back(temp_path("data"));
    write_file(paths.back(), bytes);
    cmd += " '" + paths.back() + "'";
  }
  if (!key.empty()) {
    write_file(key_path, key);
    cmd += " < '" + key_path + "'";
  }
  cmd += " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    if (status != 0) {
      ADD_FAILURE() << "b3sum failed (is the b3sum package installed?): " << out;
      out.clear();
    }
  } else {
    ADD_FAILURE() << "cannot start b3sum";
  }
  for (const auto& path : paths) std::remove(path.c_str());
  std::remove(key_path.c_str());
  std::vector<std::string> digests;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (end > at) digests.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  if (!out.empty() && digests.size() != inputs.size()) ADD_FAILURE() << "b3sum printed: " << out;
  return digests;
}

inline std::string run(const std::string& options, std::span<const std::uint8_t> bytes,
                       std::span<const std::uint8_t> key = {}) {
  const auto digests = run_many(options, {std::vector<std::uint8_t>(bytes.begin(), bytes.end())}, key);
  return digests.empty() ? "" : digests[0];
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> v;
  auto nib = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    v.push_back(static_cast<std::uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  }
  return v;
}

}  // namespace detail

// Plain BLAKE3 of the bytes, as hex.
inline std::string plain(std::span<const std::uint8_t> bytes) { return detail::run("", bytes); }

// The 32-byte key derived from `context` over empty key material.
inline std::vector<std::uint8_t> derived_key(std::string_view context) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::uint8_t>, std::less<>> known;
  const std::lock_guard lock(mutex);
  const auto it = known.find(context);
  if (it != known.end()) return it->second;
  auto key = detail::from_hex(detail::run("--derive-key '" + std::string(context) + "'", {}));
  if (key.size() == 32) known.emplace(std::string(context), key);
  return key;
}

// Keyed BLAKE3 of the bytes under the key derived from `context`, `length`
// output bytes, as hex.
inline std::string keyed(std::string_view context, std::span<const std::uint8_t> bytes,
                         std::size_t length = 32) {
  const auto key = derived_key(context);
  if (key.size() != 32) return "";
  return detail::run("--keyed -l " + std::to_string(length), bytes, key);
}

// keyed() of each input, in one run of the tool.
inline std::vector<std::string> keyed_many(std::string_view context,
                                           const std::vector<std::vector<std::uint8_t>>& inputs) {
  const auto key = derived_key(context);
  if (key.size() != 32) return {};
  return detail::run_many("--keyed", inputs, key);
}

// Appends v little-endian in `width` bytes: the layouts are written by hand
// with this rather than with the encoder under test.
inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

// The first eleven header fields as the header's encoding lays them out (the
// 145 bytes of the walk's header preimage; the proof hash and final mix
// follow them in a whole header).
template <class Header>
void put_header_preimage(std::vector<std::uint8_t>& out, const Header& h) {
  put_le(out, h.version, 4);
  put_bytes(out, h.prev_hash.bytes);
  put_bytes(out, h.merkle_root.bytes);
  put_le(out, h.timestamp, 8);
  put_le(out, h.height, 8);
  put_le(out, h.nonce, 8);
  put_le(out, h.difficulty_target, 8);
  put_le(out, h.vporam_tier, 1);
  put_le(out, h.vporam_params_id, 4);
  put_le(out, h.vporam_epoch, 8);
  put_bytes(out, h.vporam_dataset_root.bytes);
}

}  // namespace testkit::b3sum
