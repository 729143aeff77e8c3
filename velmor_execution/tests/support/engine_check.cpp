/*
 * Takes plans and patches from the execution side to the types the engine works with, and compares
 * such plans. The wire map is turned into the JSON the engine would have parsed, checked against
 * the contract's parameters where asked, then decoded. Failures travel as text in an error string,
 * with an empty result beside them. The comparisons return the first difference found as text, or
 * an empty string when there is none.
 */
#include "engine_check.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/parameter_validation.hpp>
#include <velmor_playback_contract/plan_validation.hpp>

namespace velmor::execution::test {

namespace {
nlohmann::json asParsed(native_bridge::WireMap&& value);

// Wraps the map as the single named parameter of a contract method, since the contract describes
// whole parameter objects. On failure the error is filled and null JSON comes back.
nlohmann::json validated(const char* method, const char* member, native_bridge::WireMap&& map, std::string& error) {
  nlohmann::json params = nlohmann::json::object();
  params[member] = asParsed(std::move(map));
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
  // Taken from the checked parameters, not from the input, so decoding sees what validation
  // returned.
  return std::move((*checked)[member]);
}

// List order is ignored. Equal counts and a match for each record of a mean the same set, provided
// ids do not repeat within a list.
template <class Records>
std::string sameById(const char* what, const Records& a, const Records& b) {
  using Record = std::decay_t<decltype(*a.begin())>;
  if (a.size() != b.size())
    return std::string(what) + " count " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  // Keyed by views of the records' own ids: no id is copied.
  std::unordered_map<std::string_view, const Record*> index;
  index.reserve(b.size());
  for (const auto& r : b) index.emplace(r.id, &r);
  for (const auto& r : a) {
    const auto it = index.find(r.id);
    if (it == index.end()) return std::string(what) + " " + r.id + " missing";
    if (!(*it->second == r)) return std::string(what) + " " + r.id + " differs";
  }
  return {};
}
}  // namespace

namespace {
// The value as the engine reads the map's text, without the text: the keys sorted, non-negative
// integers unsigned, numbers that are not finite null, as dump() and parse() make them. The map is
// used up: its texts move over rather than being copied.
nlohmann::json asParsed(native_bridge::WireMap&& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // Members and elements go in place: a plan has thousands of them, checked after every edit.
      nlohmann::json object = nlohmann::json::object();
      auto& members = object.get_ref<nlohmann::json::object_t&>();
      for (auto member = value.begin(); member != value.end(); ++member) {
        members.emplace(member.key(), asParsed(std::move(member.value())));
      }
      return object;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json array = nlohmann::json::array();
      auto& elements = array.get_ref<nlohmann::json::array_t&>();
      elements.reserve(value.size());
      for (auto& element : value) elements.push_back(asParsed(std::move(element)));
      return array;
    }
    case nlohmann::json::value_t::string:
      return std::move(value.get_ref<std::string&>());
    case nlohmann::json::value_t::number_integer: {
      const auto number = value.get<std::int64_t>();
      // The JSON parser reads 5 as unsigned and -5 as signed, so the kind of number has to follow
      // the sign here too.
      if (number >= 0) return static_cast<std::uint64_t>(number);
      return number;
    }
    case nlohmann::json::value_t::number_float: {
      const auto number = value.get<double>();
      if (!std::isfinite(number)) return nullptr;
      return number;
    }
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::null:
      return nlohmann::json(value);
    // Kinds not handled above take the long way through text.
    default:
      return nlohmann::json::parse(value.dump());
  }
}

// Decoding checks the shape and validation the plan's own rules; the prefix in the error tells
// which of them refused it.
playback_contract::PlaybackPlan decoded(nlohmann::json value, std::string& error) {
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
}  // namespace

// The error must be empty on entry, because its being empty afterwards is what tells that the
// contract check passed.
playback_contract::PlaybackPlan enginePlan(const native_bridge::ExecutionPlan& plan, std::string& error) {
  auto value = validated("load", "plan", plan.toMap(), error);
  if (!error.empty()) return {};
  return decoded(std::move(value), error);
}

// Skips the contract's parameter check but still decodes and validates the plan.
playback_contract::PlaybackPlan decodedPlan(const native_bridge::ExecutionPlan& plan, std::string& error) {
  return decoded(asParsed(plan.toMap()), error);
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

// Pass false for revision when the two plans may rightly carry different numbers. Layers are
// matched by id, so their list order is not compared here.
std::string planDifference(const playback_contract::PlaybackPlan& a, const playback_contract::PlaybackPlan& b,
                           bool revision) {
  if (!(a.tone_mapping == b.tone_mapping) || !(a.input_color_overrides == b.input_color_overrides) ||
      a.output_color_space != b.output_color_space) {
    return "colour policy";
  }
  if (revision && a.revision != b.revision) return "revision";
  if (!(a.duration == b.duration) || !(a.render_size == b.render_size) || !(a.frame_duration == b.frame_duration)) {
    return "plan times or size";
  }
  if (auto d = sameById("media", a.media, b.media); !d.empty()) return d;
  if (auto d = sameById("visual layer", a.visual_layers, b.visual_layers); !d.empty()) return d;
  return sameById("audio layer", a.audio_layers, b.audio_layers);
}

namespace {
double seconds(const playback_contract::Time& t) { return static_cast<double>(t.numerator) / t.denominator; }

struct Drawn {
  const playback_contract::VideoLayer* layer;
  double start;
  double end;
  // Position in the installed drawing order, kept with the layer because the list is later sorted
  // by start time.
  std::size_t drawn;
};
}  // namespace

// The lists may be ordered differently as long as layers that show at the same time are drawn in
// the same order. Revisions are not compared.
std::string installedDifference(const playback_contract::PlaybackPlan& installed,
                                const playback_contract::PlaybackPlan& full) {
  if (auto d = planDifference(installed, full, false); !d.empty()) return d;
  // Drawing rank in the full plan: by lane, then list order.
  std::unordered_map<std::string_view, std::pair<std::int32_t, std::size_t>> rank;
  rank.reserve(full.visual_layers.size());
  for (std::size_t i = 0; i < full.visual_layers.size(); ++i) {
    // Pairs compare by lane first and by list position second, which is the drawing order.
    rank[full.visual_layers[i].id] = {full.visual_layers[i].lane, i};
  }
  std::vector<Drawn> layers;
  for (const auto& l : installed.visual_layers) {
    layers.push_back(
        {&l, seconds(l.timeline_range.start), seconds(l.timeline_range.start) + seconds(l.timeline_range.duration), 0});
  }
  // The installed drawing order: a stable sort of the list by lane.
  std::vector<std::size_t> order(layers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps list order within a lane: lanes 1, 0, 1 give the order 1, 0, 2, so the layers
  // are drawn second, first and third.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return layers[a].layer->lane < layers[b].layer->lane; });
  // Must come before the sort by start, since order holds indexes into the list as it stands now.
  for (std::size_t i = 0; i < order.size(); ++i) layers[order[i]].drawn = i;
  // Sweep by start time: every layer against the layers still showing when it starts.
  std::sort(layers.begin(), layers.end(), [](const Drawn& a, const Drawn& b) { return a.start < b.start; });
  std::vector<const Drawn*> showing;
  for (const auto& next : layers) {
    // A layer that ends exactly when the next starts does not overlap it: 0 to 2 and 2 to 4 are
    // never compared.
    std::erase_if(showing, [&](const Drawn* d) { return d->end <= next.start; });
    for (const Drawn* other : showing) {
      const bool installedBelow = other->drawn < next.drawn;
      // Both lookups succeed because planDifference has already found the same layer ids in both
      // plans. Each overlapping pair is compared once, when the later layer starts.
      const bool fullBelow = rank.at(other->layer->id) < rank.at(next.layer->id);
      if (installedBelow != fullBelow) return "drawing order of " + other->layer->id + " and " + next.layer->id;
    }
    showing.push_back(&next);
  }
  return {};
}

}  // namespace velmor::execution::test
