#pragma once
// Stable string identifiers of sequences, storylines, elements, connections and transitions, and
// the payload reference of an element.
//
// An identifier's text is non-empty and trimmed (checked at construction). Two identifiers are
// equal when they have the same kind and the same text: an ElementId and a StorylineId with the
// same text differ.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmor::timeline {

enum class IdentifierKind : std::uint8_t { sequence, storyline, element, connection, transition };

class TimelineIdentifier {
 public:
  [[nodiscard]] const std::string& value() const noexcept { return value_; }
  [[nodiscard]] IdentifierKind kind() const noexcept { return kind_; }
  // The text form is the value itself.
  [[nodiscard]] const std::string& toString() const noexcept { return value_; }

  friend bool operator==(const TimelineIdentifier& a, const TimelineIdentifier& b) noexcept {
    return a.kind_ == b.kind_ && a.value_ == b.value_;
  }
  // Orders by kind, then by text bytes.
  friend auto operator<=>(const TimelineIdentifier& a, const TimelineIdentifier& b) noexcept {
    if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
    return a.value_.compare(b.value_) <=> 0;
  }
  [[nodiscard]] std::size_t hash() const noexcept;

 protected:
  TimelineIdentifier(IdentifierKind kind, std::string value);

 private:
  std::string value_;
  IdentifierKind kind_;
};

// Throws ArgumentFailure("value", "must be nonempty and trimmed", text) unless text is non-empty
// and equal to itself with surrounding white space removed.
void validateIdentifierText(std::string_view text);

#define VELMOR_TIMELINE_IDENTIFIER(Name, Kind)                                                       \
  class Name final : public TimelineIdentifier {                                                     \
   public:                                                                                           \
    explicit Name(std::string value) : TimelineIdentifier(IdentifierKind::Kind, std::move(value)) {} \
  };

VELMOR_TIMELINE_IDENTIFIER(SequenceId, sequence)
VELMOR_TIMELINE_IDENTIFIER(StorylineId, storyline)
VELMOR_TIMELINE_IDENTIFIER(ElementId, element)
VELMOR_TIMELINE_IDENTIFIER(ConnectionId, connection)
VELMOR_TIMELINE_IDENTIFIER(TransitionId, transition)

#undef VELMOR_TIMELINE_IDENTIFIER

// The identifier of a payload document held by the project store. Not a TimelineIdentifier: it
// equals only another PayloadRef with the same text; its hash is that of the text.
class PayloadRef {
 public:
  explicit PayloadRef(std::string value);
  [[nodiscard]] const std::string& value() const noexcept { return value_; }
  [[nodiscard]] const std::string& toString() const noexcept { return value_; }
  friend bool operator==(const PayloadRef&, const PayloadRef&) = default;
  friend auto operator<=>(const PayloadRef& a, const PayloadRef& b) noexcept {
    return a.value_.compare(b.value_) <=> 0;
  }

 private:
  std::string value_;
};

}  // namespace velmor::timeline

template <std::derived_from<velmor::timeline::TimelineIdentifier> T>
struct std::hash<T> {
  std::size_t operator()(const T& id) const noexcept { return id.hash(); }
};

template <>
struct std::hash<velmor::timeline::PayloadRef> {
  std::size_t operator()(const velmor::timeline::PayloadRef& p) const noexcept {
    return std::hash<std::string>{}(p.value());
  }
};
