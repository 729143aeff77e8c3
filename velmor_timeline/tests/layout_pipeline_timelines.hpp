#pragma once
// The pipeline benchmark's timelines, session supplies and edits, shared with the test that checks
// each edit kind against a fresh build: Fwide (primary clips each carrying connected clips, 5 % of
// them caption containers) and Fdense (connected clips over one 60-second span, all overlapping).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "layout_caption_cues.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_components.hpp>
#include <velmor_timeline/layout/layout_policy.hpp>
#include <velmor_timeline/layout/layout_scene_builder.hpp>
#include <velmor_timeline/model/dto.hpp>

namespace velmor::timeline::layout::pipeline_timelines {

inline constexpr std::int64_t kSecond = 1'411'200'000;  // timeline ticks
inline constexpr std::int64_t kClip = 4 * kSecond;
inline constexpr std::int64_t kPerClip = 5;

inline RationalTime ticks(std::int64_t t) { return RationalTime::timelineTicks(t); }

inline ElementDto clip(const std::string& id, std::int64_t duration, ElementDtoOptions options = {}) {
  options.mediaRange = TimeRange(ticks(0), ticks(duration * 4));
  return ElementDto(ElementId(id), ElementStructure::content, TimeRange(ticks(duration), ticks(duration)),
                    ticks(duration), std::move(options));
}

// primary clips, each carrying kPerClip connected clips alternately above and below at staggered
// times; every twentieth connected clip is a caption container of three captions.
inline TimelineDto wide(std::int64_t primary) {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  std::vector<StorylineDto> storylines;
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < primary; ++i) {
    const std::string id = fmt::format("clip-{}", i);
    elements.push_back(clip(id, kClip));
    members.emplace_back(id);
    for (std::int64_t j = 0; j < kPerClip; ++j, ++n) {
      const std::string target = fmt::format("c-{}", n);
      const std::int64_t length = kSecond + (n * 7919 % 5) * kSecond;
      if (n % 20 == 0) {
        const std::string captions = fmt::format("captions-{}", n);
        std::vector<ElementId> cues;
        for (int k = 0; k < 3; ++k) {
          const std::string cue = fmt::format("cue-{}-{}", n, k);
          elements.push_back(clip(cue, length / 3));
          cues.emplace_back(cue);
        }
        storylines.emplace_back(StorylineId(captions), std::move(cues), TimeDomain::serial);
        elements.emplace_back(
            ElementId(target), ElementStructure::container, TimeRange(ticks(0), ticks(length / 3 * 3)),
            ticks(length / 3 * 3),
            ElementDtoOptions{.payloadRef = PayloadRef("caption-role"), .containerStorylineId = StorylineId(captions)});
      } else {
        elements.push_back(clip(target, length));
      }
      connections.emplace_back(ConnectionId(fmt::format("k-{}", n)), ElementId(id), ElementId(target),
                               ticks(j * kClip / kPerClip), ticks(0),
                               n % 2 == 0 ? ConnectionSide::above : ConnectionSide::below);
    }
  }
  storylines.insert(storylines.begin(), StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial));
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "Fwide");
}

// One 60-second primary clip with n connected clips below it, each over nearly all of its span, so
// every clip overlaps every other.
inline TimelineDto dense(std::int64_t n) {
  std::vector<ElementDto> elements{clip("span", 60 * kSecond)};
  std::vector<ConnectionDto> connections;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string id = fmt::format("d-{}", i);
    const std::int64_t start = i * 7919 % 10;
    elements.push_back(clip(id, (50 - start + i % 10) * kSecond));
    connections.emplace_back(ConnectionId(fmt::format("k-{}", i)), ElementId("span"), ElementId(id),
                             ticks(start * kSecond), ticks(0), ConnectionSide::below);
  }
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("main"), {ElementId("span")}, TimeDomain::serial)};
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "Fdense");
}

// dense(n) after a one-second lead clip: trimming the lead moves every connected clip.
inline TimelineDto denseAfterLead(std::int64_t n) {
  const TimelineDto d = dense(n);
  std::vector<ElementDto> elements{clip("lead", kSecond)};
  for (const ElementDto& e : d.elements()) elements.push_back(e);
  std::vector<StorylineDto> storylines{
      StorylineDto(StorylineId("main"), {ElementId("lead"), ElementId("span")}, TimeDomain::serial)};
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), d.connections(), {}, "Fdense");
}

// Primary clips each carrying one connected clip, every fifth of those a caption container; every
// eighth primary member is a container instead, whose inner storyline holds an anchor of its own. A
// ripple moves both kinds of anchor as members of runs both versions share: only the primary
// members move by the run's shift, the inner anchors keep their context.
inline TimelineDto nested(std::int64_t primary) {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  std::vector<StorylineDto> storylines;
  const auto connect = [&](const std::string& anchor, const std::string& target, std::int64_t i) {
    connections.emplace_back(ConnectionId(fmt::format("k-{}", target)), ElementId(anchor), ElementId(target),
                             ticks(i % 4 * kSecond), ticks(0),
                             i % 2 == 0 ? ConnectionSide::above : ConnectionSide::below);
  };
  for (std::int64_t i = 0; i < primary; ++i) {
    const std::string id = fmt::format("clip-{}", i);
    members.emplace_back(id);
    if (i % 8 == 4) {
      const std::string inner = fmt::format("inner-{}", i);
      const std::string cue = fmt::format("cue-{}", i);
      elements.push_back(clip(fmt::format("lead-{}", i), kSecond));
      elements.push_back(clip(cue, 2 * kSecond));
      elements.push_back(clip(fmt::format("n-{}", i), kSecond + i % 3 * kSecond));
      connect(cue, fmt::format("n-{}", i), i);
      storylines.emplace_back(StorylineId(inner),
                              std::vector<ElementId>{ElementId(fmt::format("lead-{}", i)), ElementId(cue)},
                              TimeDomain::serial);
      elements.emplace_back(ElementId(id), ElementStructure::container, TimeRange(ticks(0), ticks(3 * kSecond)),
                            ticks(3 * kSecond), ElementDtoOptions{.containerStorylineId = StorylineId(inner)});
    } else {
      elements.push_back(clip(id, kClip));
    }
    const std::string target = fmt::format("c-{}", i);
    if (i % 5 == 0) {
      const std::string captions = fmt::format("captions-{}", i);
      std::vector<ElementId> cues;
      for (int k = 0; k < 3; ++k) {
        elements.push_back(clip(fmt::format("caption-{}-{}", i, k), kSecond));
        cues.emplace_back(fmt::format("caption-{}-{}", i, k));
      }
      storylines.emplace_back(StorylineId(captions), std::move(cues), TimeDomain::serial);
      elements.emplace_back(
          ElementId(target), ElementStructure::container, TimeRange(ticks(0), ticks(3 * kSecond)), ticks(3 * kSecond),
          ElementDtoOptions{.payloadRef = PayloadRef("caption-role"), .containerStorylineId = StorylineId(captions)});
    } else {
      elements.push_back(clip(target, kSecond + i % 3 * kSecond));
    }
    connect(id, target, i);
  }
  storylines.insert(storylines.begin(), StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial));
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), {}, "Fnested");
}

// The editor session's supplies: classifier, geometry, policy and caption components.
inline LayoutMediaLeafClass classify(const ElementRecord& r) {
  if (r.structure() == ElementStructure::gap) return LayoutMediaLeafClass::gap;
  return LayoutMediaLeafClass::nonAudio;
}

inline LayoutBodyGeometry geometry(const TimelineQuery& q, const ConnectionRecord& c, const LayoutStackKey&) {
  const auto& payload = q.element(c.target()).payloadRef();
  return {LayoutDomainId{"editor"}, payload && payload->value() == "caption-role" ? 1 : 76};
}

inline LayoutPolicy policyOf(const TimelineVersionRef& v) {
  const StorylineHandle primary = v->roots().primaryStoryline;
  return LayoutPolicy({LayoutStackPolicy({primary, ConnectionSide::above}, 48, {LayoutDomainId{"editor"}}),
                       LayoutStackPolicy({primary, ConnectionSide::below}, 136, {LayoutDomainId{"editor"}})});
}

inline std::vector<LayoutBodyId> captionOwners(const TimelineLayoutSceneProjection& p) {
  std::vector<LayoutBodyId> owners;
  const TimelineQuery& q = p.version()->sharedQuery();
  for (const LayoutBodyId& id : p.scene().bodyIds()) {
    const auto& payload = q.element(id.source()).payloadRef();
    if (payload && payload->value() == "caption-role") owners.push_back(id);
  }
  return owners;
}

inline TimelineLayoutSceneProjection projectionOf(const TimelineVersionRef& v) {
  return kTimelineLayoutSceneBuilder.projectDefinitionWithMedia(v->roots().primaryStoryline, geometry,
                                                                TimelineLayoutMediaIndex::build(classify, v));
}

inline TimelineLayoutComponents componentsOf(const TimelineLayoutSceneProjection& p) {
  return TimelineLayoutComponents::build(caption_cues::dependencies, captionOwners(p), caption_cues::cues, p, nullptr,
                                         LayoutGroupMotion::withOwner);
}

using Edit = std::function<void(TimelineTransaction&, const TimelineQuery&)>;

inline ElementHandle handle(const TimelineQuery& q, const std::string& id) { return *q.elementById(ElementId(id)); }

// The edits of a wide timeline of `primary` clips (at least 4), each at the place its name gives:
// the middle, the last connected clip, the end, the start.
inline Edit moveEdit(std::int64_t primary) {
  return [=](TimelineTransaction& t, const TimelineQuery& q) {
    t.setConnectionPlacement(handle(q, fmt::format("clip-{}", primary / 2)), ticks(kSecond),
                             ConnectionId(fmt::format("k-{}", primary * kPerClip / 2 + 1)), ticks(0));
  };
}
inline Edit trimEndEdit(std::int64_t primary) {
  return [=](TimelineTransaction& t, const TimelineQuery& q) {
    t.setDuration(handle(q, fmt::format("c-{}", primary * kPerClip - 1)), ticks(kSecond / 2));
  };
}
inline Edit appendEdit(std::int64_t primary) {
  return [=](TimelineTransaction& t, const TimelineQuery& q) {
    t.connectEdit(handle(q, fmt::format("clip-{}", primary - 1)), ticks(kSecond), ConnectionId("k-new"),
                  clip("c-new", kSecond), ConnectionSide::below, ticks(0));
  };
}
inline Edit reorderEdit(std::int64_t primary) {
  return [=](TimelineTransaction& t, const TimelineQuery&) {
    const std::vector<ConnectionId> ids{ConnectionId(fmt::format("k-{}", primary * kPerClip / 2 + 1))};
    t.moveSparseConnectionOrder({std::nullopt, std::nullopt, 1}, ids, ConnectionSide::below);
  };
}
inline Edit insertAtRankZeroEdit(std::int64_t primary) {
  return [=](TimelineTransaction& t, const TimelineQuery& q) {
    t.connectEdit(handle(q, fmt::format("clip-{}", primary / 2)), ticks(0), ConnectionId("k-new"),
                  clip("c-new", 3 * kSecond), ConnectionSide::below, ticks(0));
    const std::vector<ConnectionId> ids{ConnectionId("k-new")};
    t.moveSparseConnectionOrder({std::nullopt, std::nullopt, -1}, ids, ConnectionSide::below);
  };
}
inline Edit deleteSupportEdit() {
  return [](TimelineTransaction& t, const TimelineQuery&) { t.eraseConnected(ConnectionId("k-1")); };
}
// The second primary clip deleted with the clips connected to it: every later body moves earlier.
inline Edit eraseNearStartEdit() {
  return [](TimelineTransaction& t, const TimelineQuery& q) {
    for (std::int64_t j = 0; j < kPerClip; ++j) t.eraseConnected(ConnectionId(fmt::format("k-{}", kPerClip + j)));
    t.erase(1, q.version().roots().primaryStoryline);
  };
}
// The second primary clip leaves and takes its connected clips with it: every later body moves
// and five bodies leave stacks whose orders read on without them.
inline Edit eraseWithRidersEdit() {
  return [](TimelineTransaction& t, const TimelineQuery& q) { t.erase(1, q.version().roots().primaryStoryline); };
}
inline Edit rippleTrimStartEdit() {
  return
      [](TimelineTransaction& t, const TimelineQuery& q) { t.rippleTrim(handle(q, "clip-1"), ticks(kClip + kSecond)); };
}
// Of denseAfterLead: the lead clip grows by a second, the whole stretch after it moves.
inline Edit denseRippleEdit() {
  return [](TimelineTransaction& t, const TimelineQuery& q) { t.rippleTrim(handle(q, "lead"), ticks(2 * kSecond)); };
}
// Of a dense timeline: the clip every other rests on leaves, or the middle one moves to the front.
inline Edit denseDeleteSupportEdit() {
  return [](TimelineTransaction& t, const TimelineQuery&) { t.eraseConnected(ConnectionId("k-0")); };
}
inline Edit denseReorderEdit() {
  return [](TimelineTransaction& t, const TimelineQuery&) {
    const std::vector<ConnectionId> ids{ConnectionId("k-500")};
    t.moveSparseConnectionOrder({std::nullopt, std::nullopt, -1}, ids, ConnectionSide::below);
  };
}
// Of a dense timeline of more than 500 clips.
inline Edit denseEdit() {
  return [](TimelineTransaction& t, const TimelineQuery& q) {
    t.setConnectionPlacement(handle(q, "span"), ticks(3 * kSecond), ConnectionId("k-500"), ticks(0));
  };
}

}  // namespace velmor::timeline::layout::pipeline_timelines
