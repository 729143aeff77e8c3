/*
 * Checks, shares, compares and writes JSON values. freezeJson walks a whole tree first and only
 * then moves it behind a shared pointer to const. compactJson turns library exceptions into
 * argument errors.
 */
#include <velmor_agent/model/json.hpp>

#include <cmath>
#include <vector>

#include <velmor_agent/errors.hpp>

namespace velmor::agent {

namespace {

// Built once, on first use, and shared by default FrozenJson objects, which therefore hold an
// empty object and not null.
const std::shared_ptr<const Json>& emptyObject() {
  static const auto empty = std::make_shared<const Json>(Json::object());
  return empty;
}

}  // namespace

FrozenJson::FrozenJson() : value_(emptyObject()) {}

FrozenJson freezeJson(Json value) {
  // An explicit stack keeps deep nesting in this walk off the call stack. It holds pointers into
  // value, which must stay unchanged until the loop ends.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case Json::value_t::object:
        for (const auto& member : v->items()) pending.push_back(&member.value());
        break;
      case Json::value_t::array:
        for (const Json& item : *v) pending.push_back(&item);
        break;
      case Json::value_t::number_float:
        // Writing NaN or infinity with dump would silently give null.
        if (!std::isfinite(v->get<double>())) throwArgument("Expected finite JSON data", "value");
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throwArgument("Expected finite JSON data", "value");
      default:
        break;
    }
  }
  return FrozenJson(std::make_shared<const Json>(std::move(value)));
}

bool sameJson(const Json& a, const Json& b) noexcept {
  if (&a == &b) return true;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameJson(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes match, so finding each key of a in b is enough, and key order plays no part.
    for (const auto& member : a.items()) {
      const auto other = b.find(member.key());
      if (other == b.end() || !sameJson(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string compactJson(const Json& value) {
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing or dropping bytes.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throwArgument(std::string("JSON text cannot be written: ") + e.what());
  }
}

}  // namespace velmor::agent
