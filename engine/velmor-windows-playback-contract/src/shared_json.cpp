#include <velmor_playback_contract/shared_json.hpp>

namespace velmor::playback_contract {

SharedJson SharedJson::empty_list() {
  static const SharedJson empty{nlohmann::json::array()};
  return empty;
}

const nlohmann::json& SharedJson::null_value() noexcept {
  static const nlohmann::json null;
  return null;
}

}  // namespace velmor::playback_contract
