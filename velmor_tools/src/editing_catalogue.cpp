// The first half of the catalogue: verification, background removal, audio analysis and beat
// planning, captions, queries and basic timeline edits, clip transform, export, preview and
// selection, and the processing tasks.

#include "schema.hpp"
#include <velmor_editor/workflows/translation_languages.hpp>

namespace velmor::tools::schema {

namespace {

using Op = EditorOperation;

// Builds the enum from the editor's own language table, so a language added there is offered here
// without another edit. Called once each for the source and target fields of subtitle translation,
// which therefore accept the same codes.
Json translationLanguages() {
  std::vector<std::string> codes;
  codes.reserve(editor::translationLanguageNames.size());
  for (const editor::TranslationLanguage& language : editor::translationLanguageNames) {
    codes.emplace_back(language.code);
  }
  return choice(codes);
}

// The minimum of one character refuses empty cues. JSON Schema counts length in characters, not
// bytes, so 65536 is no byte limit: text outside ASCII may take several times that in UTF-8.
Json captionText() { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 65536}}; }

// The pattern is anchored at both ends and wants exactly six digits after the hash. "#FFAA00" and
// "#ffaa00" match, while the short form "#FFF" and an eight-digit form with alpha do not.
Json hexColor() { return Json{{"type", "string"}, {"pattern", "^#[0-9A-Fa-f]{6}$"}}; }

// Wraps one cue schema in a list of 1 to 200 entries. The description of the plain append tool
// states the same numbers in words, so a change of limit has to be made in both places.
Json cueList(Json item) {
  return Json{{"type", "array"}, {"minItems", 1}, {"maxItems", 200}, {"items", std::move(item)}};
}

// Takes the names of the required fields apart from the field schemas. Nothing here checks one
// list against the other, so a field that is renamed or added has to be kept in step by hand.
Json cueItem(std::initializer_list<std::string_view> required, const Properties& properties) {
  Json names = Json::array();
  for (const std::string_view name : required) names.push_back(std::string(name));
  Json item = object(properties);
  // Assignment replaces whatever required list object() may have set, so the names passed in are
  // the only ones that count.
  item["required"] = std::move(names);
  return item;
}

// Import and export share this list, so a format added here is offered by both tools. The value
// cea608 covers what their descriptions call SCC/CEA-608.
Json captionFormat() { return choice({"srt", "itt", "cea608"}); }

// Stream numbers start at 0, so the range admits 64 of them. It is an optional argument wherever
// it is used, and callers need to name a stream only when they want a particular one.
Json audioStream() { return integer(0, 63); }
// Zero is out of range and so can't serve as a value for automatic choice. A caller without a
// preference leaves the field out, which the three task-starting tools that use it permit.
Json threads() { return integer(1, 32); }

// Written out in full because the rule is more than a list of required fields: clipId and at must
// be present, and at least one canvas channel as well. A call with just clipId and at is refused,
// and adding expectedVersion does not help, since it is not a channel; adding x makes it pass.
Json transformSchema() {
  Json anyOf = Json::array();
  // These eleven names must match the channel entries in the properties below. A channel missing
  // here could be sent but would not be enough by itself; one missing there would be refused as an
  // additional property.
  for (const char* field : {"x", "y", "scaleX", "scaleY", "rotation", "cornerRadius", "distortion", "topLeftRadius",
                            "topRightRadius", "bottomRightRadius", "bottomLeftRadius"}) {
    // Each branch asks for one field and says nothing of the others. Under anyOf several branches
    // may hold at once, so x and y can be sent together; oneOf would refuse that pair.
    anyOf.push_back(Json{{"required", Json::array({field})}});
  }
  // x and y are pixel offsets and carry no bounds, while scale stays within 0.01 to 100 and so can
  // be neither zero nor negative. Distortion needs all eight numbers, two for each corner: with
  // the order TL, TR, BR, BL and X before Y, moving only the bottom-right corner down by 0.1 is
  // [0, 0, 0, 0, 0, 0.1, 0, 0].
  Json properties{
      {"clipId", identifier()},
      {"at", time()},
      {"expectedVersion", identifier()},
      {"x", Json{{"type", "number"}}},
      {"y", Json{{"type", "number"}}},
      {"rotation", Json{{"type", "number"}, {"minimum", -1000000}, {"maximum", 1000000}}},
      {"cornerRadius", number(0, 1000000)},
      {"distortion", Json{{"type", "array"}, {"minItems", 8}, {"maxItems", 8}, {"items", number(-4, 4)}}},
      {"topLeftRadius", number(0, 1000000)},
      {"topRightRadius", number(0, 1000000)},
      {"bottomRightRadius", number(0, 1000000)},
      {"bottomLeftRadius", number(0, 1000000)},
      {"scaleX", Json{{"type", "number"}, {"minimum", 0.01}, {"maximum", 100}}},
      {"scaleY", Json{{"type", "number"}, {"minimum", 0.01}, {"maximum", 100}}},
  };
  // The required list and anyOf apply together, so both must hold. Because additionalProperties is
  // false and looks only at the properties beside it, every accepted field, expectedVersion
  // included, has to be listed at this level and not inside an anyOf branch.
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", Json::array({"clipId", "at"})},
              {"anyOf", std::move(anyOf)},
              {"properties", std::move(properties)}};
}

}  // namespace

// Returns a freshly built list on each call. Long-running work follows one pattern across the
// groups: a start tool gives a task, a query tool is polled until the task ends, a cancel tool
// asks it to stop, and for transcription, translation and vocal separation a separate apply tool
// brings the result into the project.
std::vector<EditorToolDefinition> editingDefinitions() {
  std::vector<EditorToolDefinition> d;
  // Equals the number of entries added below. It only saves reallocations, so a stale number would
  // not break the list, but it is worth updating along with an added or removed tool.
  d.reserve(42);

  // Verification and background removal.
  d.push_back(definition(
      Op::verifyOutcomes,
      "Verify previously captured clip, translation or beat contracts against current saved project state. This "
      "checks structure, not translation meaning or musical quality.",
      {{"expectations", Json{{"type", "array"},
                             {"minItems", 1},
                             {"maxItems", 200},
                             {"items", Json{{"type", "object"}, {"additionalProperties", true}}}}}}));
  // Unlike the other task families this one has no apply tool: the clip is replaced when the task
  // succeeds. That is why expectedVersion and the name are asked for at the start.
  d.push_back(definition(Op::startBackgroundRemoval,
                         "Start a persisted background removal task and replace the addressed clip on success. Query "
                         "until terminal; cancellation is cooperative.",
                         {{"clipId", identifier()},
                          {"mediaId", identifier()},
                          {"name", identifier()},
                          {"expectedVersion", identifier()}}));
  // The task ID sits in the second, optional list, as it does for the other task queries, so a
  // caller that has lost the ID can still ask. The cancel tools put it in the first list, because
  // they must know which task to stop.
  d.push_back(
      definition(Op::queryBackgroundRemoval, "Query background removal task status.", {}, {{"taskId", identifier()}}));
  d.push_back(definition(Op::cancelBackgroundRemoval, "Cancel background removal before publication.",
                         {{"taskId", identifier()}}));

  // Audio analysis and beat planning.
  d.push_back(definition(
      Op::analyzeAudio,
      "Read source waveform RMS/peaks, onset candidates, estimated tempo/beats, accent candidates and ranked "
      "high-energy highlight candidates for an audio-bearing clip. startSeconds/durationSeconds are absolute SOURCE "
      "time (not timeline time), maximum 120 seconds per request. Returns paginated waveform and events, resolution "
      "and confidence; loudness is not a semantic climax and accents are not proven bar downbeats. Raw audio is "
      "decoded locally; the returned numeric features can be sent to the configured model.",
      {{"clipId", identifier()}},
      {{"startSeconds", number(0, 604800)},
       {"durationSeconds", number(0.1, 120)},
       {"offset", index()},
       {"limit", integer(1, 200)}}));
  // Only plans: the returned split actions are carried out one by one through the timeline split
  // tool, and since each edit moves the version on, each needs the latest expectedVersion and not
  // the one the plan began with. The largest phase, 15, is one less than the largest step, 16, so
  // even at the widest step every starting beat can be reached.
  d.push_back(definition(
      Op::planBeatCuts,
      "Analyze music and plan frame-aligned cuts on selected primary content clips. Maps source beats through the "
      "audio clip trim/speed/source clock into sequence time; every=2 selects every second beat, phase selects "
      "offset. accentOnly selects detected accents, not proven downbeats. Fails on low confidence or inadequate "
      "resolution. Returns descending timeline_split actions and a durable acceptance contract; do not recompute the "
      "plan after editing. Execute each action with the latest expectedVersion; save afterward. Does not change "
      "project itself. split preserves all footage; fitClips trims selected shots to beat intervals in their current "
      "order.",
      {{"audioClipId", identifier()}, {"clipIds", identifiers()}},
      {{"startSeconds", number(0, 604800)},
       {"durationSeconds", number(0.1, 120)},
       {"every", integer(1, 16)},
       {"phase", integer(0, 15)},
       {"accentOnly", boolean()},
       {"mode", Json{{"type", "string"},
                     {"enum", Json::array({"split", "fitClips"})},
                     {"description",
                      "split divides existing footage. fitClips trims the ends of ALL primary clips in their current "
                      "order so each shot ends on the next selected beat; no source extension, gaps or retimed "
                      "target clips. Use fitClips for montage/shot changes, only when trimming footage is "
                      "requested."}}},
       {"requireCuts", Json{{"type", "boolean"},
                            {"description",
                             "Set true only when the user requests actual editing: registers this plan for mandatory "
                             "completion verification. False for planning or preview only."}}}}));

  // Captions.
  d.push_back(definition(Op::applyTranscription,
                         "Apply successful recognition to an explicit clip using its current trim, speed and audio "
                         "stream offset. Adds editable cues to the sequence caption role in one undo step; later "
                         "speed/trim changes do not regenerate captions.",
                         {{"taskId", identifier()}, {"clipId", identifier()}}));
  // Timing here is in milliseconds, whereas the audio tools take seconds: the upper limit of
  // 604800000 ms is the same span as their 604800 s. The translated document is passed as source
  // in addition to the task ID.
  d.push_back(definition(Op::applySubtitleTranslation,
                         "Apply translated cues to a matching timeline clip using its trim, speed and audio stream "
                         "offset. Creates editable captions in the target language role in one undo step.",
                         {{"taskId", identifier()}, {"clipId", identifier()}, {"source", nonEmptyText()}},
                         {{"audioStream", audioStream()}, {"sourceStartMs", integer(0, 604800000)}}));
  // Works in two modes: without roleId it finds the tracks, and with one it pages through the
  // cues. At the default limit, 45 cues take three requests, at offsets 0, 20 and 40. The largest
  // page, 100 cues, is below the 200 that one append accepts, so a page can be translated and
  // appended in a single call.
  d.push_back(definition(Op::listCaptions,
                         "Read compact subtitle state instead of a full timeline query. Without roleId lists tracks "
                         "and cue counts only. With roleId returns chronological cues (captionId, text, start, "
                         "duration) in sequence time plus nextOffset. Translate and append each page before "
                         "requesting the next; default limit is 20. Includes saveState; tool result includes current "
                         "version.",
                         {}, {{"roleId", identifier()}, {"offset", index()}, {"limit", integer(1, 100)}}));
  // Comes first when captions are to go into a new track, since both append tools require the
  // roleId it returns.
  d.push_back(definition(Op::createCaptionTrack,
                         "Create a distinct empty caption track and return roleId. Preserve existing tracks. Use "
                         "caption.addTranslations to append model-translated cues with exact source timing.",
                         {{"name", identifier()}, {"language", identifier()}}));
  // The cue fields leave out start and duration because timing is copied from the source cue. The
  // translation therefore lines up with the original even if the model would have misquoted its
  // times.
  d.push_back(definition(
      Op::addCaptionTranslations,
      "Append model-translated subtitles to roleId. For each cue supply ONLY sourceCaptionId and translated text. The "
      "editor copies the original sequence timing exactly. Read source IDs using caption.list. One undoable "
      "transaction; existing captions are preserved.",
      {{"roleId", identifier()},
       {"cues",
        cueList(cueItem({"sourceCaptionId", "text"}, {{"sourceCaptionId", identifier()}, {"text", captionText()}}))}}));
  // Duration uses positiveTime() where start uses time(): a cue may begin at the very start of the
  // sequence, but one without length would have no interval to appear in. Here the caller is
  // answerable for the timing, as there is no source cue to copy from.
  d.push_back(definition(
      Op::addCaptions,
      "Append 1 to 200 captions to an explicit roleId in one undoable edit. Supply text, start and duration in "
      "sequence time. For translating existing captions prefer caption.addTranslations, which copies timing from "
      "source IDs.",
      {{"roleId", identifier()},
       {"cues", cueList(cueItem({"text", "start", "duration"},
                                {{"text", captionText()}, {"start", time()}, {"duration", positiveTime()}}))}}));
  d.push_back(
      definition(Op::queryCaption, "Read caption text, style and sequence timing.", {{"captionId", identifier()}}));
  // Everything but the ID is optional, so one field can be changed alone. A stroke width of 0 is
  // allowed and gives no outline, while the font size has to be at least 1. Both colours go
  // through hexColor(), so neither can carry alpha.
  d.push_back(definition(Op::setCaption, "Edit caption text/style/sequence timing atomically.",
                         {{"captionId", identifier()}},
                         {{"text", captionText()},
                          {"fontSize", number(1, 1024)},
                          {"color", hexColor()},
                          {"strokeColor", hexColor()},
                          {"strokeWidth", number(0, 1024)},
                          {"positionY", number(-0.5, 0.5)},
                          {"start", time()},
                          {"duration", positiveTime()}}));
  // The offset counts from the start of the cue, not of the sequence: for a cue that begins at 10
  // s, an offset of 1.5 cuts at 11.5 s. The highest textIndex, 65535, still leaves one unit for
  // the second part of a text of 65536 UTF-16 units.
  d.push_back(definition(Op::splitCaption,
                         "Split one caption cue at a cue-local time offset. textIndex is an optional UTF-16 boundary; "
                         "otherwise text is divided near its midpoint.",
                         {{"captionId", identifier()}, {"offset", positiveTime()}},
                         {{"textIndex", integer(1, 65535)}}));
  // Asks for at least two IDs, since one cue has nothing to merge with. The result covers gaps as
  // well: cues at 1 to 3 s and 5 to 6 s become one cue from 1 to 6 s.
  d.push_back(definition(Op::mergeCaptions,
                         "Merge two or more cues from the same caption role in chronological order. The result spans "
                         "the complete interval and joins text with a newline.",
                         {{"captionIds", identifiers(2)}}));
  // The source is a file, yet its schema is the general identifier() also used for IDs and names.
  // The schema therefore says nothing about whether the path exists or can be read.
  d.push_back(definition(Op::importCaptions,
                         "Import a runtime-supported SRT, iTT or SCC/CEA-608 sidecar into the sequence caption role "
                         "in one undoable edit.",
                         {{"source", identifier()}, {"format", captionFormat()}}));
  // Leaving allowChanges out keeps the conversion strict, so a caller has to opt in before
  // captions may be altered to suit the target format.
  d.push_back(definition(Op::exportCaptions,
                         "Export the sequence caption role to a new SRT, iTT or SCC/CEA-608 sidecar. Native "
                         "conversions are strict unless allowChanges is true.",
                         {{"destination", identifier()}, {"format", captionFormat()}},
                         {{"languageTag", identifier()},
                          {"frameDuration", positiveTime()},
                          {"dropFrame", boolean()},
                          {"allowChanges", boolean()}}));

  // Host, timeline and media queries, basic edits, export, preview and selection.
  d.push_back(definition(Op::capabilities, "List operations currently supported by this host."));
  // Worked case for the two clocks: a clip at 20 s in the sequence whose source range starts at 5
  // s has a key set at 23 s. The query reports its sourceTime as 5 + 23 - 20 = 8 s, and both
  // numbers mean the same frame. An edit must send 23, not 8.
  d.push_back(definition(
      Op::queryTimeline,
      "Read the authoritative timeline and its version token. Use clipIds and parameterIds to verify only edited "
      "clips/channels; includeParameters:false reads structure without curves. Omitted filters return full detail. "
      "Global duration and saveState remain authoritative; missingClipIds identifies unknown IDs. The "
      "velmor.audio.mute parameter is an amplitude gate: defaultValue 0 means muted, 1 means unmuted; an absent gate "
      "means unmuted. velmor.audio.gainDb is measured in decibels. Returned keyframe sourceTime is media source time, "
      "while keyframe editing accepts sequence time. For an unretimed clip, sourceTime = sourceRange.start + "
      "sequenceTime - clip start; different numeric values in these two time domains are expected, not a failed "
      "edit.",
      {},
      {{"clipIds", identifiers(0)},
       {"parameterIds", Json{{"type", "array"}, {"items", identifier()}, {"maxItems", 256}}},
       {"includeParameters", boolean()}}));
  d.push_back(definition(Op::queryMedia, "List media available for inserting clips."));
  // All five arguments are required, so neither the position nor the range is left to a default. A
  // sourceStart of 12 s with a duration of 3 s takes the source from 12 to 15 s.
  d.push_back(definition(Op::insert, "Insert a media clip into the primary timeline.",
                         {{"clipId", identifier()},
                          {"mediaId", identifier()},
                          {"index", index()},
                          {"sourceStart", time()},
                          {"duration", positiveTime()}}));
  // The trailing underscore is there because delete is a C++ keyword; export_ has one for the same
  // reason. With clips at 0 to 4, 4 to 6 and 6 to 9 s, deleting the second moves the third to
  // start at 4 s.
  d.push_back(definition(Op::delete_, "Delete a clip and ripple subsequent clips.", {{"clipId", identifier()}}));
  // The index counts positions after the move. Moving A to index 2 in A, B, C, D gives B, C, A, D,
  // and not B, A, C, D as inserting before the old third clip would.
  d.push_back(definition(Op::move, "Move a clip; index is its position in the final sequence.",
                         {{"clipId", identifier()}, {"index", index()}}));
  // The duration is the length to keep, not the amount to cut. For a 10 s clip and a duration of 4
  // s, the default cuts the tail and keeps the first 4 s, while leading set to true keeps the last
  // 4 s.
  d.push_back(definition(Op::trim, "Ripple-trim either edge to a requested duration. leading defaults to false.",
                         {{"clipId", identifier()}, {"duration", positiveTime()}}, {{"leading", boolean()}}));
  d.push_back(definition(Op::undo, "Undo the last timeline edit."));
  d.push_back(definition(Op::redo, "Redo the last undone timeline edit."));
  // Constructed directly because its schema is already complete, with an anyOf rule that the
  // property lists given to definition() do not express. Positions here are pixels with y pointing
  // down, unlike the stored canvas.position values used by the keyframe tools, where y points up.
  d.emplace_back(Op::setTransform,
                 "Set clip canvas properties at an explicit sequence time. Position is in pixels from canvas center "
                 "(+x right, +y down); scale is a factor; rotation is degrees; cornerRadius unifies all four corners "
                 "in oriented source-image pixels. topLeftRadius, topRightRadius, bottomRightRadius and "
                 "bottomLeftRadius override individual corners. distortion is eight local normalized offsets in TL, "
                 "TR, BR, BL order, X then Y (+y down). Each corner records both axes together. Updates keys in "
                 "animated channels and constants in static channels. Unspecified channels are preserved.",
                 transformSchema());
  // Existing files are not overwritten, so a request that timed out may already have produced its
  // destination. This is why the description sends the caller back to the same operation ID
  // instead of a new attempt.
  d.push_back(definition(Op::export_,
                         "Export this sequence snapshot to a new absolute local MP4 path. Does not overwrite existing "
                         "files or change editing history. Recover timed-out requests using the same operation ID.",
                         {{"destination", identifier()}}));
  d.push_back(definition(Op::queryPreview,
                         "Read preview availability, playback state and exact timeline position for this sequence."));
  d.push_back(definition(Op::querySelection, "Read selected clip IDs from the UI for this sequence."));
  // Passes 0 as the minimum because an empty list has a meaning here: it clears the selection.
  d.push_back(definition(Op::setSelection,
                         "Replace UI clip selection; an empty list clears selection. Does not edit the timeline.",
                         {{"clipIds", identifiers(0)}}));

  // Processing tasks.
  d.push_back(definition(
      Op::startTranscription,
      "Start resumable Whisper Turbo transcription. When clipId is supplied, decode only the source interval used by "
      "that clip; otherwise decode the whole source audio stream. Returns a task ID immediately; query "
      "progress/result with transcription.query. Produces JSON/SRT/VTT inside the project by default, or in an "
      "optional new absolute destination directory; does not edit the timeline.",
      {{"mediaId", identifier()}},
      {{"destination", identifier()},
       {"clipId", identifier()},
       {"language", choice({"auto", "zh", "en", "ja", "ko", "yue"})},
       {"audioStream", audioStream()},
       {"threads", threads()}}));
  d.push_back(definition(Op::queryTranscription,
                         "Read session transcription tasks, progress, incremental timeline cues and caption artifact "
                         "paths. Cue preview is limited to 200; transcript.json contains all final cues.",
                         {}, {{"taskId", identifier()}}));
  // A cancel request does not settle the outcome. The task may still finish as completed, so the
  // caller has to read the final state from the query.
  d.push_back(definition(Op::cancelTranscription,
                         "Request cooperative cancellation; query until terminal. A completed output wins a late "
                         "cancellation.",
                         {{"taskId", identifier()}}));
  // The source language must be named, whereas transcription may omit it or pass auto. Since the
  // timeline stays unchanged, showing the result there takes a further call to the apply tool.
  d.push_back(definition(Op::startSubtitleTranslation,
                         "Translate a portable subtitle document between M2M100 418M languages. Returns a task ID and "
                         "stores JSON/SRT/VTT as independent project artifacts; does not edit the timeline.",
                         {{"source", identifier()},
                          {"sourceLanguage", translationLanguages()},
                          {"targetLanguage", translationLanguages()}},
                         {{"destination", identifier()}, {"threads", threads()}}));
  d.push_back(definition(Op::querySubtitleTranslation,
                         "Read subtitle translation tasks, progress and translated artifact paths.", {},
                         {{"taskId", identifier()}}));
  d.push_back(definition(Op::cancelSubtitleTranslation, "Request cancellation of a subtitle translation task.",
                         {{"taskId", identifier()}}));
  // Takes no clip or time range, because the whole source stream is separated even when the
  // timeline uses only part of it.
  d.push_back(definition(Op::startVocalSeparation,
                         "Start resumable MelBand vocal/instrumental separation for a complete source audio stream. "
                         "Returns a task ID immediately and stores artifacts inside the project by default.",
                         {{"mediaId", identifier()}},
                         {{"destination", identifier()}, {"audioStream", audioStream()}, {"threads", threads()}}));
  d.push_back(definition(Op::queryVocalSeparation,
                         "Read vocal separation tasks, progress, output paths and registered media IDs.", {},
                         {{"taskId", identifier()}}));
  d.push_back(definition(Op::cancelVocalSeparation, "Request cooperative cancellation of a vocal separation task.",
                         {{"taskId", identifier()}}));
  // Unique items and a maximum of two match the two stem names, so the list is either one of them
  // or both. Both optional arguments concern the timeline, which allows stems to be imported as
  // media without placing them.
  d.push_back(definition(Op::applyVocalSeparation,
                         "Import selected stems as managed media and optionally connect them below the matching "
                         "source clip in one undo step.",
                         {{"taskId", identifier()},
                          {"stems", Json{{"type", "array"},
                                         {"minItems", 1},
                                         {"maxItems", 2},
                                         {"uniqueItems", true},
                                         {"items", choice({"vocals", "instrumental"})}}}},
                         {{"clipId", identifier()}, {"insertIntoTimeline", boolean()}}));
  return d;
}

}  // namespace velmor::tools::schema
