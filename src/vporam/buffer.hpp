#pragma once
// Large zero-filled memory for datasets and their trees, reserved in one
// piece, and the caller's memory limit that is checked before reserving.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/result.hpp"
#include "vporam/errors.hpp"

namespace corvane::vporam {

// The most bytes one dataset computation may reserve. The caller measures it
// (memory available on the host, a configured cap); the consensus core never
// looks at the host itself. Empty means unchecked.
using MemoryLimit = std::optional<std::uint64_t>;

// Refuses `needed` bytes that exceed the limit.
support::Result<void, MemoryError> check_memory(std::uint64_t needed, MemoryLimit limit);

// An anonymous private mapping: zero-filled, move-only, released on
// destruction. Regions of 2 MiB or more are aligned to 2 MiB and the kernel
// is asked to back them with huge pages, which matters for the random reads
// of generation and mining.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Nothing when the memory cannot be reserved.
  static std::optional<LargeBuffer> allocate(std::size_t bytes);

  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  LargeBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// check_memory, then LargeBuffer::allocate; a refusal or a failed
// reservation is the MemoryError.
support::Result<LargeBuffer, MemoryError> reserve(std::uint64_t bytes, MemoryLimit limit);

}  // namespace corvane::vporam
