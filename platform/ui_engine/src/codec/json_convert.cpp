/*
 * Converts channel values to ordered JSON and back by walking the tree recursively. Whatever has
 * no counterpart, such as a NaN, a map key that isn't text or nesting past the limit, is thrown as
 * a std::string from inside the walk and becomes an unexpected result in the two public functions.
 * A round trip doesn't keep every type: bytes and typed number lists turn into plain JSON arrays,
 * which come back as generic lists.
 */
#include <velmor_ui_engine/json_convert.hpp>

#include <cmath>
#include <limits>

namespace velmor::ui_engine {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json numberArray(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T v : list) {
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(v)) throw std::string("non-finite number has no JSON form");
    }
    out.push_back(v);
  }
  return out;
}

Json toJson(const ChannelValue& value, int depth);

struct ToJson {
  // Level of the value being converted; list elements and map values are converted at depth + 1.
  int depth;
  Json operator()(std::monostate) const { return nullptr; }
  Json operator()(bool b) const { return b; }
  Json operator()(std::int32_t i) const { return i; }
  Json operator()(std::int64_t i) const { return i; }
  Json operator()(double d) const {
    if (!std::isfinite(d)) throw std::string("non-finite number has no JSON form");
    return d;
  }
  Json operator()(const std::string& s) const { return s; }
  Json operator()(const ChannelBytes& b) const { return numberArray(b); }
  Json operator()(const std::vector<std::int32_t>& l) const { return numberArray(l); }
  Json operator()(const std::vector<std::int64_t>& l) const { return numberArray(l); }
  Json operator()(const std::vector<float>& l) const { return numberArray(l); }
  Json operator()(const std::vector<double>& l) const { return numberArray(l); }
  Json operator()(const ChannelList& l) const {
    Json out = Json::array();
    for (const auto& e : l) out.push_back(toJson(e, depth + 1));
    return out;
  }
  Json operator()(const ChannelMap& m) const {
    Json out = Json::object();
    for (const auto& [k, v] : m.entries()) {
      const auto* key = k.as<std::string>();
      if (key == nullptr) throw std::string("map key is not text");
      // A repeated key overwrites the earlier value and keeps its position: a:1, b:2, a:3 gives
      // {"a":3,"b":2}.
      out[*key] = toJson(v, depth + 1);
    }
    return out;
  }
};

Json toJson(const ChannelValue& value, int depth) {
  // The outermost value is level 0, so level 256 still converts and 257 is refused, which bounds
  // the recursion.
  if (depth > 256) throw std::string("nesting too deep");
  return std::visit(ToJson{depth}, static_cast<const ChannelValueVariant&>(value));
}

ChannelValue fromJson(const Json& json, int depth) {
  if (depth > 256) throw std::string("nesting too deep");
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
      return channelInteger(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      // 9223372036854775807 still fits; one more would turn negative in the cast below, so it is
      // refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::string("integer beyond the signed 64-bit range");
      }
      return channelInteger(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return json.get<double>();
    case Json::value_t::string:
      return json.get_ref<const std::string&>();
    case Json::value_t::binary:
      return ChannelBytes(json.get_binary().begin(), json.get_binary().end());
    case Json::value_t::array: {
      ChannelList list;
      list.reserve(json.size());
      for (const auto& e : json) list.push_back(fromJson(e, depth + 1));
      return list;
    }
    case Json::value_t::object: {
      ChannelMap map;
      map.reserve(json.size());
      // Keys in a JSON object are already unique, so append can skip the search that set would
      // make for each one.
      for (const auto& [k, v] : json.items()) map.append(ChannelValue(k), fromJson(v, depth + 1));
      return map;
    }
  }
  return {};
}

}  // namespace

// Only std::string is caught here, so other exceptions, such as a failed allocation, go on to the
// caller.
std::expected<ChannelValue, std::string> channelValueFromJson(const nlohmann::ordered_json& json) {
  try {
    return fromJson(json, 0);
  } catch (std::string& message) {
    return std::unexpected(std::move(message));
  }
}

std::expected<nlohmann::ordered_json, std::string> jsonFromChannelValue(const ChannelValue& value) {
  try {
    return toJson(value, 0);
  } catch (std::string& message) {
    return std::unexpected(std::move(message));
  }
}

}  // namespace velmor::ui_engine
