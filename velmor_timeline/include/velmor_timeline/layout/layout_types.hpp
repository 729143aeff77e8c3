#pragma once
// Identities and placements of the layout engine.
//
// All values here are immutable after construction, compared by value and freely shared between
// layout versions. Every layout key type has a total order (operator<=>, compareTo) that agrees with
// its equality, and a std::hash that spreads well: the persistent maps derive node priorities from
// it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/model/enums.hpp>

namespace velmor::timeline::layout {

// A 64-bit finaliser: the hashes feed treap priorities through their low 32 bits.
[[nodiscard]] constexpr std::uint64_t mixLayoutHash(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

[[nodiscard]] constexpr std::uint64_t combineLayoutHash(std::uint64_t seed, std::uint64_t value) noexcept {
  return mixLayoutHash(seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)));
}

namespace detail {
// One text shared by every identity that names it: an identity holds its address, so copying,
// comparing for equality and hashing never touch the characters. Entries live for the whole
// process and are made once per distinct text.
struct LayoutInternedText {
  enum class Role : std::uint8_t { other, element, reservation };
  std::string text;
  // std::hash of text, kept so that hashes (and the treap shapes they decide) are those of the text.
  std::size_t hash;
  // The first eight code units, big-endian and zero-padded: texts whose orders differ compare as
  // them, without reading the characters.
  std::uint64_t order;
  // Set on the two reserved kinds, so a kind test reads the entry instead of finding the kind's.
  Role role = Role::other;
};
[[nodiscard]] const LayoutInternedText* internLayoutText(std::string_view text);
// Code unit order of the texts; equal entries are the same address.
[[nodiscard]] inline int compareLayoutTexts(const LayoutInternedText* a, const LayoutInternedText* b) noexcept {
  if (a == b) return 0;
  if (a->order != b->order) return a->order < b->order ? -1 : 1;
  const int c = a->text.compare(b->text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace detail

// The identity of one laid-out body: source element, kind ("element", "reservation" or a derived
// kind such as "caption-cue"), ordinal and variant. Ordered by packed source, kind (code unit by
// code unit), ordinal, then variant. The kind is held as one shared text, so an identity is a small
// plain value.
class LayoutBodyId {
 public:
  static constexpr std::string_view kElementKind = "element";
  static constexpr std::string_view kReservationKind = "reservation";

  // The body of the element itself: kind "element", ordinal 0, variant 0.
  [[nodiscard]] static LayoutBodyId element(ElementHandle source);
  // A body derived by a feature; kind must be non-empty and neither "element" nor "reservation".
  [[nodiscard]] static LayoutBodyId derived(std::string_view kind, std::int64_t ordinal, ElementHandle source,
                                            std::int64_t variant);
  // The placeholder a drag preview reserves for a selected body.
  [[nodiscard]] static LayoutBodyId reservation(ElementHandle source, std::int64_t ordinal, std::int64_t variant);

  [[nodiscard]] ElementHandle source() const noexcept { return source_; }
  [[nodiscard]] const std::string& kind() const noexcept { return kind_->text; }
  [[nodiscard]] std::int64_t ordinal() const noexcept { return ordinal_; }
  [[nodiscard]] std::int64_t variant() const noexcept { return variant_; }

  [[nodiscard]] bool isElement() const noexcept { return kind_->role == detail::LayoutInternedText::Role::element; }
  [[nodiscard]] bool isReservation() const noexcept {
    return kind_->role == detail::LayoutInternedText::Role::reservation;
  }
  // Neither an element nor a reservation entry.
  [[nodiscard]] bool isDerived() const noexcept { return !isElement() && !isReservation(); }

  // -1, 0 or 1.
  [[nodiscard]] int compareTo(const LayoutBodyId& other) const noexcept;
  // Inline: every treap build takes one per entry.
  [[nodiscard]] std::size_t hash() const noexcept {
    auto h = mixLayoutHash(static_cast<std::uint64_t>(source_.packedKey()));
    h = combineLayoutHash(h, kind_->hash);
    h = combineLayoutHash(h, static_cast<std::uint64_t>(ordinal_));
    return combineLayoutHash(h, static_cast<std::uint64_t>(variant_));
  }
  // "LayoutBodyId(<packed source>:<kind>:<ordinal>:<variant>)".
  [[nodiscard]] std::string toString() const;

  // Forced inline: the defaulted one leaves the source handle's comparison a call.
  [[gnu::always_inline]] friend bool operator==(const LayoutBodyId& a, const LayoutBodyId& b) noexcept {
    return a.source_.slot() == b.source_.slot() && a.source_.generation() == b.source_.generation() &&
           a.kind_ == b.kind_ && a.ordinal_ == b.ordinal_ && a.variant_ == b.variant_;
  }
  // Forced inline: every treap walk and merge takes one a step, and a call costs as much as the
  // comparison itself.
  [[gnu::always_inline]] friend std::strong_ordering operator<=>(const LayoutBodyId& a,
                                                                 const LayoutBodyId& b) noexcept {
    // The packed source, slot then the generation's low 16 bits, decides almost every comparison:
    // only equal sources reach the kind.
    if (a.source_.slot() != b.source_.slot()) return a.source_.slot() <=> b.source_.slot();
    if (const auto c = (a.source_.generation() & 0xffff) <=> (b.source_.generation() & 0xffff); c != 0) return c;
    // Equal sources mostly share their kind, one shared text: no text to compare.
    if (a.kind_ == b.kind_) {
      if (const auto c = a.ordinal_ <=> b.ordinal_; c != 0) return c;
      if (const auto c = a.variant_ <=> b.variant_; c != 0) return c;
      return a.source_.generation() <=> b.source_.generation();
    }
    return a.compareTo(b) <=> 0;
  }

 private:
  LayoutBodyId(ElementHandle source, const detail::LayoutInternedText* kind, std::int64_t ordinal,
               std::int64_t variant) noexcept
      : source_(source), kind_(kind), ordinal_(ordinal), variant_(variant) {}
  [[nodiscard]] static const detail::LayoutInternedText* elementKind() noexcept;
  [[nodiscard]] static const detail::LayoutInternedText* reservationKind() noexcept;

  ElementHandle source_;
  const detail::LayoutInternedText* kind_;
  std::int64_t ordinal_;
  std::int64_t variant_;
};

// One stack of connected bodies: one side of one storyline. Ordered by the storyline's packed key,
// then above before below.
struct LayoutStackKey {
  StorylineHandle storyline;
  ConnectionSide side;

  [[nodiscard]] std::string toString() const;
  friend constexpr bool operator==(const LayoutStackKey&, const LayoutStackKey&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const LayoutStackKey& a, const LayoutStackKey& b) noexcept {
    if (auto c = a.storyline.packedKey() <=> b.storyline.packedKey(); c != 0) return c;
    if (auto c = a.storyline.generation() <=> b.storyline.generation(); c != 0) return c;
    return static_cast<int>(a.side) <=> static_cast<int>(b.side);
  }
};

// A band of a stack whose bodies are solved separately; ordered by name, held as one shared text.
class LayoutDomainId {
 public:
  LayoutDomainId() : LayoutDomainId(std::string_view{}) {}
  LayoutDomainId(std::string_view name) : name_(detail::internLayoutText(name)) {}
  LayoutDomainId(const char* name) : LayoutDomainId(std::string_view(name)) {}
  LayoutDomainId(const std::string& name) : LayoutDomainId(std::string_view(name)) {}

  [[nodiscard]] const std::string& name() const noexcept { return name_->text; }
  [[nodiscard]] std::size_t hash() const noexcept { return name_->hash; }
  // "LayoutDomainId(<name>)".
  [[nodiscard]] std::string toString() const { return "LayoutDomainId(" + name() + ")"; }
  friend bool operator==(const LayoutDomainId&, const LayoutDomainId&) = default;
  friend std::strong_ordering operator<=>(const LayoutDomainId& a, const LayoutDomainId& b) noexcept {
    return detail::compareLayoutTexts(a.name_, b.name_) <=> 0;
  }

 private:
  const detail::LayoutInternedText* name_;
};

// The bodies solved together: one domain of one stack. Ordered by key, then domain.
struct LayoutPartition {
  LayoutStackKey key;
  LayoutDomainId domain;

  friend bool operator==(const LayoutPartition&, const LayoutPartition&) = default;
  friend std::strong_ordering operator<=>(const LayoutPartition&, const LayoutPartition&) = default;
};

// Why a placement lies where it lies: the bodies that decided its lane and its near edge.
struct LayoutCertificate {
  std::optional<LayoutBodyId> laneSupport;
  std::optional<LayoutBodyId> topSupport;

  friend bool operator==(const LayoutCertificate&, const LayoutCertificate&) = default;
};

// The solved position of one body: lane counted from 1 outward, top edge in world depth units.
struct LayoutPlacement {
  LayoutBodyId id;
  std::int64_t lane;
  std::int64_t top;
  std::int64_t height;
  LayoutPartition partition;
  LayoutCertificate certificate;

  // top + height, checked under "placement bottom".
  [[nodiscard]] std::int64_t bottom() const;
  friend bool operator==(const LayoutPlacement&, const LayoutPlacement&) = default;
};

// Placements are shared immutable objects: a layout version hands out the stored object itself
// when projection does not move it.
using LayoutPlacementRef = std::shared_ptr<const LayoutPlacement>;

}  // namespace velmor::timeline::layout

template <>
struct std::hash<velmor::timeline::layout::LayoutBodyId> {
  std::size_t operator()(const velmor::timeline::layout::LayoutBodyId& id) const noexcept { return id.hash(); }
};

template <>
struct std::hash<velmor::timeline::layout::LayoutStackKey> {
  std::size_t operator()(const velmor::timeline::layout::LayoutStackKey& k) const noexcept {
    using namespace velmor::timeline::layout;
    return combineLayoutHash(mixLayoutHash(static_cast<std::uint64_t>(k.storyline.packedKey())),
                             static_cast<std::uint64_t>(k.side));
  }
};

template <>
struct std::hash<velmor::timeline::layout::LayoutDomainId> {
  std::size_t operator()(const velmor::timeline::layout::LayoutDomainId& d) const noexcept {
    return velmor::timeline::layout::mixLayoutHash(d.hash());
  }
};

template <>
struct std::hash<velmor::timeline::layout::LayoutPartition> {
  std::size_t operator()(const velmor::timeline::layout::LayoutPartition& p) const noexcept {
    using namespace velmor::timeline::layout;
    return combineLayoutHash(std::hash<LayoutStackKey>{}(p.key), std::hash<LayoutDomainId>{}(p.domain));
  }
};

template <>
struct std::hash<velmor::timeline::layout::LayoutPlacement> {
  std::size_t operator()(const velmor::timeline::layout::LayoutPlacement& p) const noexcept {
    using namespace velmor::timeline::layout;
    auto h = combineLayoutHash(p.id.hash(), static_cast<std::uint64_t>(p.lane));
    h = combineLayoutHash(h, static_cast<std::uint64_t>(p.top));
    h = combineLayoutHash(h, static_cast<std::uint64_t>(p.height));
    h = combineLayoutHash(h, std::hash<LayoutPartition>{}(p.partition));
    h = combineLayoutHash(h, p.certificate.laneSupport ? p.certificate.laneSupport->hash() : 0);
    return combineLayoutHash(h, p.certificate.topSupport ? p.certificate.topSupport->hash() : 0);
  }
};
