#pragma once
// The machinery behind the settings database's row and partial-row types: each type lists its
// fields once (column name, field name, member) in table order, and equality, hashing, the text
// form, the JSON map and the SQL conversions are derived from that list.
//
// A row field holds its value (`std::optional` for a nullable column). A partial-row ("companion")
// field is `Absent<T>`: present with a value or absent; for a nullable column T is itself an
// optional, so "present and null" and "absent" differ.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_sqlite/sqlite.hpp>

namespace velmor::persistence {

using SqlValue = sqlite::Value;
using SqlArgs = std::vector<SqlValue>;

template <class T>
using Absent = std::optional<T>;

// A stored value that its column's type cannot hold.
class RecordDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class Owner, class T>
struct RecordField {
  std::string_view column;
  std::string_view name;
  T Owner::* member;
  bool secret = false;  // the text form never shows the value
};

template <class Owner, class T>
constexpr RecordField<Owner, T> recordField(std::string_view column, std::string_view name, T Owner::* member,
                                            bool secret = false) {
  return {column, name, member, secret};
}

// A type's fields in table order: one slot a field, made by aggregate initialisation. A std::tuple
// of them would resolve its constructors' constraints for each of the tables' types in every
// source that includes them.
template <std::size_t I, class Field>
struct FieldSlot {
  Field field;
};

template <class Indices, class... Fields>
struct FieldListOf;

template <std::size_t... I, class... Fields>
struct FieldListOf<std::index_sequence<I...>, Fields...> : FieldSlot<I, Fields>... {
  // fn(field...), in table order.
  template <class Fn>
  constexpr decltype(auto) apply(Fn&& fn) const {
    return std::forward<Fn>(fn)(static_cast<const FieldSlot<I, Fields>&>(*this).field...);
  }
};

template <class... Fields>
using FieldList = FieldListOf<std::index_sequence_for<Fields...>, Fields...>;

template <class... Fields>
constexpr FieldList<Fields...> fieldList(Fields... fields) {
  return {{fields}...};
}

template <class T>
concept SettingsRecord = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  { T::kTable } -> std::convertible_to<std::string_view>;
  T::fields();
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
SqlValue toSql(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? toSql(*value) : SqlValue(sqlite::Null{});
  } else if constexpr (std::is_same_v<T, bool>) {
    return SqlValue(static_cast<std::int64_t>(value ? 1 : 0));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return SqlValue(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return SqlValue(value);
  } else {
    static_assert(std::is_same_v<T, std::string>);
    return SqlValue(value);
  }
}

[[noreturn]] void failDecode(std::string_view column, std::string_view expected);

template <class T>
T fromSql(const SqlValue& value, std::string_view column) {
  if constexpr (IsOptional<T>::value) {
    if (std::holds_alternative<sqlite::Null>(value)) return std::nullopt;
    return fromSql<typename T::value_type>(value, column);
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto* number = std::get_if<std::int64_t>(&value);
    if (number == nullptr || (*number != 0 && *number != 1)) failDecode(column, "a boolean 0 or 1");
    return *number == 1;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    const auto* number = std::get_if<std::int64_t>(&value);
    if (number == nullptr) failDecode(column, "an integer");
    return *number;
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<double>(*number);
    failDecode(column, "a real");
  } else {
    static_assert(std::is_same_v<T, std::string>);
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) failDecode(column, "a text");
    return *text;
  }
}

void appendValueText(std::string& out, bool value);
void appendValueText(std::string& out, std::int64_t value);
void appendValueText(std::string& out, double value);
void appendValueText(std::string& out, const std::string& value);

template <class T>
void appendFieldText(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "null";
    return;
  }
  appendValueText(out, *value);
}
template <class T>
void appendFieldText(std::string& out, const T& value) {
  appendValueText(out, value);
}

template <class T>
nlohmann::json toJsonValue(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? toJsonValue(*value) : nlohmann::json(nullptr);
  } else {
    return nlohmann::json(value);
  }
}

inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t hashValue(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? hashValue(*value) * 31 + 1 : 0;
  } else {
    return std::hash<T>{}(value);
  }
}

// A companion's present fields as (column, value) in table order.
template <class C>
std::vector<std::pair<std::string_view, SqlValue>> presentColumns(const C& companion) {
  std::vector<std::pair<std::string_view, SqlValue>> out;
  C::fields().apply([&](const auto&... field) {
    (
        [&] {
          if (companion.*(field.member)) out.emplace_back(field.column, toSql(*(companion.*(field.member))));
        }(),
        ...);
  });
  return out;
}

}  // namespace detail

// "Type(field: value, …)": a null value is "null", an absent companion field "absent", and a
// secret field (the MCP token) "<redacted>".
template <SettingsRecord R>
std::string toString(const R& record) {
  std::string out(R::kTypeName);
  out += '(';
  bool first = true;
  R::fields().apply([&](const auto&... field) {
    (
        [&] {
          if (!first) out += ", ";
          first = false;
          out += field.name;
          out += ": ";
          const auto& value = record.*(field.member);
          if constexpr (requires { typename R::Row; }) {
            if (!value) {
              out += "absent";
              return;
            }
          }
          if (field.secret) {
            out += "<redacted>";
          } else if constexpr (requires { typename R::Row; }) {
            detail::appendFieldText(out, *value);
          } else {
            detail::appendFieldText(out, value);
          }
        }(),
        ...);
  });
  out += ')';
  return out;
}

template <SettingsRecord R>
std::size_t hashOf(const R& record) {
  std::size_t seed = std::hash<std::string_view>{}(R::kTypeName);
  R::fields().apply(
      [&](const auto&... field) { (detail::hashCombine(seed, detail::hashValue(record.*(field.member))), ...); });
  return seed;
}

// The row as a JSON map keyed by field name.
template <SettingsRecord R>
nlohmann::json toJson(const R& row) {
  nlohmann::json out = nlohmann::json::object();
  R::fields().apply(
      [&](const auto&... field) { ((out[std::string(field.name)] = detail::toJsonValue(row.*(field.member))), ...); });
  return out;
}

// The row from values in table column order.
template <SettingsRecord R>
R rowFromValues(const std::vector<SqlValue>& values) {
  R row{};
  std::size_t index = 0;
  R::fields().apply([&](const auto&... field) {
    ((row.*(field.member) =
          detail::fromSql<std::remove_cvref_t<decltype(row.*(field.member))>>(values.at(index++), field.column)),
     ...);
  });
  return row;
}

// The quoted column list of a row type, in table order: "a", "b".
template <SettingsRecord R>
std::string columnList() {
  std::string out;
  R::fields().apply(
      [&](const auto&... field) { ((out += (out.empty() ? "\"" : ", \""), out += field.column, out += '"'), ...); });
  return out;
}

}  // namespace velmor::persistence

template <velmor::persistence::SettingsRecord R>
struct std::hash<R> {
  std::size_t operator()(const R& record) const { return velmor::persistence::hashOf(record); }
};
