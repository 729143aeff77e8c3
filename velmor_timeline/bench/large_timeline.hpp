/*
 * Produces a synthetic timeline record whose content depends only on n, so benchmarks that ask for
 * the same size get equal input. A first pass makes the clips with their curves and dissolves, a
 * second adds the titles and connects them to those clips. Parts refer to one another by id text,
 * so the names formatted in both passes must agree.
 */
#pragma once
// The large timeline the kernel benchmarks share.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <velmor_timeline/model/dto.hpp>

namespace velmor::timeline {

inline RationalTime ticks(std::int64_t t) { return RationalTime::timelineTicks(t); }

// In ticks, so a second is 24 x 58,800,000 = 1,411,200,000, and whole frames stay exact integers.
inline constexpr std::int64_t kFrame = 58'800'000;  // one frame at 24 fps

// n clips on the primary storyline, each with media, a payload and a name; every tenth clip
// carries a connected title, every twentieth a parameter curve, every fiftieth boundary a dissolve.
inline TimelineDto largeTimeline(std::int64_t n) {
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  std::vector<ConnectionDto> connections;
  std::vector<TransitionDto> transitions;
  // Room for clips and titles together: 11,000 elements for 10,000 clips.
  elements.reserve(static_cast<std::size_t>(n + n / 10));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string id = fmt::format("clip-{}", i);
    // Payload ids repeat after 500, so clip-0 and clip-500 both use media-0.
    ElementDtoOptions options{.payloadRef = PayloadRef(fmt::format("media-{}", i % 500)),
                              .mediaRange = TimeRange(ticks(0), ticks(kFrame * 600)),
                              .name = fmt::format("Shot {}", i)};
    if (i % 20 == 0) {
      options.parameters.emplace_back(TimelineParameterDefinition("opacity", 1, 0, 1),
                                      std::vector<ParameterKeyframeDto>{
                                          ParameterKeyframeDto(ticks(kFrame * 10), 0, ParameterInterpolation::linear),
                                          ParameterKeyframeDto(ticks(kFrame * 20), 1, ParameterInterpolation::linear)});
    }
    // Uses 48 of 600 media frames from frame 100 on, leaving 100 spare before and 452 after for
    // the dissolves.
    elements.emplace_back(ElementId(id), ElementStructure::content, TimeRange(ticks(kFrame * 100), ticks(kFrame * 48)),
                          ticks(kFrame * 48), std::move(options));
    members.emplace_back(id);
    // The first clip has no left neighbour to dissolve from. The 12 frames start 6 before the
    // boundary, so they are centred on it.
    if (i > 0 && i % 50 == 0) {
      transitions.emplace_back(TransitionId(fmt::format("dissolve-{}", i)), StorylineId("main"),
                               ElementId(fmt::format("clip-{}", i - 1)), ElementId(id), ticks(kFrame * 12),
                               ticks(-kFrame * 6), TransitionTiming::mediaHandles);
    }
  }
  for (std::int64_t i = 0; i < n; i += 10) {
    const std::string id = fmt::format("title-{}", i);
    elements.emplace_back(ElementId(id), ElementStructure::content, TimeRange(ticks(0), ticks(kFrame * 24)),
                          ticks(kFrame * 24), ElementDtoOptions{.sourceExtendable = true});
    connections.emplace_back(ConnectionId(fmt::format("link-{}", i)), ElementId(fmt::format("clip-{}", i)),
                             ElementId(id), ticks(kFrame * 4), ticks(0), ConnectionSide::above);
  }
  std::vector<StorylineDto> storylines{StorylineDto(StorylineId("main"), std::move(members), TimeDomain::serial)};
  return TimelineDto(SequenceId("sequence"), TimelineFormat::fps24(), StorylineId("main"), std::move(storylines),
                     std::move(elements), std::move(connections), std::move(transitions), "Large");
}

}  // namespace velmor::timeline
