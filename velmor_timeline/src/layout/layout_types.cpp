#include <velmor_timeline/layout/layout_types.hpp>

#include <fmt/format.h>

#include <limits>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

void throwLayoutOverflow(std::string_view what) {
  throw LayoutNumericOverflow(fmt::format("signed 64-bit overflow during {}", what));
}

namespace {
void requireNonNegativeOrdinal(std::int64_t ordinal) {
  if (ordinal < 0) {
    throw RangeFailure("must be non-negative", "ordinal", 0, std::numeric_limits<std::int64_t>::max());
  }
}

template <class T>
int sign(T a, T b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

LayoutBodyId LayoutBodyId::element(ElementHandle source) {
  return LayoutBodyId(source, std::string(kElementKind), 0, 0);
}

LayoutBodyId LayoutBodyId::derived(std::string kind, std::int64_t ordinal, ElementHandle source, std::int64_t variant) {
  if (kind.empty()) throw ArgumentFailure("kind", "must not be empty", kind);
  if (kind == kElementKind || kind == kReservationKind) throw ArgumentFailure("kind", "reserved identity kind", kind);
  requireNonNegativeOrdinal(ordinal);
  return LayoutBodyId(source, std::move(kind), ordinal, variant);
}

LayoutBodyId LayoutBodyId::reservation(ElementHandle source, std::int64_t ordinal, std::int64_t variant) {
  requireNonNegativeOrdinal(ordinal);
  return LayoutBodyId(source, std::string(kReservationKind), ordinal, variant);
}

int LayoutBodyId::compareTo(const LayoutBodyId& other) const noexcept {
  if (int c = sign(source_.packedKey(), other.source_.packedKey()); c != 0) return c;
  if (int c = kind_.compare(other.kind_); c != 0) return c < 0 ? -1 : 1;
  if (int c = sign(ordinal_, other.ordinal_); c != 0) return c;
  if (int c = sign(variant_, other.variant_); c != 0) return c;
  // Generations beyond 16 bits share a packed key; keep the order consistent with equality.
  return sign(source_.generation(), other.source_.generation());
}

std::size_t LayoutBodyId::hash() const noexcept {
  auto h = mixLayoutHash(static_cast<std::uint64_t>(source_.packedKey()));
  h = combineLayoutHash(h, std::hash<std::string>{}(kind_));
  h = combineLayoutHash(h, static_cast<std::uint64_t>(ordinal_));
  return combineLayoutHash(h, static_cast<std::uint64_t>(variant_));
}

std::string LayoutBodyId::toString() const {
  return fmt::format("LayoutBodyId({}:{}:{}:{})", source_.packedKey(), kind_, ordinal_, variant_);
}

std::string LayoutStackKey::toString() const {
  return fmt::format("LayoutStackKey({}, {})", storyline.toString(), velmor::timeline::toString(side));
}

std::int64_t LayoutPlacement::bottom() const {
  return checked::add_or_throw(top, height, LayoutOverflow{"placement bottom"});
}

}  // namespace velmor::timeline::layout
