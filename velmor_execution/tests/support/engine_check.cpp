#include "engine_check.hpp"

#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/parameter_validation.hpp>
#include <velmor_playback_contract/plan_validation.hpp>

#include <map>

namespace velmor::execution::test {

namespace {
nlohmann::json validated(const char* method, const char* member, const native_bridge::WireMap& map,
                         std::string& error) {
  nlohmann::json params = nlohmann::json::object();
  params[member] = nlohmann::json::parse(map.dump());
  const auto* entry = ffi::method_entry(method);
  if (!entry) {
    error = std::string("no contract method ") + method;
    return {};
  }
  auto checked = ffi::validate_parameters(params, entry->at("parameters"), method);
  if (!checked) {
    error = checked.error().dump();
    return {};
  }
  return std::move((*checked)[member]);
}

template <class Record>
std::string sameById(const char* what, const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size())
    return std::string(what) + " count " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  std::map<std::string, const Record*> index;
  for (const auto& r : b) index.emplace(r.id, &r);
  for (const auto& r : a) {
    const auto it = index.find(r.id);
    if (it == index.end()) return std::string(what) + " " + r.id + " missing";
    if (!(*it->second == r)) return std::string(what) + " " + r.id + " differs";
  }
  return {};
}
}  // namespace

playback_contract::PlaybackPlan enginePlan(const native_bridge::ExecutionPlan& plan, std::string& error) {
  auto value = validated("load", "plan", plan.toMap(), error);
  if (!error.empty()) return {};
  auto decoded = playback_contract::deserialize_playback_plan(std::move(value));
  if (!decoded) {
    error = "decode: " + decoded.error().message;
    return {};
  }
  if (auto ok = playback_contract::validate_playback_plan(*decoded); !ok) {
    error = "validate: " + playback_contract::display_text(ok.error());
    return {};
  }
  return std::move(*decoded);
}

playback_contract::PlaybackPatch enginePatch(const native_bridge::ExecutionPatch& patch, std::string& error) {
  auto value = validated("applyPatch", "patch", patch.toMap(), error);
  if (!error.empty()) return {};
  auto decoded = playback_contract::deserialize_playback_patch(std::move(value));
  if (!decoded) {
    error = "decode: " + decoded.error().message;
    return {};
  }
  return std::move(*decoded);
}

std::string planDifference(const playback_contract::PlaybackPlan& a, const playback_contract::PlaybackPlan& b) {
  if (!(a.tone_mapping == b.tone_mapping) || !(a.input_color_overrides == b.input_color_overrides) ||
      a.output_color_space != b.output_color_space) {
    return "colour policy";
  }
  if (a.revision != b.revision) return "revision";
  if (!(a.duration == b.duration) || !(a.render_size == b.render_size) || !(a.frame_duration == b.frame_duration)) {
    return "plan times or size";
  }
  if (auto d = sameById("media", a.media, b.media); !d.empty()) return d;
  if (auto d = sameById("visual layer", a.visual_layers, b.visual_layers); !d.empty()) return d;
  return sameById("audio layer", a.audio_layers, b.audio_layers);
}

}  // namespace velmor::execution::test
