#pragma once
// Identity of the values a persistent structure stores: the test behind "an update that changes
// nothing returns the receiver" and behind change walks that report only changed entries.
// Pointer-like values (Ref, shared_ptr) are identical when they point at the same object, values
// with isIdenticalTo by it, other values when they compare equal; values with none of these never.

#include <concepts>
#include <memory>
#include <type_traits>

#include <velmor_timeline/engine/ref.hpp>

namespace velmor::timeline {

namespace detail {
template <class T>
struct IsPointerLike : std::false_type {};
template <class T>
struct IsPointerLike<Ref<T>> : std::true_type {};
template <class T>
struct IsPointerLike<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

template <class V>
[[nodiscard]] bool identical(const V& a, const V& b) noexcept {
  if constexpr (detail::IsPointerLike<V>::value) {
    return a.get() == b.get();
  } else if constexpr (requires { a.isIdenticalTo(b); }) {
    return a.isIdenticalTo(b);
  } else if constexpr (std::equality_comparable<V>) {
    return a == b;
  } else {
    return false;
  }
}

// Two possibly absent values: both absent, or both present and identical.
template <class V>
[[nodiscard]] bool identical(const V* a, const V* b) noexcept {
  if (a == nullptr || b == nullptr) return a == b;
  return identical(*a, *b);
}

}  // namespace velmor::timeline
