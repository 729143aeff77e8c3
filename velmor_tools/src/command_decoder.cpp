/*
 * Turns a tool name and its JSON arguments into an immutable EditorCommand, or refuses the call;
 * nothing is executed here. decodeEditorCommand finds the tool's definition, has checkArguments
 * vet the JSON and yield `ev`, then picks one of two switches by the definition's position in the
 * table: decodeEditing for the leading rows, decodeProperty for the rest. A case reads its values
 * through Arguments and hands them to a command constructor. The table order, kEditingDefinitions
 * and the two switches have to agree, or a known tool ends in a StateFailure.
 */
#include <velmor_tools/command_decoder.hpp>

#include <utility>

#include "arguments.hpp"
#include <velmor_editor/commands/application_commands.hpp>
#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/media_edit_commands.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::tools {

namespace {

using namespace editor;
using detail::Arguments;
using detail::refuse;
using detail::valueNamed;
using Op = EditorOperation;
using Command = std::shared_ptr<const EditorCommand>;
using Version = std::optional<std::string>;

// Number of leading table rows that decodeEditing handles, equal to the 42 cases of its switch.
// Row index 41 is the last one sent there, index 42 the first sent to decodeProperty. Adding or
// removing a leading row means changing this number too; otherwise the row at the boundary reaches
// the switch that has no case for it.
constexpr std::size_t kEditingDefinitions = 42;

// Serves commands that take no arguments. The function-local static is built once per C, on first
// use and with thread-safe initialisation, and later calls hand out the same object, so C needs a
// default constructor.
template <class C>
const Command& constant() {
  static const Command command = std::make_shared<const C>();
  return command;
}

// Builds the command as a const object. Arguments are forwarded, so a `std::move` at the call site
// takes effect inside the constructor, after the other argument expressions have been evaluated.
template <class C, class... A>
Command make(A&&... arguments) {
  return std::make_shared<const C>(std::forward<A>(arguments)...);
}

// Timeline editing, export, queries, tasks, verification and captions.
Command decodeEditing(Op operation, const Arguments& a, Version ev) {
  // Cases that read several arguments put them in locals and leave at most one read inside the
  // `make` call. C++ does not fix the evaluation order of function arguments, so two reads in one
  // call could fail in either order; with locals, the first bad argument in source order decides
  // the refusal. Keep to this when adding a case.
  switch (operation) {
    case Op::verifyOutcomes: {
      std::vector<Json> expectations;
      const Json* list = a.find("expectations");
      if (list != nullptr && list->is_array()) expectations.assign(list->begin(), list->end());
      return make<VerifyEditorOutcomes>(expectations);
    }
    case Op::startBackgroundRemoval: {
      std::string clip = a.text("clipId");
      std::string media = a.text("mediaId");
      return make<StartBackgroundRemoval>(std::move(clip), std::move(media), a.text("name"), std::move(ev));
    }
    case Op::queryBackgroundRemoval:
      return make<QueryBackgroundRemoval>(a.optionalText("taskId"));
    case Op::cancelBackgroundRemoval:
      return make<CancelBackgroundRemoval>(a.text("taskId"));
    case Op::analyzeAudio: {
      std::string clip = a.text("clipId");
      // Braced initialisers are evaluated left to right, unlike call arguments, so both reads can
      // stay here and keep their order.
      const AudioWindow window{a.real("startSeconds", 0), a.real("durationSeconds", 60)};
      const std::int64_t offset = a.integer("offset", 0);
      return make<AnalyzeAudio>(std::move(clip), window, offset, a.integer("limit", 100));
    }
    case Op::planBeatCuts: {
      std::string audio = a.text("audioClipId");
      std::vector<std::string> clips = a.texts("clipIds");
      // Each option has a fallback: `audioClipId` and `clipIds` alone give a window of 0 and 60
      // seconds, every 1, phase 0, both flags off and mode "split". The mode is passed on as text,
      // without being matched to a list of names here.
      PlanBeatCutsOptions options;
      options.window = {a.real("startSeconds", 0), a.real("durationSeconds", 60)};
      options.every = a.integer("every", 1);
      options.phase = a.integer("phase", 0);
      options.accentOnly = a.flag("accentOnly", false);
      options.requireCuts = a.flag("requireCuts", false);
      options.mode = a.optionalText("mode").value_or("split");
      return make<PlanBeatCuts>(std::move(audio), std::move(clips), std::move(options));
    }
    case Op::startTranscription: {
      std::string media = a.text("mediaId");
      StartTranscriptionOptions options;
      options.clipId = a.optionalText("clipId");
      options.destination = a.optionalText("destination");
      options.language = a.optionalText("language").value_or("auto");
      options.audioStream = a.integer("audioStream", 0);
      options.threads = a.integer("threads", kDefaultTaskThreads);
      return make<StartTranscription>(std::move(media), std::move(options));
    }
    case Op::queryTranscription:
      return make<QueryTranscription>(a.optionalText("taskId"));
    case Op::cancelTranscription:
      return make<CancelTranscription>(a.text("taskId"));
    case Op::applyTranscription: {
      std::string task = a.text("taskId");
      return make<ApplyTranscription>(std::move(task), a.text("clipId"), std::move(ev));
    }
    case Op::startSubtitleTranslation: {
      std::string source = a.text("source");
      std::string from = a.text("sourceLanguage");
      std::string to = a.text("targetLanguage");
      Version destination = a.optionalText("destination");
      return make<StartSubtitleTranslation>(std::move(source), std::move(from), std::move(to), std::move(destination),
                                            a.integer("threads", kDefaultTaskThreads));
    }
    case Op::querySubtitleTranslation:
      return make<QuerySubtitleTranslation>(a.optionalText("taskId"));
    case Op::cancelSubtitleTranslation:
      return make<CancelSubtitleTranslation>(a.text("taskId"));
    case Op::applySubtitleTranslation: {
      std::string task = a.text("taskId");
      std::string clip = a.text("clipId");
      std::string source = a.text("source");
      const std::int64_t stream = a.integer("audioStream", 0);
      return make<ApplySubtitleTranslation>(std::move(task), std::move(clip), std::move(source), stream,
                                            a.integer("sourceStartMs", 0), std::move(ev));
    }
    case Op::startVocalSeparation: {
      std::string media = a.text("mediaId");
      Version destination = a.optionalText("destination");
      const std::int64_t stream = a.integer("audioStream", 0);
      return make<StartVocalSeparation>(std::move(media), std::move(destination), stream,
                                        a.integer("threads", kDefaultTaskThreads));
    }
    case Op::queryVocalSeparation:
      return make<QueryVocalSeparation>(a.optionalText("taskId"));
    case Op::cancelVocalSeparation:
      return make<CancelVocalSeparation>(a.text("taskId"));
    case Op::applyVocalSeparation: {
      std::string task = a.text("taskId");
      Version clip = a.optionalText("clipId");
      std::vector<VocalStem> stems;
      // Names become enum values in the caller's order, with repeats kept. A name that cannot be
      // converted ends the decoding, so no command with a partial list of stems is built.
      for (const std::string& stem : a.texts("stems")) stems.push_back(valueNamed<VocalStem>(stem));
      return make<ApplyVocalSeparation>(std::move(task), std::move(clip), std::move(stems),
                                        a.flag("insertIntoTimeline", false), std::move(ev));
    }
    case Op::listCaptions: {
      Version role = a.optionalText("roleId");
      const std::int64_t offset = a.integer("offset", 0);
      return make<ListCaptions>(std::move(role), offset, a.integer("limit", 20));
    }
    case Op::createCaptionTrack: {
      std::string name = a.text("name");
      return make<CreateCaptionTrack>(std::move(name), a.text("language"), std::move(ev));
    }
    case Op::addCaptionTranslations: {
      std::string role = a.text("roleId");
      std::vector<CaptionTranslationInput> cues;
      for (const Json& item : a.values().at("cues")) {
        cues.push_back({item.at("sourceCaptionId").get<std::string>(), item.at("text").get<std::string>()});
      }
      return make<AddCaptionTranslations>(std::move(role), std::move(cues), std::move(ev));
    }
    case Op::addCaptions: {
      std::string role = a.text("roleId");
      std::vector<CaptionCueInput> cues;
      for (const Json& item : a.values().at("cues")) {
        // A cue is an object of its own, so it gets its own reader; `start` and `duration` then go
        // through the same time parsing as top-level values. `true` is passed for the duration, as
        // in the other `time` reads of a duration in this file.
        const Arguments cue(item);
        CaptionCueInput input{.text = item.at("text").get<std::string>()};
        input.start = cue.time("start");
        input.duration = cue.time("duration", true);
        cues.push_back(std::move(input));
      }
      return make<AddCaptions>(std::move(role), std::move(cues), std::move(ev));
    }
    case Op::queryCaption:
      return make<QueryCaption>(a.text("captionId"));
    case Op::setCaption: {
      std::string caption = a.text("captionId");
      SetCaptionFields fields;
      fields.text = a.optionalText("text");
      fields.color = a.optionalText("color");
      fields.strokeColor = a.optionalText("strokeColor");
      fields.fontSize = a.optionalReal("fontSize");
      fields.strokeWidth = a.optionalReal("strokeWidth");
      fields.positionY = a.optionalReal("positionY");
      // Times are read only when present, since a caller may change some fields and leave the
      // rest. With just `captionId` and `text`, `start` and `duration` keep the values
      // SetCaptionFields starts with.
      if (a.find("start") != nullptr) fields.start = a.time("start");
      if (a.find("duration") != nullptr) fields.duration = a.time("duration", true);
      return make<SetCaption>(std::move(caption), std::move(fields), std::move(ev));
    }
    case Op::splitCaption: {
      std::string caption = a.text("captionId");
      const CommandTime offset = a.time("offset", true);
      return make<SplitCaption>(std::move(caption), offset, a.optionalInteger("textIndex"), std::move(ev));
    }
    case Op::mergeCaptions:
      return make<MergeCaptions>(a.texts("captionIds"), std::move(ev));
    case Op::importCaptions: {
      std::string source = a.text("source");
      const auto format = valueNamed<EditorCaptionFileFormat>(a.text("format"));
      return make<ImportCaptions>(std::move(source), format, std::move(ev));
    }
    case Op::exportCaptions: {
      std::string destination = a.text("destination");
      const auto format = valueNamed<EditorCaptionFileFormat>(a.text("format"));
      ExportCaptionsOptions options;
      // "und" is the standard tag for an undetermined language, so the command gets a well-formed
      // tag even when the caller names none.
      options.languageTag = a.optionalText("languageTag").value_or("und");
      if (a.find("frameDuration") != nullptr) options.frameDuration = a.time("frameDuration", true);
      options.dropFrame = a.flag("dropFrame", false);
      options.allowChanges = a.flag("allowChanges", false);
      return make<ExportCaptions>(std::move(destination), format, std::move(options), std::move(ev));
    }
    case Op::capabilities:
      return constant<QueryCapabilities>();
    case Op::queryTimeline: {
      std::optional<std::vector<std::string>> clips = a.optionalIds("clipIds");
      std::optional<std::vector<std::string>> parameters = a.optionalIds("parameterIds");
      bool includeParameters = true;
      // Parameters are included unless the caller sends false. A present value of another type,
      // such as 0 or the string "false", is refused instead of being converted.
      if (const Json* include = a.find("includeParameters"); include != nullptr) {
        if (!include->is_boolean()) refuse("Invalid includeParameters");
        includeParameters = include->get<bool>();
      }
      return make<QueryTimeline>(std::move(clips), std::move(parameters), includeParameters);
    }
    case Op::queryMedia:
      return constant<QueryMedia>();
    case Op::queryPreview:
      return constant<QueryPreview>();
    case Op::querySelection:
      return constant<QuerySelection>();
    case Op::setSelection: {
      const Json* ids = a.find("clipIds");
      // Checks the list before `texts` reads it. A missing member is passed as JSON null, which
      // fails the array type instead of counting as an empty selection, while an explicit empty
      // array meets minItems 0 and is accepted.
      detail::validateProperty(ids != nullptr ? *ids : Json(), Json{{"type", "array"},
                                                                    {"items", {{"type", "string"}, {"minLength", 1}}},
                                                                    {"minItems", 0},
                                                                    {"maxItems", 1024},
                                                                    {"uniqueItems", true}});
      return make<SetSelection>(a.texts("clipIds"), std::move(ev));
    }
    case Op::insert: {
      std::string clip = a.text("clipId");
      std::string media = a.text("mediaId");
      // Accepts whole numbers from 0 to INT64_MAX. JSON integers are held as signed or unsigned,
      // and each form needs its own test: 9223372036854775808 is unsigned and would turn negative
      // if read as int64, so it is compared as uint64 first, while -1 is signed and fails `i >=
      // 0`. A number such as 2.0 is stored as floating point and is not taken as an index.
      const std::optional<std::int64_t> index = [&]() -> std::optional<std::int64_t> {
        const Json* value = a.find("index");
        if (value == nullptr || !value->is_number_integer()) return std::nullopt;
        if (value->is_number_unsigned()) {
          if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
          return value->get<std::int64_t>();
        }
        const std::int64_t i = value->get<std::int64_t>();
        return i >= 0 ? std::optional(i) : std::nullopt;
      }();
      if (!index) refuse("Invalid index");
      const CommandTime sourceStart = a.time("sourceStart");
      const CommandTime duration = a.time("duration", true);
      return make<InsertClip>(std::move(clip), std::move(media), *index, sourceStart, duration, std::move(ev));
    }
    case Op::delete_:
      return make<DeleteClip>(a.text("clipId"), std::move(ev));
    case Op::move: {
      std::string clip = a.text("clipId");
      const Json* value = a.find("index");
      // Same range as for `insert`, as one condition. The order matters: the null check guards the
      // type test, which guards `get`. `value` is dereferenced again below, so this also relies on
      // `refuse` not returning.
      if (value == nullptr || !value->is_number_integer() ||
          (value->is_number_unsigned() ? value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                                       : value->get<std::int64_t>() < 0)) {
        refuse("Invalid index");
      }
      return make<MoveClip>(std::move(clip), value->get<std::int64_t>(), std::move(ev));
    }
    case Op::trim: {
      std::string clip = a.text("clipId");
      const CommandTime duration = a.time("duration", true);
      bool leading = false;
      if (a.given("leading")) {
        const Json& value = *a.find("leading");
        if (!value.is_boolean()) refuse("Invalid leading flag");
        leading = value.get<bool>();
      }
      return make<TrimClip>(std::move(clip), duration, leading, std::move(ev));
    }
    case Op::undo:
      return make<UndoEdit>(std::move(ev));
    case Op::redo:
      return make<RedoEdit>(std::move(ev));
    case Op::setTransform: {
      std::string clip = a.text("clipId");
      const CommandTime at = a.time("at");
      // decodeEditorCommand has already made sure that at least one of these channels is present.
      // The two numbers after a name are its bounds: a scale of 0 lies below 0.01 and is outside,
      // a corner radius of 0 is inside.
      SetClipTransformFields fields;
      fields.x = a.number("x");
      fields.y = a.number("y");
      fields.scaleX = a.number("scaleX", 0.01, 100);
      fields.scaleY = a.number("scaleY", 0.01, 100);
      fields.rotation = a.number("rotation", -1'000'000, 1'000'000);
      fields.cornerRadius = a.number("cornerRadius", 0, 1'000'000);
      fields.distortion = a.distortion();
      fields.topLeftRadius = a.number("topLeftRadius", 0, 1'000'000);
      fields.topRightRadius = a.number("topRightRadius", 0, 1'000'000);
      fields.bottomRightRadius = a.number("bottomRightRadius", 0, 1'000'000);
      fields.bottomLeftRadius = a.number("bottomLeftRadius", 0, 1'000'000);
      return make<SetClipTransform>(std::move(clip), at, fields, std::move(ev));
    }
    case Op::export_:
      return make<ExportProject>(a.text("destination"), std::move(ev));
    default:
      break;
  }
  // Reached when the table routes an operation here that has no case. That is a mismatch inside
  // the program, not in the caller's arguments, hence a StateFailure and not a refusal.
  throw timeline::StateFailure("Property parser was not applied");
}

// For arguments whose need depends on the value of another one. It covers presence only; the
// values are parsed later.
void requireActionArgument(bool present) {
  if (!present) refuse("Missing action-specific argument");
}

// Decodes one keyframe edit for both the single tool and the batch tool. Presence rules come
// first: `move` needs `to`, and bezier interpolation needs x1, y1, x2 and y2. A move without `to`
// is therefore refused for that before its ids or time are read.
EditKeyframe decodeKeyframe(const Arguments& a, Version ev) {
  const std::string action = a.text("action");
  requireActionArgument(action != "move" || a.find("to") != nullptr);
  const Json* interpolationValue = a.find("interpolation");
  const bool bezier = interpolationValue != nullptr && *interpolationValue == "bezier";
  if (bezier) {
    requireActionArgument(a.find("x1") != nullptr && a.find("y1") != nullptr && a.find("x2") != nullptr &&
                          a.find("y2") != nullptr);
  }
  std::string clip = a.text("clipId");
  std::string parameter = a.text("parameterId");
  const CommandTime at = a.time("at");
  const auto kind = valueNamed<KeyframeAction>(a.text("action"));
  EditKeyframeFields fields;
  fields.to = a.optionalTime("to");
  fields.value = a.optionalReal("value");
  if (a.given("interpolation")) fields.interpolation = valueNamed<KeyInterpolation>(a.text("interpolation"));
  // The dereferences depend on the four presence checks at the top. With another interpolation,
  // control points are not copied and `bezier` stays unset.
  if (bezier) {
    fields.bezier = KeyBezier{.x1 = *a.optionalReal("x1"),
                              .y1 = *a.optionalReal("y1"),
                              .x2 = *a.optionalReal("x2"),
                              .y2 = *a.optionalReal("y2")};
  }
  return EditKeyframe(std::move(clip), std::move(parameter), at, kind, fields, std::move(ev));
}

// Clip properties, multi-clip, media, canvas, save, preview and the application tools.
Command decodeProperty(Op operation, const Arguments& a, Version ev) {
  switch (operation) {
    case Op::queryProjects:
      return constant<QueryProjects>();
    case Op::createProject:
      return make<CreateProject>(a.text("name"));
    case Op::openProject: {
      std::string path = a.text("path");
      return make<OpenProject>(std::move(path), a.optionalText("projectId"));
    }
    case Op::listTimelines:
      return make<ListTimelines>(a.text("projectId"));
    case Op::createTimeline: {
      std::string project = a.text("projectId");
      return make<CreateTimeline>(std::move(project), a.text("name"));
    }
    case Op::openTimeline: {
      std::string project = a.text("projectId");
      return make<OpenTimeline>(std::move(project), a.text("timelineId"));
    }
    case Op::selectSequence: {
      std::string project = a.text("projectId");
      std::string timeline = a.text("timelineId");
      return make<SelectSequence>(std::move(project), std::move(timeline), a.text("sequenceId"));
    }
    case Op::querySource:
    case Op::openSource:
    case Op::closeSource:
    case Op::playSource:
    case Op::pauseSource:
    case Op::seekSource: {
      // Six operations share one command and differ in this action. `seek` is the final else, so a
      // further case label added above without its own branch here would become a seek.
      const SourcePreviewAction action = operation == Op::querySource   ? SourcePreviewAction::query
                                         : operation == Op::openSource  ? SourcePreviewAction::open
                                         : operation == Op::closeSource ? SourcePreviewAction::close
                                         : operation == Op::playSource  ? SourcePreviewAction::play
                                         : operation == Op::pauseSource ? SourcePreviewAction::pause
                                                                        : SourcePreviewAction::seek;
      std::string project = a.text("projectId");
      std::string timeline = a.text("timelineId");
      Version media = a.optionalText("mediaId");
      return make<SourcePreviewCommand>(std::move(project), std::move(timeline), action, std::move(media),
                                        a.optionalTime("at"));
    }
    case Op::editKeyframes: {
      std::string clip = a.text("clipId");
      // Batch items are checked against the definition of the single-edit tool, so both tools hold
      // a keyframe to the same rules. The lookup is dereferenced at once: the table must contain
      // editKeyframe.
      const EditorToolDefinition& single = *editorToolDefinitionsByOperation().find(Op::editKeyframe);
      std::vector<EditKeyframe> edits;
      const Json& items = a.values().at("edits");
      edits.reserve(items.size());
      for (const Json& item : items) {
        // Rebuilds the item as a complete single-edit call by putting the shared clip id in front:
        // an item with `action` and `at` becomes one with `clipId`, `action` and `at`.
        // `emplace_back` appends without looking for an equal key, so a second `clipId` would not
        // be merged.
        Json values = Json::object();
        // The schema has refused an item that names "clipId" itself.
        auto& members = values.get_ref<Json::object_t&>();
        members.reserve(item.size() + 1);
        members.emplace_back("clipId", clip);
        for (const auto& [key, member] : item.items()) members.emplace_back(key, member);
        // The `ev` returned for an item is dropped and the edit gets nullopt, because the batch
        // command carries one `ev` for all its edits. A bad item throws out of the loop, so either
        // the whole batch is decoded or no command is built.
        static_cast<void>(detail::checkArguments(single, values));
        edits.push_back(decodeKeyframe(Arguments(values), std::nullopt));
      }
      return make<EditKeyframes>(std::move(clip), std::move(edits), std::move(ev));
    }
    case Op::alignClip: {
      std::string clip = a.text("clipId");
      const CommandTime at = a.time("at");
      const std::optional<CanvasAlignment> alignment = parseName<CanvasAlignment>(a.text("alignment"));
      if (!alignment) refuse("Invalid alignment");
      return make<AlignClip>(std::move(clip), at, *alignment, std::move(ev));
    }
    case Op::saveTimeline:
      return make<SaveProject>(std::move(ev));
    case Op::renameMedia: {
      std::string media = a.text("mediaId");
      return make<RenameMedia>(std::move(media), a.text("name"), std::move(ev));
    }
    case Op::removeMedia:
      return make<RemoveMedia>(a.text("mediaId"), std::move(ev));
    case Op::importMedia:
      return make<ImportMedia>(a.text("path"), std::move(ev));
    case Op::setColor: {
      std::string media = a.text("mediaId");
      const std::int64_t track = a.integer("trackIndex", 0);
      const std::string space = a.text("colorSpace");
      // "auto" is passed on as nullopt. Any other name has to parse, so a misspelt colour space is
      // refused instead of being taken as automatic.
      std::optional<MediaColorSpace> colorSpace;
      if (space != "auto") {
        colorSpace = parseName<MediaColorSpace>(space);
        if (!colorSpace) refuse("Invalid colorSpace");
      }
      return make<SetMediaColor>(std::move(media), track, colorSpace, std::move(ev));
    }
    case Op::deleteMany:
      return make<DeleteClips>(a.texts("clipIds"), std::move(ev));
    case Op::splitMany: {
      std::vector<std::string> clips = a.texts("clipIds");
      return make<SplitClips>(std::move(clips), a.time("at"), std::move(ev));
    }
    case Op::playPreview:
      return make<ControlPreview>(PreviewAction::play, std::nullopt, std::move(ev));
    case Op::pausePreview:
      return make<ControlPreview>(PreviewAction::pause, std::nullopt, std::move(ev));
    case Op::retryPreview:
      return make<ControlPreview>(PreviewAction::retry, std::nullopt, std::move(ev));
    case Op::seekPreview:
      return make<ControlPreview>(PreviewAction::seek, a.time("at"), std::move(ev));
    case Op::setCanvas: {
      const double width = a.real("width", 0);
      return make<SetProjectCanvas>(width, a.real("height", 0), std::move(ev));
    }
    case Op::setSpeed: {
      std::string clip = a.text("clipId");
      return make<SetClipSpeed>(std::move(clip), a.real("speed", 1), std::move(ev));
    }
    case Op::setAudio: {
      std::string clip = a.text("clipId");
      const std::optional<double> db = a.optionalReal("db");
      return make<SetClipAudio>(std::move(clip), db, a.optionalFlag("muted"), std::move(ev));
    }
    case Op::place: {
      std::string clip = a.text("clipId");
      const CommandTime at = a.time("at");
      const std::optional<ClipPlacement> side = parseName<ClipPlacement>(a.text("side"));
      if (!side) refuse("Invalid side");
      return make<PlaceClip>(std::move(clip), at, *side, std::move(ev));
    }
    case Op::split: {
      std::string clip = a.text("clipId");
      return make<SplitClip>(std::move(clip), a.time("at"), std::move(ev));
    }
    case Op::editMask: {
      const std::string action = a.text("action");
      // `reorder` needs the list `maskIds`, any other action a single `maskId`. This runs before
      // the action name is parsed, so an unknown action without `maskId` is refused for the
      // missing argument, and only one that has it can get as far as "Invalid action".
      requireActionArgument(action == "reorder" ? a.find("maskIds") != nullptr : a.find("maskId") != nullptr);
      std::string clip = a.text("clipId");
      const CommandTime at = a.time("at");
      const std::optional<MaskAction> kind = parseName<MaskAction>(action);
      if (!kind) refuse("Invalid action");
      EditMaskFields fields;
      fields.maskId = a.optionalText("maskId");
      fields.maskIds = a.texts("maskIds");
      // Shape and mode stay unset unless given, but once given they must parse. Without the inner
      // test, a misspelt shape would look to the command like no shape at all.
      if (a.given("shape")) {
        fields.shape = parseName<MaskShape>(a.text("shape"));
        if (!fields.shape) refuse("Invalid shape");
      }
      if (a.given("mode")) {
        fields.mode = parseName<MaskMode>(a.text("mode"));
        if (!fields.mode) refuse("Invalid mode");
      }
      fields.enabled = a.optionalFlag("enabled");
      fields.inverted = a.optionalFlag("inverted");
      fields.x = a.optionalReal("x");
      fields.y = a.optionalReal("y");
      fields.width = a.optionalReal("width");
      fields.height = a.optionalReal("height");
      fields.rotation = a.optionalReal("rotation");
      fields.feather = a.optionalReal("feather");
      return make<EditMask>(std::move(clip), at, *kind, std::move(fields), std::move(ev));
    }
    case Op::editKeyframe:
      return make<EditKeyframe>(decodeKeyframe(a, std::move(ev)));
    default:
      break;
  }
  throw timeline::StateFailure("Unknown property operation");
}

}  // namespace

// The order of steps is fixed: the lookup supplies the definition that checkArguments needs, and
// the reads in both switches count on arguments that have passed that check. Failures leave as
// exceptions, so a returned pointer is not null.
std::shared_ptr<const EditorCommand> decodeEditorCommand(const std::string& tool, const Json& arguments) {
  const EditorToolDefinition* definition = editorToolDefinitionsByName().find(tool);
  if (definition == nullptr) throw CommandRejected("unknownTool", "Unknown tool");
  Version ev = detail::checkArguments(*definition, arguments);
  const Arguments a(arguments);
  if (definition->operation() == Op::setTransform) {
    // The channel check comes before any other of this tool.
    bool any = false;
    // Looks at presence only; the values are checked when the fields are read. A call with just
    // `clipId` and `at` is refused here. The list has to match the channels the setTransform case
    // reads, or a call that sets only the omitted one would fail.
    for (const char* field : {"x", "y", "scaleX", "scaleY", "rotation", "cornerRadius", "distortion", "topLeftRadius",
                              "topRightRadius", "bottomRightRadius", "bottomLeftRadius"}) {
      any = any || a.find(field) != nullptr;
    }
    if (!any) refuse("No transform fields");
  }
  // The row index comes from pointer subtraction, which is defined only because the lookup returns
  // a pointer into this same contiguous table.
  const bool property = definition - editorToolDefinitions().data() >= static_cast<std::ptrdiff_t>(kEditingDefinitions);
  return property ? decodeProperty(definition->operation(), a, std::move(ev))
                  : decodeEditing(definition->operation(), a, std::move(ev));
}

}  // namespace velmor::tools
