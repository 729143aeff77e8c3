/*
 * Pairs a typed choice with the label and terms a picker works with, and derives a hash and a
 * printed text for it. `deepHash` and `valueText` choose a branch at compile time from what the
 * type offers, and call themselves for the parts of pairs and ranges, so a vector of pairs needs
 * no code of its own. A type can fit several branches, so their order decides the result.
 * `AppSelectOption` joins these results with its other fields.
 */
#pragma once
// One option of a select or combobox: an immutable value with its label, its enabled flag and the
// further texts the combobox filter matches. Options compare, hash and print deeply: element by
// element for containers, by the value's own equality, hash and text otherwise.

#include <cstddef>
#include <cstdlib>
#include <cxxabi.h>
#include <functional>
#include <memory>
#include <ranges>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmor::ui {

// The name a value type prints under; specialise for a shorter one.
template <typename T>
struct SelectValueName {
  static std::string get() {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so the pointer has to release it with
    // std::free, not delete. On failure the status is nonzero and the mangled name is returned
    // instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(T).name());
  }
};
template <>
struct SelectValueName<std::string> {
  static std::string get() { return "std::string"; }
};

namespace detail {

inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
  // The old seed is shifted into the sum, so order counts: mixing a then b generally ends in
  // another seed than b then a.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
concept StdHashable = requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<std::size_t>;
};
template <typename T>
concept PairLike = requires(const T& v) {
  v.first;
  v.second;
};
template <typename T>
concept HasToStringMember = requires(const T& v) {
  { v.toString() } -> std::convertible_to<std::string>;
};
// Argument-dependent lookup finds a toString declared beside the type, which is how an enum such
// as AppPalette prints as text and not as its number.
template <typename T>
concept HasToStringFree = requires(const T& v) {
  { toString(v) } -> std::convertible_to<std::string>;
};

template <typename T>
std::size_t deepHash(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return std::hash<T>{}(value);
  } else if constexpr (std::is_enum_v<T>) {
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (PairLike<T>) {
    std::size_t seed = deepHash(value.first);
    hashCombine(seed, deepHash(value.second));
    return seed;
  } else if constexpr (std::ranges::range<const T>) {
    // An empty range hashes to this start value. The elements of a map are pairs and go through
    // the branch above.
    std::size_t seed = 0x51ED;
    for (const auto& element : value) hashCombine(seed, deepHash(element));
    return seed;
  } else {
    static_assert(StdHashable<T>, "a select value needs std::hash, or must be an enum, a pair or a range");
    return std::hash<T>{}(value);
  }
}

template <typename T>
std::string valueText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string>) {
    // Has to come before the range branch: a string is a range too, and would print as [a, b, c]
    // instead of abc.
    return std::string(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", value);
  } else if constexpr (HasToStringMember<T>) {
    return value.toString();
  } else if constexpr (HasToStringFree<T>) {
    return toString(value);
  } else if constexpr (PairLike<T>) {
    return valueText(value.first) + ": " + valueText(value.second);
  } else if constexpr (std::ranges::range<const T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      out += valueText(element);
    }
    return out + "]";
  } else if constexpr (std::is_enum_v<T>) {
    return fmt::format("{}", static_cast<std::underlying_type_t<T>>(value));
  } else {
    return fmt::format("{}", value);
  }
}

}  // namespace detail

// Copies are independent values, so the search terms cannot change under an option's users.
template <typename T>
struct AppSelectOption {
  AppSelectOption(T v, std::string l, bool e = true, std::vector<std::string> terms = {})
      : value(std::move(v)), label(std::move(l)), enabled(e), searchTerms(std::move(terms)) {}
  T value;
  std::string label;
  bool enabled = true;
  std::vector<std::string> searchTerms;
  bool operator==(const AppSelectOption&) const = default;

  // The defaulted equality picks up a new field by itself, but the field has to be mixed in here
  // by hand.
  [[nodiscard]] std::size_t hash() const {
    // hash_code may differ between runs of the program, so the result must not be stored.
    std::size_t seed = typeid(AppSelectOption).hash_code();
    detail::hashCombine(seed, detail::deepHash(value));
    detail::hashCombine(seed, std::hash<std::string>{}(label));
    detail::hashCombine(seed, std::hash<bool>{}(enabled));
    detail::hashCombine(seed, detail::deepHash(searchTerms));
    return seed;
  }
  // An int value 3 labelled Three, without terms, gives AppSelectOption<int>(value: 3, label:
  // Three, enabled: true, searchTerms: []).
  [[nodiscard]] std::string toString() const {
    return "AppSelectOption<" + SelectValueName<T>::get() + ">(value: " + detail::valueText(value) +
           ", label: " + label + ", enabled: " + (enabled ? "true" : "false") +
           ", searchTerms: " + detail::valueText(searchTerms) + ")";
  }
};

}  // namespace velmor::ui

template <typename T>
struct std::hash<velmor::ui::AppSelectOption<T>> {
  std::size_t operator()(const velmor::ui::AppSelectOption<T>& option) const { return option.hash(); }
};
