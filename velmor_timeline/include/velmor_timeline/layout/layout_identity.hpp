#pragma once
// LayoutIdentityToken: the identity of a scene, policy, sequence lineage or version.
//
// A token is a 64-bit serial stamped at creation from one process-wide counter and never reused,
// so a token outliving its object can never pass for a newer one (unlike an address). Copies of a
// token are the same identity.

#include <atomic>
#include <compare>
#include <cstdint>

namespace velmor::timeline::layout {

class LayoutIdentityToken {
 public:
  // No identity: serial 0, which fresh() never hands out.
  constexpr LayoutIdentityToken() noexcept = default;
  // A token that no object has held before.
  [[nodiscard]] static LayoutIdentityToken fresh() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return LayoutIdentityToken(next.fetch_add(1, std::memory_order_relaxed));
  }

  [[nodiscard]] constexpr std::uint64_t serial() const noexcept { return serial_; }
  friend constexpr bool operator==(LayoutIdentityToken, LayoutIdentityToken) noexcept = default;

 private:
  constexpr explicit LayoutIdentityToken(std::uint64_t serial) noexcept : serial_(serial) {}
  std::uint64_t serial_ = 0;
};

}  // namespace velmor::timeline::layout
