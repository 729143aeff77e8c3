/*
 * Builds layout body identities from a source handle, an interned kind, an ordinal and a variant,
 * and gives them a total order and a printable form. The factories validate their input first,
 * then turn the kind into a pointer to one shared text entry, so equal kinds within the process
 * carry the same pointer. That text table is the only mutable state shared here, and a mutex
 * guards it. Numeric overflow in layout arithmetic is reported by exception.
 */
#include <velmor_timeline/layout/layout_types.hpp>

#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include <velmor_timeline/layout/layout_checked.hpp>
#include <velmor_timeline/layout/layout_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline::layout {

void throwLayoutOverflow(std::string_view what) {
  throw LayoutNumericOverflow(fmt::format("signed 64-bit overflow during {}", what));
}

namespace {
// Zero passes. Only the ordinal is restricted: the factories take a negative variant as it is.
void requireNonNegativeOrdinal(std::int64_t ordinal) {
  if (ordinal < 0) {
    throw RangeFailure("must be non-negative", "ordinal", 0, std::numeric_limits<std::int64_t>::max());
  }
}

// Compares instead of subtracting, since the difference of two distant 64-bit values could
// overflow.
template <class T>
int sign(T a, T b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

namespace detail {

namespace {
LayoutInternedText interned(std::string_view text, LayoutInternedText::Role role = LayoutInternedText::Role::other) {
  std::uint64_t order = 0;
  // Packs the first eight bytes with the first one highest, padding short texts with zeros, so
  // comparing two orders as numbers compares those prefixes bytewise: "ab" gives
  // 0x6162000000000000. Texts alike in their first eight bytes get the same order.
  for (std::size_t i = 0; i < 8; ++i) {
    // Without the unsigned cast, a byte above 0x7F could sign-extend and overwrite the bytes
    // already packed.
    order = (order << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0U);
  }
  std::string owned(text);
  // Hashed before the string is moved out below.
  const std::size_t hash = std::hash<std::string>{}(owned);
  return LayoutInternedText{std::move(owned), hash, order, role};
}
}  // namespace

const LayoutInternedText* internLayoutText(std::string_view text) {
  // The kinds and domains every layout names are found without the table.
  static const LayoutInternedText element = interned(LayoutBodyId::kElementKind, LayoutInternedText::Role::element);
  static const LayoutInternedText reservation =
      interned(LayoutBodyId::kReservationKind, LayoutInternedText::Role::reservation);
  static const LayoutInternedText editor = interned("editor");
  static const LayoutInternedText cue = interned("caption-cue");
  for (const LayoutInternedText* known : {&element, &reservation, &editor, &cue}) {
    // Returning before the lock also keeps these four texts out of the table, so none of them gets
    // a second entry.
    if (known->text == text) return known;
  }
  static std::mutex guard;
  static std::unordered_map<std::string_view, const LayoutInternedText*> table;
  // A deque keeps its elements in place as it grows at the end. The table's keys view the text
  // inside the entries and callers hold pointers to them, so entries must not be moved or erased.
  static std::deque<LayoutInternedText> entries;
  const std::lock_guard lock(guard);
  if (const auto found = table.find(text); found != table.end()) return found->second;
  const LayoutInternedText& entry = entries.emplace_back(interned(text));
  table.emplace(entry.text, &entry);
  return &entry;
}

}  // namespace detail

const detail::LayoutInternedText* LayoutBodyId::elementKind() noexcept {
  static const detail::LayoutInternedText* const kind = detail::internLayoutText(kElementKind);
  return kind;
}

const detail::LayoutInternedText* LayoutBodyId::reservationKind() noexcept {
  static const detail::LayoutInternedText* const kind = detail::internLayoutText(kReservationKind);
  return kind;
}

LayoutBodyId LayoutBodyId::element(ElementHandle source) { return LayoutBodyId(source, elementKind(), 0, 0); }

LayoutBodyId LayoutBodyId::derived(std::string_view kind, std::int64_t ordinal, ElementHandle source,
                                   std::int64_t variant) {
  if (kind.empty()) throw ArgumentFailure("kind", "must not be empty", std::string(kind));
  // Otherwise a derived body with ordinal 0 and variant 0 could equal the element's own identity.
  if (kind == kElementKind || kind == kReservationKind) {
    throw ArgumentFailure("kind", "reserved identity kind", std::string(kind));
  }
  requireNonNegativeOrdinal(ordinal);
  return LayoutBodyId(source, detail::internLayoutText(kind), ordinal, variant);
}

LayoutBodyId LayoutBodyId::reservation(ElementHandle source, std::int64_t ordinal, std::int64_t variant) {
  requireNonNegativeOrdinal(ordinal);
  return LayoutBodyId(source, reservationKind(), ordinal, variant);
}

int LayoutBodyId::compareTo(const LayoutBodyId& other) const noexcept {
  if (int c = sign(source_.packedKey(), other.source_.packedKey()); c != 0) return c;
  if (int c = detail::compareLayoutTexts(kind_, other.kind_); c != 0) return c;
  if (int c = sign(ordinal_, other.ordinal_); c != 0) return c;
  if (int c = sign(variant_, other.variant_); c != 0) return c;
  // Generations beyond 16 bits share a packed key; keep the order consistent with equality.
  return sign(source_.generation(), other.source_.generation());
}

// Leaves out the generation, so two ids that differ only there print alike.
std::string LayoutBodyId::toString() const {
  return fmt::format("LayoutBodyId({}:{}:{}:{})", source_.packedKey(), kind_->text, ordinal_, variant_);
}

std::string LayoutStackKey::toString() const {
  return fmt::format("LayoutStackKey({}, {})", storyline.toString(), velmor::timeline::toString(side));
}

std::int64_t LayoutPlacement::bottom() const {
  return checked::add_or_throw(top, height, LayoutOverflow{"placement bottom"});
}

}  // namespace velmor::timeline::layout
