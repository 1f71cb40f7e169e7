#include "vporam/buffer.hpp"

#include <sys/mman.h>

#include <utility>

namespace corvane::vporam {

namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
}  // namespace

support::Result<void, MemoryError> check_memory(std::uint64_t needed, MemoryLimit limit) {
  if (limit && needed > *limit) return support::err(MemoryError{needed, *limit});
  return {};
}

std::optional<LargeBuffer> LargeBuffer::allocate(std::size_t bytes) {
  if (bytes == 0) return LargeBuffer{};
  const bool huge = bytes >= HUGE_PAGE;
  // Over-reserve by one huge page so that the start can be aligned to it; the
  // slack on both sides is handed back at once.
  const std::size_t span = huge ? bytes + HUGE_PAGE : bytes;
  if (span < bytes) return std::nullopt;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  auto* base = static_cast<std::uint8_t*>(p);
  if (!huge) return LargeBuffer(base, bytes);

  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  const std::size_t head = (HUGE_PAGE - addr % HUGE_PAGE) % HUGE_PAGE;
  std::uint8_t* start = base + head;
  // Page-align the end of the kept region before trimming the tail.
  const std::size_t page = 4096;
  const std::size_t kept = (bytes + page - 1) / page * page;
  if (head) ::munmap(base, head);
  if (span - head > kept) ::munmap(start + kept, span - head - kept);
  ::madvise(start, kept, MADV_HUGEPAGE);  // advice only; refusal changes nothing
  return LargeBuffer(start, bytes);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() { release(); }

void LargeBuffer::release() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

support::Result<LargeBuffer, MemoryError> reserve(std::uint64_t bytes, MemoryLimit limit) {
  CORVANE_TRY(check_memory(bytes, limit));
  auto buf = LargeBuffer::allocate(bytes);
  if (!buf) return support::err(MemoryError{bytes, std::nullopt});
  return std::move(*buf);
}

}  // namespace corvane::vporam
