#pragma once
// Dataset items: 512 bytes each, held back to back in one buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::vporam {

inline constexpr std::size_t ITEM_SIZE = 512;
using Item = std::array<std::uint8_t, ITEM_SIZE>;

// A read-only view of count() items; item i is bytes 512·i to 512·i + 511.
class ItemsView {
 public:
  ItemsView() = default;
  // Whole items only: trailing bytes short of an item are not part of the view.
  explicit ItemsView(std::span<const std::uint8_t> bytes)
      : data_(bytes.data()), count_(bytes.size() / ITEM_SIZE) {}

  std::uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::span<const std::uint8_t, ITEM_SIZE> operator[](std::uint64_t i) const {
    return std::span<const std::uint8_t, ITEM_SIZE>(data_ + i * ITEM_SIZE, ITEM_SIZE);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, count_ * ITEM_SIZE}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint64_t count_ = 0;
};

}  // namespace corvane::vporam
