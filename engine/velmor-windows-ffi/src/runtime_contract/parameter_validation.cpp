#include <velmor_ffi/parameter_validation.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/platform_name.hpp>
#include <velmor_playback_contract/platform_exclusion.hpp>

namespace velmor::ffi {
namespace {

using json = nlohmann::json;

// The place of a value in the request. Kept as a chain of stack frames and written out only when
// a failure names it, so checking a large array builds no text per element.
class ValuePath {
 public:
  explicit ValuePath(std::string_view root) noexcept : root_(root) {}
  ValuePath(const ValuePath& parent, std::string_view member) noexcept : parent_(&parent), root_(member) {}
  ValuePath(const ValuePath& parent, std::size_t index) noexcept : parent_(&parent), index_(index), is_index_(true) {}

  [[nodiscard]] std::string text() const {
    std::string out;
    append_to(out);
    return out;
  }

 private:
  void append_to(std::string& out) const {
    if (parent_ == nullptr) {
      out.append(root_);
      return;
    }
    parent_->append_to(out);
    if (is_index_) {
      fmt::format_to(std::back_inserter(out), "[{}]", index_);
    } else {
      out.push_back('.');
      out.append(root_);
    }
  }

  const ValuePath* parent_ = nullptr;
  std::string_view root_;  // the root's text, or this member's name
  std::size_t index_ = 0;
  bool is_index_ = false;
};

const json& empty_schema() {
  static const json schema = json::object();
  return schema;
}

// A keyword of a schema, or null when the schema is not an object or lacks it.
const json* keyword(const json& schema, std::string_view name) {
  if (!schema.is_object()) return nullptr;
  const auto found = schema.find(name);
  return found == schema.end() ? nullptr : &*found;
}

bool keyword_is_true(const json& schema, std::string_view name) {
  const json* value = keyword(schema, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A count bound ("minItems", "minLength"): a non-negative integer, else no bound.
std::optional<std::uint64_t> count_keyword(const json& schema, std::string_view name) {
  const json* value = keyword(schema, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

const json* array_keyword(const json& schema, std::string_view name) {
  const json* value = keyword(schema, name);
  return value != nullptr && value->is_array() ? value : nullptr;
}

json unsupported_parameter_error(const std::string& path) {
  return not_implemented_error_object(
      fmt::format("Runtime parameter is not implemented on {}: {}", kPlatformName, path), path);
}

// Digits only, at least one, no leading zero unless the number is zero itself.
bool is_canonical_digits(std::string_view digits) noexcept {
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return digits.size() == 1 || digits.front() != '0';
}

bool parse_magnitude(std::string_view digits, std::uint64_t& magnitude) noexcept {
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  return error == std::errc{} && end == digits.data() + digits.size();
}

bool is_uint64_text(std::string_view text) noexcept {
  std::uint64_t magnitude = 0;
  return is_canonical_digits(text) && parse_magnitude(text, magnitude);
}

bool is_int64_text(std::string_view text) noexcept {
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  if (!is_canonical_digits(digits) || !parse_magnitude(digits, magnitude)) return false;
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return negative ? magnitude <= largest + 1 : magnitude <= largest;
}

// At least `wanted` Unicode scalars in the UTF-8 text.
bool has_scalars(std::string_view text, std::uint64_t wanted) noexcept {
  std::uint64_t scalars = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++scalars;  // lead bytes start a scalar
    if (scalars >= wanted) return true;
  }
  return scalars >= wanted;
}

// JSON equality where kinds must match: 1 and 1.0 differ, as do an unsigned and a signed 1.
bool same_value(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
      if (left.key() != right.key() || !same_value(*left, *right)) return false;
    }
    return true;
  }
  return a == b;
}

bool is_allowed_value(const json& values, const json& value) {
  for (const auto& allowed : values) {
    if (same_value(allowed, value)) return true;
  }
  return false;
}

// A schema's keywords, read once per request: a long array checks each element against the same
// few schema objects, which then cost one hash lookup instead of a dozen member searches.
struct SchemaNode {
  enum class Type { none, object, array, boolean, string, number, integer, int64String, uint64String };
  bool nullable = false;
  bool unsupported = false;  // lists this platform
  const json* ref = nullptr;
  const json* alternatives = nullptr;
  const json* values = nullptr;
  Type type = Type::none;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  const json* items = nullptr;
  const json* required = nullptr;
  const json* properties = nullptr;
  const json* additional = nullptr;
  bool open = false;
  const json* minimum = nullptr;
  const json* maximum = nullptr;
  std::optional<std::uint64_t> min_length;
  // The properties with a "default", in name order.
  struct Default {
    const std::string* name;
    const json* property;
    const json* value;
  };
  std::vector<Default> defaults;
};

SchemaNode::Type type_of(const json* type) {
  using Type = SchemaNode::Type;
  if (type == nullptr || !type->is_string()) return Type::none;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "object") return Type::object;
  if (name == "array") return Type::array;
  if (name == "boolean") return Type::boolean;
  if (name == "string") return Type::string;
  if (name == "number") return Type::number;
  if (name == "integer") return Type::integer;
  if (name == "int64String") return Type::int64String;
  if (name == "uint64String") return Type::uint64String;
  return Type::none;
}

SchemaNode read_schema(const json& schema) {
  SchemaNode node;
  node.nullable = keyword_is_true(schema, "nullable");
  const json* platforms = keyword(schema, "unsupported");
  node.unsupported = platforms != nullptr && playback_contract::find_windows_entry(*platforms);
  if (const json* reference = keyword(schema, "ref"); reference != nullptr && reference->is_string()) {
    node.ref = reference;
  }
  node.alternatives = array_keyword(schema, "alternatives");
  node.values = array_keyword(schema, "values");
  node.type = type_of(keyword(schema, "type"));
  node.min_items = count_keyword(schema, "minItems");
  node.max_items = count_keyword(schema, "maxItems");
  node.items = keyword(schema, "items");
  node.required = array_keyword(schema, "required");
  node.properties = keyword(schema, "properties");
  if (node.properties != nullptr && !node.properties->is_object()) node.properties = nullptr;
  node.additional = keyword(schema, "additional");
  node.open = keyword_is_true(schema, "open");
  if (const json* minimum = keyword(schema, "minimum"); minimum != nullptr && minimum->is_number()) {
    node.minimum = minimum;
  }
  if (const json* maximum = keyword(schema, "maximum"); maximum != nullptr && maximum->is_number()) {
    node.maximum = maximum;
  }
  node.min_length = count_keyword(schema, "minLength");
  if (node.properties != nullptr) {
    for (const auto& [name, property] : node.properties->get_ref<const json::object_t&>()) {
      if (const json* fallback = keyword(property, "default")) node.defaults.push_back({&name, &property, fallback});
    }
  }
  return node;
}

bool min_length_met(const SchemaNode& node, std::string_view text) noexcept {
  return !node.min_length || has_scalars(text, *node.min_length);
}

using Verdict = std::expected<void, json>;

// Checks a value where it lies. `Value` is `json` when the check writes the absent members that
// have a "default" into the value, and `const json` while an alternative is only tried: then
// nothing is written and every default it would have written is counted instead.
class Validator {
 public:
  explicit Validator(const json& definitions) noexcept : definitions_(definitions) {}

  template <class Value>
  Verdict validate(Value& value, const json& written, const ValuePath& path) const {
    const SchemaNode& node = node_of(written);
    if (value.is_null() && node.nullable) return {};
    if (auto checked = validate_resolved(value, resolve(written, node), path); !checked) return checked;
    // Checked on every node that lists platforms, alternatives included, so a refused value
    // never slips through an accepting alternative.
    if (node.unsupported) return unsupported(path);
    return {};
  }

  template <class Value>
  Verdict validate_items(Value& elements, const json& items, const ValuePath& path) const {
    auto& array = elements.template get_ref<Ref<Value, json::array_t>>();
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (auto element = validate(array[i], items, ValuePath(path, i)); !element) return element;
    }
    return {};
  }

 private:
  template <class Value, class Part>
  using Ref = std::conditional_t<std::is_const_v<Value>, const Part&, Part&>;
  template <class Value>
  static constexpr bool kWrites = !std::is_const_v<Value>;

  // The schema objects live for the whole request (the contract document or the caller's).
  const SchemaNode& node_of(const json& schema) const {
    auto found = nodes_.find(&schema);
    if (found == nodes_.end()) found = nodes_.emplace(&schema, read_schema(schema)).first;
    return found->second;
  }

  // One level of "ref"; an unknown name resolves to the empty schema, which refuses everything.
  const json& resolve(const json& written, const SchemaNode& node) const {
    if (node.ref == nullptr) return written;
    const auto found = definitions_.find(node.ref->get_ref<const std::string&>());
    return found == definitions_.end() ? empty_schema() : *found;
  }

  template <class Value>
  Verdict validate_resolved(Value& value, const json& schema, const ValuePath& path) const {
    const SchemaNode& node = node_of(schema);
    if (node.alternatives != nullptr) return validate_alternatives(value, *node.alternatives, path);
    const std::size_t missing = missing_defaults_;
    if (auto checked = validate_type(value, node, path); !checked) return checked;
    if (node.values != nullptr && !allowed(value, node, missing)) return invalid(path);
    return {};
  }

  // "values" compares the value with its defaults written; a tried value that lacks some is
  // compared as a copy with them written. `Value&`, not `const Value&`, so a tried value keeps
  // `Value` const.
  template <class Value>
  bool allowed(Value& value, const SchemaNode& node, std::size_t missing_before) const {
    if (kWrites<Value> || missing_defaults_ == missing_before) return is_allowed_value(*node.values, value);
    json written = value;
    if (!validate_type(written, node, ValuePath(""))) return false;
    return is_allowed_value(*node.values, written);
  }

  // The first alternative that accepts wins; the others' errors are dropped, so none is written
  // out while alternatives are tried. Each is tried without writing; the one that accepts writes
  // its defaults, when it has any to write.
  template <class Value>
  Verdict validate_alternatives(Value& value, const json& alternatives, const ValuePath& path) const {
    ++trying_;
    for (const auto& alternative : alternatives) {
      const std::size_t missing = missing_defaults_;
      if (!validate(std::as_const(value), alternative, path)) continue;
      --trying_;
      if constexpr (kWrites<Value>) {
        if (missing_defaults_ != missing) return validate(value, alternative, path);
      }
      return {};
    }
    --trying_;
    return invalid(path);
  }

  // A refusal: the error object, or a placeholder while an alternative is tried.
  Verdict invalid(const ValuePath& path) const {
    if (trying_ > 0) return std::unexpected(json());
    return std::unexpected(invalid_parameter_error(path.text()));
  }
  Verdict unsupported(const ValuePath& path) const {
    if (trying_ > 0) return std::unexpected(json());
    return std::unexpected(unsupported_parameter_error(path.text()));
  }

  template <class Value>
  Verdict validate_type(Value& value, const SchemaNode& node, const ValuePath& path) const {
    using Type = SchemaNode::Type;
    if (node.type == Type::object) return validate_object(value, node, path);
    if (node.type == Type::array) return validate_array(value, node, path);
    if (scalar_matches(node, value)) return {};
    return invalid(path);
  }

  static bool scalar_matches(const SchemaNode& node, const json& value) {
    using Type = SchemaNode::Type;
    switch (node.type) {
      case Type::boolean:
        return value.is_boolean();
      case Type::string:
        return value.is_string() && min_length_met(node, value.get_ref<const std::string&>());
      case Type::number:
        return value.is_number() && number_matches(value, node);
      case Type::integer:
        return value.is_number_integer() && number_matches(value, node);
      case Type::int64String:
        return value.is_string() && is_int64_text(value.get_ref<const std::string&>());
      case Type::uint64String:
        return value.is_string() && is_uint64_text(value.get_ref<const std::string&>());
      default:
        return false;
    }
  }

  static bool number_matches(const json& value, const SchemaNode& node) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return false;
    if (node.minimum != nullptr && number < node.minimum->get<double>()) return false;
    return !(node.maximum != nullptr && number > node.maximum->get<double>());
  }

  template <class Value>
  Verdict validate_array(Value& value, const SchemaNode& node, const ValuePath& path) const {
    if (!value.is_array()) return invalid(path);
    if (node.min_items && value.size() < *node.min_items) return invalid(path);
    if (node.max_items && value.size() > *node.max_items) return invalid(path);
    return validate_items(value, node.items != nullptr ? *node.items : empty_schema(), path);
  }

  // The members in name order, then the absent ones with a "default", in name order.
  template <class Value>
  Verdict validate_object(Value& value, const SchemaNode& node, const ValuePath& path) const {
    if (!value.is_object()) return invalid(path);
    auto& object = value.template get_ref<Ref<Value, json::object_t>>();
    if (node.required != nullptr) {
      for (const auto& name : *node.required) {
        if (name.is_string() && !object.contains(name.get_ref<const std::string&>())) return invalid(path);
      }
    }
    const json* properties = node.properties;
    for (auto& [name, member] : object) {
      const json* member_schema = properties != nullptr ? keyword(*properties, name) : nullptr;
      if (member_schema == nullptr) member_schema = node.additional;
      if (member_schema == nullptr) {
        if (!node.open) return invalid(path);
        continue;
      }
      if (auto checked = validate(member, *member_schema, ValuePath(path, name)); !checked) return checked;
    }
    for (const auto& fallback : node.defaults) {
      if (object.contains(*fallback.name)) continue;
      ++missing_defaults_;
      const ValuePath place(path, *fallback.name);
      if constexpr (kWrites<Value>) {
        json written = *fallback.value;
        if (auto checked = validate(written, *fallback.property, place); !checked) return checked;
        object.emplace(*fallback.name, std::move(written));
      } else if (auto checked = validate(*fallback.value, *fallback.property, place); !checked) {
        return checked;
      }
    }
    return {};
  }

  const json& definitions_;
  mutable std::unordered_map<const json*, SchemaNode> nodes_;
  mutable int trying_ = 0;                    // alternatives being tried around the value in hand
  mutable std::size_t missing_defaults_ = 0;  // defaults met so far, written or only counted
};

const json& contract_definitions() {
  const auto& document = contract_document();
  const auto found = document.find("definitions");
  return found == document.end() ? empty_schema() : *found;
}

}  // namespace

std::expected<void, json> normalise_parameters(json& value, const json& schema, std::string_view path) {
  return Validator(contract_definitions()).validate(value, schema, ValuePath(path));
}

std::expected<json, json> validate_parameters(const json& value, const json& schema, std::string_view path) {
  json normalised = value;
  if (auto checked = normalise_parameters(normalised, schema, path); !checked) return std::unexpected(checked.error());
  return normalised;
}

std::expected<json, json> validate_array_items(const json& elements, const json& items, std::string_view path) {
  if (!elements.is_array()) return std::unexpected(invalid_parameter_error(path));
  json normalised = elements;
  const Validator validator(contract_definitions());
  if (auto checked = validator.validate_items(normalised, items, ValuePath(path)); !checked) {
    return std::unexpected(checked.error());
  }
  return normalised;
}

bool check_min_length(const json& schema, std::string_view text) noexcept {
  const auto wanted = count_keyword(schema, "minLength");
  return !wanted || has_scalars(text, *wanted);
}

json invalid_parameter_error(std::string_view path) {
  return error_object(ErrorCode::invalidArgument, fmt::format("Invalid runtime parameter: {}", path));
}

}  // namespace velmor::ffi
