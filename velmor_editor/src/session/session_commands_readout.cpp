// The timeline read-out of the query command: the sequence as the exchange form holds it, with
// times by the tick rule and each clip's payload, placement, connection and parameter curves.

#include <algorithm>

#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/session_commands.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_timeline/model/timeline_clock.hpp>

namespace velmor::editor {

namespace {

using timeline::ElementDto;
using timeline::RationalTime;

// The numerator is written as decimal text and the denominator as a number, so a reader has to
// parse the first. Text keeps the digits that a reader holding JSON numbers as doubles would lose
// above 2^53.
Json rationalJson(const RationalTime& time) {
  return Json{{"numerator", std::to_string(time.numerator())}, {"denominator", time.denominator()}};
}

// A tick count as the reduced time of ticks over 1,411,200,000.
Json ticksJson(std::int64_t ticks) { return rationalJson(timeline::TimelineClock::fromTicks(ticks)); }
// Goes through whole ticks, so the result lies on the tick grid, while rationalJson writes the
// fraction as held. Half a second is 705,600,000 ticks and comes out as "1" over 2.
Json timeJson(const RationalTime& time) { return ticksJson(timeline::TimelineClock::toTicks(time)); }

// An absent list means no filter and lets each id through; a list that is present but empty lets
// none through.
bool listed(const std::optional<std::vector<std::string>>& ids, const std::string& id) {
  return !ids || std::ranges::find(*ids, id) != ids->end();
}

// Keeps null (no filter) apart from an empty array (nothing asked for), the same difference that
// listed acts on.
Json optionalIds(const std::optional<std::vector<std::string>>& ids) { return ids ? Json(*ids) : Json(nullptr); }

// Keyframe times are source times and stay exact fractions; they do not go through the tick rule
// as the clip's start and duration do.
Json parametersJson(const ElementDto& element, const std::optional<std::vector<std::string>>& parameterIds) {
  Json parameters = Json::array();
  for (const timeline::ParameterCurveDto& curve : element.parameters()) {
    const timeline::TimelineParameterDefinition& definition = curve.definition();
    // A requested parameter the element lacks just yields no entry; only clip ids are reported as
    // missing.
    if (!listed(parameterIds, definition.id())) continue;
    Json keyframes = Json::array();
    for (const timeline::ParameterKeyframeDto& key : curve.keyframes()) {
      Json keyframe{{"sourceTime", rationalJson(key.sourceTime())},
                    {"value", key.value()},
                    {"interpolation", std::string(timeline::name(key.interpolation()))}};
      // The member exists only for keys that carry control points, so a reader must test for its
      // presence, not for null.
      if (const auto& bezier = key.bezier()) {
        keyframe["bezier"] =
            Json{{"x1", bezier->x1()}, {"y1", bezier->y1()}, {"x2", bezier->x2()}, {"y2", bezier->y2()}};
      }
      keyframes.push_back(std::move(keyframe));
    }
    parameters.push_back(Json{{"id", definition.id()},
                              {"defaultValue", definition.defaultValue()},
                              {"minimum", definition.minimum()},
                              {"maximum", definition.maximum()},
                              {"unit", definition.unit()},
                              {"keyframes", std::move(keyframes)}});
  }
  return parameters;
}

}  // namespace

Json EditorSessionCommands::timelineReadout(const timeline::SequenceId& sequence, const QueryTimeline& query) const {
  const timeline::TimelineKernel& kernel = std::as_const(session_).timeline(sequence);
  // The placement query and the export both come from this one version, so a start found in the
  // first belongs to the same state as the clip fields read from the second.
  const timeline::TimelineVersionRef version = kernel.current();
  const timeline::TimelineQuery& placed = version->sharedQuery();
  const timeline::TimelineDto dto = kernel.exportDto(version);
  const Json& settings = session_.settings().value();

  // Follows the storyline's own order and ignores the clip filter, so it can name clips that
  // "clips" leaves out. It stays an empty array when no storyline has the primary id.
  Json primaryClipIds = Json::array();
  for (const timeline::StorylineDto& storyline : dto.storylines()) {
    if (storyline.id() != dto.primaryStorylineId()) continue;
    for (const timeline::ElementId& id : storyline.elementIds()) primaryClipIds.push_back(id.value());
  }

  Json readout{
      {"projectId", session_.document().id()},
      {"sequenceId", sequence.value()},
      {"canvas", ProjectCanvas::fromSettings(settings).toJson()},
      {"duration", ticksJson(session_.sequenceDurationTicks(sequence))},
      {"colorInterpretations",
       settings.contains("mediaColorInterpretations") ? settings.at("mediaColorInterpretations") : Json::object()},
      {"colorSpaces", {"auto", "rec709", "sRGB", "displayP3", "rec2020HLG", "rec2020PQ", "linearRec2020"}},
      {"primaryClipIds", std::move(primaryClipIds)}};

  const auto& clipIds = query.clipIds();
  const auto& parameterIds = query.parameterIds();
  // "scope" appears only when the query narrows something. Asking for clips a and x where only a
  // exists gives missingClipIds ["x"], and "clips" holds a alone.
  if (clipIds || parameterIds || !query.includeParameters()) {
    Json missing = Json::array();
    for (const std::string& id : clipIds.value_or(std::vector<std::string>{})) {
      const bool exists =
          std::ranges::any_of(dto.elements(), [&](const ElementDto& e) { return e.id().value() == id; });
      if (!exists) missing.push_back(id);
    }
    readout["scope"] = Json{{"clipIds", optionalIds(clipIds)},
                            {"parameterIds", optionalIds(parameterIds)},
                            {"includeParameters", query.includeParameters()},
                            {"missingClipIds", std::move(missing)}};
  }

  // Clips come in the order of the exported elements, not in the order the ids were asked for, and
  // an id asked for twice still gives one clip.
  Json clips = Json::array();
  for (const ElementDto& element : dto.elements()) {
    if (!listed(clipIds, element.id().value())) continue;
    const std::shared_ptr<const project::PayloadDocument> payload =
        element.payloadRef() ? session_.payloadFor(element.payloadRef()->value()) : nullptr;
    const std::optional<std::string> title = payload ? EditorSession::payloadTitle(*payload) : std::nullopt;
    // The payload's title wins over the element's own name, even when that title is empty text;
    // null means neither is present.
    Json name = title ? Json(*title) : element.name() ? Json(*element.name()) : Json(nullptr);

    // The start stays null when the element has no handle, is not live, or its placement fails
    // with a TimelineFailure. One clip that cannot be placed therefore does not end the whole
    // read-out; other exceptions still do.
    Json start = nullptr;
    const std::optional<timeline::ElementHandle> handle = placed.elementById(element.id());
    if (handle && placed.isLive(*handle)) {
      try {
        start = ticksJson(placed.absoluteStart(*handle));
      } catch (const timeline::TimelineFailure&) {
        start = nullptr;
      }
    }
    Json connection = nullptr;
    // Looks for the connection in which this clip is the target and takes the first; a clip that
    // only serves as an anchor gets null.
    for (const timeline::ConnectionDto& c : dto.connections()) {
      if (c.targetId() != element.id()) continue;
      connection = Json{{"anchorClipId", c.anchorId().value()},
                        {"side", std::string(timeline::name(c.side()))},
                        {"anchorTime", timeJson(c.anchorTime())},
                        {"targetTime", timeJson(c.targetTime())}};
      break;
    }
    Json clip{{"clipId", element.id().value()},
              {"name", std::move(name)},
              {"start", std::move(start)},
              {"structure", std::string(timeline::name(element.structure()))},
              {"payloadType", payload ? Json(payload->type()) : Json(nullptr)},
              {"sourceRange",
               {{"start", rationalJson(element.sourceRange().start())},
                {"duration", rationalJson(element.sourceRange().duration())}}},
              {"connection", std::move(connection)},
              {"mediaIds", payload ? Json(payload->assetIds()) : Json::array()},
              {"duration", timeJson(element.duration())}};
    // Without includeParameters the member is left out altogether; an empty array means that no
    // curve exists or none passed the filter.
    if (query.includeParameters()) clip["parameters"] = parametersJson(element, parameterIds);
    clips.push_back(std::move(clip));
  }
  readout["clips"] = std::move(clips);
  readout["canUndo"] = session_.canUndo(sequence);
  readout["canRedo"] = session_.canRedo(sequence);
  readout["saveState"] = session_.saveState();
  return readout;
}

}  // namespace velmor::editor
