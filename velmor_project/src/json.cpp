#include <velmor_project/json.hpp>
#include <velmor_project/project_exception.hpp>

#include <cmath>
#include <vector>

namespace velmor::project {

void checkWritableJson(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case Json::value_t::object:
        for (const auto& [key, item] : v->items()) pending.push_back(&item);
        break;
      case Json::value_t::array:
        for (const Json& item : *v) pending.push_back(&item);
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
}

std::string writeJson(const Json& value) {
  checkWritableJson(value);
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw DocumentException(DocumentErrorKind::invalidArgument, std::string("JSON text cannot be written: ") + e.what());
  }
}

Json readJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw DocumentException(DocumentErrorKind::format, std::string("Invalid JSON text: ") + e.what());
  }
}

}  // namespace velmor::project
