#include <velmor_project/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <velmor_project/project_exception.hpp>

namespace velmor::project {

namespace {

// Nesting deeper than this is written without the library's recursive writer.
constexpr std::size_t kRecursiveWriteDepth = 256;

// The deepest nesting of the value; throws as writeJson would for a value JSON text cannot hold.
std::size_t writableDepth(const Json& value) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    switch (v->type()) {
      case Json::value_t::object:
        for (const auto& [key, item] : v->items()) pending.emplace_back(&item, depth + 1);
        break;
      case Json::value_t::array:
        for (const Json& item : *v) pending.emplace_back(&item, depth + 1);
        break;
      case Json::value_t::number_float:
        if (!std::isfinite(v->get<double>())) {
          throw DocumentException(DocumentErrorKind::invalidArgument, "JSON cannot hold a number that is not finite");
        }
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw DocumentException(DocumentErrorKind::invalidArgument, "value is not JSON");
      default:
        break;
    }
  }
  return deepest;
}

std::string dumpCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

// The same text as the library's compact writer, from a work list instead of recursion.
std::string writeDeep(const Json& value) {
  struct Frame {
    const Json* value;
    std::size_t next;
  };
  std::string out;
  // One writer for every scalar and key, appending to `out`: the library's dump makes a writer
  // (with its buffers and its own text) at each call.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            Json::error_handler_t::strict);
  std::vector<Frame> open;
  const auto emit = [&](const Json& v) {
    if (v.is_object()) {
      out += '{';
      open.push_back({&v, 0});
    } else if (v.is_array()) {
      out += '[';
      open.push_back({&v, 0});
    } else {
      writer.dump(v, false, false, 0);
    }
  };
  emit(value);
  while (!open.empty()) {
    Frame& top = open.back();
    const std::size_t at = top.next++;
    if (top.value->is_object()) {
      const auto& members = top.value->get_ref<const Json::object_t&>();
      if (at == members.size()) {
        out += '}';
        open.pop_back();
        continue;
      }
      const auto& [key, item] = *(members.begin() + static_cast<std::ptrdiff_t>(at));
      if (at > 0) out += ',';
      writer.dump(Json(key), false, false, 0);
      out += ':';
      emit(item);
    } else {
      const auto& items = top.value->get_ref<const Json::array_t&>();
      if (at == items.size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (at > 0) out += ',';
      emit(items[at]);
    }
  }
  return out;
}

}  // namespace

void checkWritableJson(const Json& value) { (void)writableDepth(value); }

std::string writeJson(const Json& value) {
  const std::size_t depth = writableDepth(value);
  try {
    return depth <= kRecursiveWriteDepth ? dumpCompact(value) : writeDeep(value);
  } catch (const nlohmann::json::exception& e) {
    throw DocumentException(DocumentErrorKind::invalidArgument,
                            std::string("JSON text cannot be written: ") + e.what());
  }
}

namespace {

// Builds the value bottom-up: an object's members are gathered in a movable list and put into
// the object's insertion-ordered map once, at the right size. Growing that map member by member
// (as the library's own reader does) copies every value already in it at each reallocation, since
// its entries have constant keys; nested values would be copied once per level.
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override {
    open_.emplace_back().object = true;
    return true;
  }
  bool key(string_t& value) override {
    open_.back().key = std::move(value);
    return true;
  }
  bool end_object() override {
    Frame frame = std::move(open_.back());
    open_.pop_back();
    return add(objectOf(std::move(frame.members)));
  }
  bool start_array(std::size_t) override {
    open_.emplace_back().object = false;
    return true;
  }
  bool end_array() override {
    Frame frame = std::move(open_.back());
    open_.pop_back();
    return add(Json(std::move(frame.items)));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw DocumentException(DocumentErrorKind::format, std::string("Invalid JSON text: ") + e.what());
  }

  Json take() { return std::move(result_); }

 private:
  struct Frame {
    bool object = false;
    std::string key;
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> items;
  };

  bool add(Json value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (Frame& top = open_.back(); top.object) {
      top.members.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.items.push_back(std::move(value));
    }
    return true;
  }

  // A key given twice keeps its first place and its last value, as the library's reader does.
  static Json objectOf(std::vector<std::pair<std::string, Json>> members) {
    Json object(Json::value_t::object);
    auto& map = object.get_ref<Json::object_t&>();
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, {}, [&](std::size_t i) -> const std::string& { return members[i].first; });
    bool repeated = false;
    for (std::size_t i = 1; i < order.size() && !repeated; ++i) {
      repeated = members[order[i]].first == members[order[i - 1]].first;
    }
    if (!repeated) {
      map.reserve(members.size());
      for (auto& [key, value] : members) map.emplace_back(std::move(key), std::move(value));
      return object;
    }
    for (auto& [key, value] : members) object[key] = std::move(value);
    return object;
  }

  std::vector<Frame> open_;
  Json result_;
};

}  // namespace

Json readJson(std::string_view text) {
  TreeBuilder builder;
  try {
    Json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    throw DocumentException(DocumentErrorKind::format, std::string("Invalid JSON text: ") + e.what());
  }
  return builder.take();
}

}  // namespace velmor::project
