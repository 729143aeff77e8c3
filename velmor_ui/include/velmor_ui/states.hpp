#pragma once
// Interaction states and state-dependent values: an ordered list of tests, the first that holds
// deciding.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmor::ui {

enum class State : std::uint8_t {
  hovered = 1 << 0,
  focused = 1 << 1,
  pressed = 1 << 2,
  dragged = 1 << 3,
  selected = 1 << 4,
  disabled = 1 << 5,
};

class States {
 public:
  constexpr States() noexcept = default;
  constexpr States(State s) noexcept : bits_(static_cast<std::uint8_t>(s)) {}  // NOLINT: a set of one
  [[nodiscard]] constexpr bool has(State s) const noexcept { return (bits_ & static_cast<std::uint8_t>(s)) != 0; }
  [[nodiscard]] constexpr bool containsAll(States o) const noexcept { return (bits_ & o.bits_) == o.bits_; }
  [[nodiscard]] constexpr bool containsAny(States o) const noexcept { return (bits_ & o.bits_) != 0; }
  [[nodiscard]] constexpr bool empty() const noexcept { return bits_ == 0; }
  constexpr States operator|(States o) const noexcept { return fromBits(bits_ | o.bits_); }
  constexpr bool operator==(const States&) const noexcept = default;

 private:
  static constexpr States fromBits(unsigned b) noexcept {
    States s;
    s.bits_ = static_cast<std::uint8_t>(b);
    return s;
  }
  std::uint8_t bits_ = 0;
};

constexpr States operator|(State a, State b) noexcept { return States(a) | States(b); }

// Holds when every state of `all`, at least one of `any` (when given) and none of `none` is set.
// The empty test ("otherwise") always holds.
struct StateTest {
  States all;
  States any;
  States none;
  [[nodiscard]] constexpr bool holds(States s) const noexcept {
    return s.containsAll(all) && (any.empty() || s.containsAny(any)) && !s.containsAny(none);
  }
  constexpr bool operator==(const StateTest&) const noexcept = default;
};

inline constexpr StateTest otherwise{};
constexpr StateTest whenAll(States s) noexcept { return StateTest{s, {}, {}}; }
constexpr StateTest whenAny(States s) noexcept { return StateTest{{}, s, {}}; }
constexpr StateTest whenNot(States s) noexcept { return StateTest{{}, {}, s}; }

template <typename T>
struct StateValue {
  std::vector<std::pair<StateTest, T>> cases;

  StateValue() = default;
  // A value that holds in every state.
  StateValue(T all) : cases{{otherwise, std::move(all)}} {}  // NOLINT: a constant is a state value
  StateValue(std::initializer_list<std::pair<StateTest, T>> list) : cases(list) {}

  [[nodiscard]] std::optional<T> resolve(States s) const {
    for (const auto& [test, value] : cases) {
      if (test.holds(s)) return value;
    }
    return std::nullopt;
  }
  bool operator==(const StateValue&) const = default;
};

}  // namespace velmor::ui
