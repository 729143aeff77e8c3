#pragma once
// ExecutionGraphCompiler: one timeline version and its execution input to the layers, media and
// duration of a render plan. Walks the primary storyline downwards (connected elements below,
// the storyline's own elements, its transitions, connected elements above; containers recurse in
// place) with exact clocks and windows; every visible piece of an element becomes one layer with
// a stable identifier ("video:" / "audio:" / "text:" + element path + ":" + occurrence) and a
// lane. One instance per compilation; compile is called once.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <velmor_execution/exact_time.hpp>
#include <velmor_execution/execution_input.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::execution {

// Plan duration in ticks: the primary storyline's span, lengthened by connected clips that end
// after it.
[[nodiscard]] std::int64_t executionDurationTicks(const timeline::TimelineQuery& query);

// Percent-encoding of an identifier as a URI component.
[[nodiscard]] std::string encodeUriComponent(std::string_view text);

class ExecutionGraphCompiler {
 public:
  explicit ExecutionGraphCompiler(ExecutionInput input, bool collectOnly = false);
  [[nodiscard]] native_bridge::ExecutionPlan compile(std::int64_t revision);

  [[nodiscard]] const std::unordered_map<std::string, ElementId>& layerElements() const noexcept {
    return layerElements_;
  }
  [[nodiscard]] const std::vector<native_bridge::UnavailableMediaOccurrence>& unavailable() const noexcept {
    return unavailable_;
  }
  // Payloads of every element piece reaching emission, in first-reached order.
  [[nodiscard]] const std::vector<PayloadRef>& payloads() const noexcept { return payloads_; }
  // One member of the primary storyline as `compile` reaches it in a version without connections
  // and transitions, whose plan lasts `duration` ticks (above 0).
  void primaryMember(timeline::ElementHandle handle, std::int64_t duration);

 private:
  using Automations = std::vector<detail::Automation>;
  using Groups = std::vector<native_bridge::RenderCompositingGroup>;

  void definition(timeline::StorylineHandle storyline, const detail::Clock& clock, const detail::Window& window,
                  const std::string& path, std::optional<timeline::ElementHandle> selectedChild,
                  const Automations& inherited, const Groups& groups);
  void transition(const timeline::TimelineTransitionEffectRange& range, const detail::Clock& clock,
                  const detail::Window& window, const std::string& path, const Automations& inherited,
                  const Groups& groups);
  void element(timeline::ElementHandle handle, const detail::Clock& clock, const detail::Window& window,
               const std::string& path, const Automations& inherited, const Groups& groups, bool handles);
  void gain(const timeline::AudioGainEnvelope& envelope, const detail::Clock& clock,
            const std::vector<native_bridge::RenderTimeTransform>& base, Automations& out);
  [[nodiscard]] std::string target(const timeline::TimelineParameterDefinition& definition) const;
  void emit(const timeline::ElementRecord& record, const std::string& path, std::int64_t lane,
            const detail::Clock& source, const detail::Window& piece, const Automations& automations,
            const Groups& groups);
  [[nodiscard]] native_bridge::MediaRange range(const detail::Clock& source, const detail::Window& piece) const;
  [[nodiscard]] std::int64_t occurrence(const std::string& path) { return occurrences_[path]++; }

  ExecutionInput input_;
  bool collectOnly_;
  timeline::TimelineQuery query_;
  std::vector<PayloadRef> payloads_;
  std::unordered_set<PayloadRef> payloadSet_;
  std::unordered_map<std::string, ElementId> layerElements_;
  std::vector<native_bridge::UnavailableMediaOccurrence> unavailable_;
  std::vector<native_bridge::VisualLayerRef> visualLayers_;
  std::vector<native_bridge::AudioLayerRef> audioLayers_;
  std::vector<native_bridge::MediaReferenceRef> media_;
  std::unordered_map<std::string, std::size_t> mediaIndex_;
  std::unordered_map<std::string, std::int64_t> occurrences_;
  std::int64_t nextLane_ = 0;
};

}  // namespace velmor::execution
