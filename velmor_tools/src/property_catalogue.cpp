// The second half of the catalogue: the application tools, keyframe and mask editing, the other
// clip, timeline and media edits, and preview control.

#include "schema.hpp"

namespace velmor::tools::schema {

namespace {

using Op = EditorOperation;

// Added to the descriptions of both keyframe tools so that their unit rules stay the same. On a
// 1920 by 1080 canvas, a point 480 px right of and 270 px below the center is x = 480 / 1920 =
// 0.25 and y = -270 / 1080 = -0.25; the sign turns because stored y points up.
constexpr const char* kValueUnits =
    "Values use stored parameter units, NOT pixels: canvas.position.x/y are offsets from canvas center divided by "
    "canvas width/height (+x right, +y up); canvas.scale.x/y are factors (1 = 100%); canvas.rotation is degrees; mask "
    "geometry is normalized source-image coordinates; audio gain is dB. Query canvas dimensions before converting "
    "pixel positions. Query keyframes report sourceTime, while edits take sequence time.";

// Shorthand for tools whose arguments are all identifiers. It does not mark anything as required;
// property() gets that list separately, which is how openProject can accept projectId without
// demanding it.
Properties ids(std::initializer_list<const char*> names) {
  Properties properties;
  for (const char* name : names) properties.emplace_back(name, identifier());
  return properties;
}

// Appends the enum's names to those passed in, so extra choices come first: the color tool passes
// auto and gets it ahead of the real color spaces. Reading the names from the enum keeps the
// schema in step with it.
template <class E>
std::vector<std::string> valueNames(std::vector<std::string> names = {}) {
  // Each index is cast straight to the enum, so this relies on the enumerators running from 0 to
  // enumSize - 1 without gaps.
  for (std::size_t i = 0; i < editor::enumSize<E>(); ++i) names.emplace_back(editor::name(static_cast<E>(i)));
  return names;
}

Json keyframeItem() {
  // The clip field must stay first in keyframeFields(), because the next line removes it by
  // position and not by name. If another field were put in front, that one would vanish from the
  // items and the clip would remain.
  Properties fields = keyframeFields();
  fields.erase(fields.begin());  // the clip is named once, outside the list
  Json item = object(fields);
  // The value is left optional because actions such as remove have no use for one. Clip identity
  // is absent here, as the enclosing call requires it once for the whole list.
  item["required"] = Json::array({"parameterId", "action", "at"});
  return item;
}

}  // namespace

// property() takes the required names first and then the schemas of all arguments, required or
// not, unlike definition(), which takes two separate property lists. A required argument is thus
// written twice, and both spellings must agree.
std::vector<EditorToolDefinition> propertyDefinitions() {
  std::vector<EditorToolDefinition> d;
  // Equals the number of entries added below; it affects allocation only.
  d.reserve(33);

  // Application tools.
  d.push_back(
      property(Op::queryProjects, "List active and recent projects. Authorization tokens are never returned.", {}, {}));
  d.push_back(property(Op::createProject, "Create a new project in the configured project location and open it.",
                       {"name"}, ids({"name"})));
  d.push_back(property(Op::openProject,
                       "Open an existing project at an absolute local path. projectId verifies a known recent project.",
                       {"path"}, ids({"path", "projectId"})));
  d.push_back(property(Op::listTimelines, "List timelines in the explicitly addressed active project.", {"projectId"},
                       ids({"projectId"})));
  // The returned timelineId is what openTimeline and the source preview tools ask for, so a new
  // timeline can be addressed without listing them again.
  d.push_back(property(Op::createTimeline, "Create a timeline in the active project; returns its explicit timelineId.",
                       {"projectId", "name"}, ids({"projectId", "name"})));
  d.push_back(property(Op::openTimeline, "Open a timeline and refresh editing workspaces, saving current edits first.",
                       {"projectId", "timelineId"}, ids({"projectId", "timelineId"})));
  d.push_back(property(Op::selectSequence, "Select the active UI sequence without changing authored state.",
                       {"projectId", "timelineId", "sequenceId"}, ids({"projectId", "timelineId", "sequenceId"})));
  d.push_back(property(Op::querySource, "Query the currently selected source preview.", {"projectId", "timelineId"},
                       ids({"projectId", "timelineId"})));
  d.push_back(property(Op::openSource, "Open a project asset in the source preview, pausing timeline playback.",
                       {"projectId", "timelineId", "mediaId"}, ids({"projectId", "timelineId", "mediaId"})));
  d.push_back(property(Op::closeSource, "Close source preview and return to the timeline without starting playback.",
                       {"projectId", "timelineId"}, ids({"projectId", "timelineId"})));
  // Names the asset as well as the timeline, so the request says which preview it means to play.
  // Pause and seek do the same, while closing needs no mediaId.
  d.push_back(property(Op::playSource, "Play the explicitly addressed source preview.",
                       {"projectId", "timelineId", "mediaId"}, ids({"projectId", "timelineId", "mediaId"})));
  d.push_back(property(Op::pauseSource, "Pause the explicitly addressed source preview.",
                       {"projectId", "timelineId", "mediaId"}, ids({"projectId", "timelineId", "mediaId"})));
  // Built in a variable because ids() can only make identifier fields and the seek also needs a
  // time. That time is on the source's own clock, unlike the at of the sequence preview seek
  // further down.
  Properties seekSource = ids({"projectId", "timelineId", "mediaId"});
  seekSource.emplace_back("at", time());
  d.push_back(property(Op::seekSource, "Seek the explicitly addressed source preview in exact source seconds.",
                       {"projectId", "timelineId", "mediaId", "at"}, seekSource));

  // Keyframes.
  d.push_back(
      property(Op::editKeyframes,
               std::string("Atomically apply 1–64 keyframe edits in order on one clip, with one undo entry. "
                           "Multiple times on the same parameter are supported. ") +
                   kValueUnits,
               {"clipId", "edits"},
               {{"clipId", identifier()},
                {"edits", Json{{"type", "array"}, {"minItems", 1}, {"maxItems", 64}, {"items", keyframeItem()}}}}));

  // Clip, timeline and media edits.
  d.push_back(property(
      Op::alignClip,
      "Align a visible clip to an output canvas edge or center at explicit sequence time. Requires "
      "settled active preview geometry; does not seek.",
      {"clipId", "at", "alignment"},
      {{"clipId", identifier()}, {"at", time()}, {"alignment", choice(valueNames<editor::CanvasAlignment>())}}));
  d.push_back(property(Op::saveTimeline,
                       "Save current project state, or retry a failed save. Does not create an edit or undo entry.", {},
                       {}));
  d.push_back(property(Op::renameMedia, "Rename a project asset without changing timeline clip names or files.",
                       {"mediaId", "name"}, ids({"mediaId", "name"})));
  // Hides the asset and does not delete it, so clips already cut from it and the undo history keep
  // what they refer to.
  d.push_back(property(Op::removeMedia,
                       "Hide an asset from the project; preserve source files and existing clips/history.", {"mediaId"},
                       ids({"mediaId"})));
  d.push_back(property(Op::deleteMany, "Delete a validated selection in one transaction and one undo entry.",
                       {"clipIds"}, {{"clipIds", identifiers()}}));
  // One time must suit all the clips. For clips at 0 to 5 s and 3 to 8 s, a split at 4 s lies
  // inside both, but 2 s falls outside the second and does not qualify.
  d.push_back(property(Op::splitMany,
                       "Split every selected clip at an explicit sequence time in one undo entry; time must be inside "
                       "every selected clip.",
                       {"clipIds", "at"}, {{"clipIds", identifiers()}, {"at", time()}}));

  // Preview control.
  d.push_back(property(Op::playPreview,
                       "Play this sequence preview; requires an available preview reported by preview.query.", {}, {}));
  d.push_back(
      property(Op::pausePreview, "Pause this sequence preview without changing the authored timeline.", {}, {}));
  d.push_back(property(Op::seekPreview, "Seek this sequence preview to an exact time without editing the project.",
                       {"at"}, {{"at", time()}}));
  d.push_back(property(Op::retryPreview, "Retry failed preview and media preparation for this sequence.", {}, {}));

  // Takes a time and a side where the move tool takes an index. On the primary side the time only
  // picks a boundary between clips, so the clip may not start exactly at the time given.
  d.push_back(property(Op::place,
                       "Place a clip at sequence time on primary, above or below. Primary drops resolve to serial "
                       "boundaries; connected placement preserves attached descendants.",
                       {"clipId", "at", "side"},
                       {{"clipId", identifier()}, {"at", time()}, {"side", choice({"primary", "above", "below"})}}));
  d.push_back(property(Op::importMedia, "Import a readable absolute local file into the current project.", {"path"},
                       ids({"path"})));
  // The source range stays fixed and the timeline length changes instead: 10 s of source lasts 2.5
  // s at speed 4 and 100 s at the lowest speed, 0.1. Later clips can shift as a result, so
  // positions read before the call may be out of date.
  d.push_back(property(Op::setSpeed,
                       "Set forward constant playback speed (0.1–100x), preserving source range and source-anchored "
                       "keyframes. Timeline duration and connected clip positions follow the same ripple/layout rules "
                       "as the UI. Query afterward to verify timing. One undo step.",
                       {"clipId", "speed"}, {{"clipId", identifier()}, {"speed", number(0.1, 100)}}));
  // Gain and mute are both optional, so either can be changed without sending the other. Muting
  // has its own flag, and the lowest gain, -90 dB, is not a substitute for it. The flag runs
  // opposite to the gate that timeline.query reports, where 0 means muted.
  d.push_back(property(Op::setAudio, "Set clip gain in dB and mute state.", {"clipId"},
                       {{"clipId", identifier()}, {"db", number(-90, 12)}, {"muted", boolean()}}));

  // Masks and keyframes.
  d.push_back(property(
      Op::editMask,
      "Edit one mask or reorder the complete mask stack. To enable or disable an existing mask use action setEnabled "
      "with enabled; this preserves every geometry parameter and keyframe. For action set supply only fields the user "
      "wants changed; omitted fields must remain omitted or null, never copy their default values. Geometry uses "
      "normalized source-image coordinates; time is explicit sequence time. Setting geometry does not enable "
      "animation: unkeyed channels remain static. To animate use keyframe.editMany with "
      "mask.<maskId>.center.x/center.y/width/height/rotation/feather, and verify keys via timeline.query.",
      {"clipId", "action", "at"},
      {{"clipId", identifier()},
       {"action", choice({"add", "set", "setEnabled", "remove", "reorder"})},
       {"at", time()},
       {"maskId",
        Json{{"type", "string"},
             {"minLength", 1},
             {"description",
              "Raw mask identity, e.g. qa-hole, not mask.qa-hole or a parameter path. In mask.qa-hole.center.x "
              "the maskId is qa-hole."}}},
       {"maskIds", Json{{"type", "array"}, {"items", identifier()}, {"maxItems", 1024}}},
       {"shape", choice({"rectangle", "ellipse"})},
       {"mode", choice({"add", "intersect", "subtract"})},
       {"enabled", boolean()},
       {"inverted", boolean()},
       {"x", number(-1000000.0, 1000000.0)},
       {"y", number(-1000000.0, 1000000.0)},
       {"width", number(0.001, 10)},
       {"height", number(0.001, 10)},
       {"rotation", number(-1000000.0, 1000000.0)},
       {"feather", number(0, 1)}}));
  // Uses the full field list, clip included, since there is no enclosing call to name it. The
  // edits in the list version carry the same fields without the clip, so a change to
  // keyframeFields() reaches both tools.
  d.push_back(property(Op::editKeyframe,
                       std::string("Set, remove, move or clear a supported canvas/mask/audio parameter key. Times are "
                                   "explicit sequence times; set accepts value and interpolation. ") +
                           kValueUnits,
                       {"clipId", "parameterId", "action", "at"}, keyframeFields()));
  d.push_back(property(Op::split, "Split an explicit clip at sequence time, preserving layout connections.",
                       {"clipId", "at"}, {{"clipId", identifier()}, {"at", time()}}));
  // Stored positions are fractions of the canvas, so their pixel meaning depends on this size: an
  // x of 0.25 is 480 px from the center at a width of 1920 but 320 px at 1280.
  d.push_back(property(Op::setCanvas, "Set output canvas dimensions in whole pixels.", {"width", "height"},
                       {{"width", canvasDimension()}, {"height", canvasDimension()}}));
  // The choice auto is added by hand because it is an instruction to drop the override and not a
  // color space of the enum.
  d.push_back(property(Op::setColor, "Set a source track color interpretation; auto removes the override.",
                       {"mediaId", "trackIndex", "colorSpace"},
                       {{"mediaId", identifier()},
                        {"trackIndex", index()},
                        {"colorSpace", choice(valueNames<editor::MediaColorSpace>({"auto"}))}}));
  return d;
}

}  // namespace velmor::tools::schema
