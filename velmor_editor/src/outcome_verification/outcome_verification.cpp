/*
 * Compares an expectation with the evidence read from a session and returns the differences as
 * JSON issues; an empty list means it is met. verifyEditorOutcome picks the check by kind: clips
 * and translations are handled here, the two beat kinds by functions declared elsewhere. Evidence
 * that differs becomes an issue, while JSON of the wrong shape throws. Layouts and source cues are
 * compared by hash with a stored baseline, so the way those hashes are formed must stay the same
 * as when they were captured.
 */
#include <velmor_editor/workflows/outcome_verification.hpp>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>
#include <unordered_map>

#include <velmor_editor/commands/captions.hpp>
#include <velmor_editor/workflows/beat_verification.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::editor {
namespace {

constexpr const char* kLayoutChanged =
    "Clip count, order, source range, timing or connections changed from the captured baseline. Read "
    "timeline_query and restore the original requested layout.";
constexpr const char* kAnimatedParameter =
    "Static acceptance cannot certify a keyframed channel. Inspect the curve and the requested outcome; do not "
    "remove animation unless requested.";
constexpr const char* kSourceChanged =
    "Original source subtitles changed after registration. Do not translate from a silently replaced baseline.";
constexpr const char* kInvalidCaption = "Duplicate ID or empty text";
// Bounds each timing list in an issue; the issue's counts still give the full numbers of cues.
constexpr std::size_t kListedTimings = 20;

// Returns a reference into `map`, so the map must not be a temporary that ends before the text is
// used.
const std::string& textOf(const Json& map, const char* key) {
  const Json& value = detail::member(map, key);
  if (!value.is_string()) throw EditorTypeException(std::string("Expected a text under ") + key);
  return value.get_ref<const std::string&>();
}

const Json& listOf(const Json& map, const char* key) {
  const Json& value = detail::member(map, key);
  if (!value.is_array()) throw EditorTypeException(std::string("Expected a list under ") + key);
  return value;
}

Json firstTimings(const std::vector<std::string>& timings) {
  Json out = Json::array();
  for (std::size_t i = 0; i < std::min(timings.size(), kListedTimings); ++i) out.push_back(timings[i]);
  return out;
}

Json asList(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// The hash of the list of `values`, from their texts: the same as hashing the list built of them.
std::string listHash(const std::vector<Json>& values) {
  // Must match the compact dump of a list exactly: elements joined by a bare comma, and "[]" for
  // no cues. A space after the comma would change the hash and report each unchanged source as
  // changed.
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += values[i].dump();
  }
  text += ']';
  return project::sha256Hex(text);
}

// Empty text is blank too, since all_of holds for an empty range. The unsigned char matters:
// isspace is undefined for negative values, which bytes of UTF-8 text can be where char is signed.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Settles which clip is meant first, then checks the layout, name and parameters, adding to one
// list so that a single run shows all the differences.
std::vector<Json> verifyClip(const Json& expectation, const Json& timeline) {
  std::vector<Json> issues;
  const Json& expected = detail::member(expectation, "expected");
  const std::string& clipId = textOf(expected, "clipId");
  const Json* clip = nullptr;
  std::size_t count = 0;
  for (const Json& c : listOf(timeline, "clips")) {
    // The type is tested first because value() throws on anything but an object.
    if (c.is_object() && c.value("clipId", Json()) == clipId) {
      clip = &c;
      ++count;
    }
  }
  // No clip and several clips with the id are both reported. The return is needed: with none,
  // `clip` is null, and with several it is merely the last one.
  if (count != 1) {
    issues.push_back(Json{{"kind", "clipIdentity"}, {"clipId", clipId}, {"actualCount", count}});
    return issues;
  }
  // The hash is optional and covers the whole timeline, so a move of another clip is reported as
  // well.
  if (const auto hash = expectation.find("layoutHash"); hash != expectation.end()) {
    if (*hash != editorEvidenceHash(editorLayout(timeline))) {
      issues.push_back(Json{{"kind", "layoutChanged"},
                            {"workspaceId", detail::member(expectation, "workspaceId")},
                            {"reason", kLayoutChanged}});
    }
  }
  const auto valueIssue = [&](const Json& field, const Json& wanted, const Json& actual) {
    return Json{{"kind", "value"}, {"clipId", clipId}, {"field", field}, {"expected", wanted}, {"actual", actual}};
  };
  if (const auto name = expected.find("name"); name != expected.end()) {
    // A clip without a name reads as null and so differs from any expected text.
    const Json actual = clip->value("name", Json());
    if (actual != *name) issues.push_back(valueIssue("name", *name, actual));
  }
  if (const auto parameters = expected.find("parameters"); parameters != expected.end()) {
    if (!parameters->is_array()) throw EditorTypeException("Expected a list of parameters");
    const Json none = Json::array();
    const auto given = clip->find("parameters");
    // `none` is a named constant of the same type as *given, so the reference binds to one of them
    // without copying the list.
    const Json& clipParameters = given != clip->end() && given->is_array() ? *given : none;
    for (const Json& p : *parameters) {
      const std::string& id = textOf(p, "parameterId");
      const Json& wanted = detail::member(p, "value");
      const auto found = std::find_if(clipParameters.begin(), clipParameters.end(),
                                      [&](const Json& c) { return c.is_object() && c.value("id", Json()) == id; });
      // Stays null when the clip lacks the parameter, apart from the two defaults below. An
      // expected gain of 0 is then met, while an expected -6 gives an issue with actual 0.
      Json actual;
      if (found == clipParameters.end()) {
        // Absent: no gain change, and no mute gate (unmuted).
        if (id == "velmor.audio.gainDb") actual = 0;
        if (id == "velmor.audio.mute") actual = 1;
      } else {
        actual = found->value("defaultValue", Json());
        const auto keyframes = found->find("keyframes");
        // Only the default value is compared, which says nothing about a curve. Keyframes are
        // therefore an issue by themselves, even when the default equals the expected value.
        if (keyframes != found->end() && keyframes->is_array() && !keyframes->empty()) {
          issues.push_back(
              Json{{"kind", "animatedParameter"}, {"clipId", clipId}, {"field", id}, {"reason", kAnimatedParameter}});
        }
      }
      // Numbers compare by value: 1 equals 1.0.
      if (actual != wanted) issues.push_back(valueIssue(id, wanted, actual));
    }
  }
  return issues;
}

std::vector<Json> verifyTranslation(const Json& expectation, const EditorOutcomeEvidence& evidence) {
  std::vector<Json> issues;
  // Without captions the track list is empty, which matches only an empty stored list.
  const Json tracks = evidence.captions ? editorTrackIds(*evidence.captions) : Json::array();
  const Json& storedTracks = listOf(expectation, "trackIds");
  // editorTrackIds sorts its result but the stored list is taken as it stands, so it must have
  // been stored in sorted order to match.
  if (editorEvidenceHash(tracks) != editorEvidenceHash(storedTracks)) {
    issues.push_back(Json{{"kind", "trackIdentity"},
                          {"workspaceId", detail::member(expectation, "workspaceId")},
                          {"expected", storedTracks},
                          {"actual", tracks}});
  }
  // The hash covers the full JSON of each cue in order, so a change in any field or in the order
  // counts as a changed source.
  if (listHash(evidence.sourceCues) != textOf(expectation, "sourceHash")) {
    issues.push_back(Json{{"kind", "sourceChanged"},
                          {"sourceRoleId", detail::member(expectation, "sourceRoleId")},
                          {"reason", kSourceChanged}});
  }
  const auto source = detail::cueTimings(evidence.sourceCues);
  const auto target = detail::cueTimings(evidence.targetCues);
  // Both lists are sorted, so cues may come in another order, but each source timing needs its own
  // target cue.
  if (source != target) {
    issues.push_back(Json{{"kind", "captionTimingOrCount"},
                          {"targetRoleId", detail::member(expectation, "targetRoleId")},
                          {"expectedCount", evidence.sourceCues.size()},
                          {"actualCount", evidence.targetCues.size()},
                          {"missingTiming", firstTimings(detail::timingDifference(source, target))},
                          {"extraTiming", firstTimings(detail::timingDifference(target, source))}});
  }
  std::set<std::string> met;
  for (const Json& cue : evidence.targetCues) {
    // A missing ID dumps as "null": the first such cue passes this test, and a second one counts
    // as a repeat.
    const Json id = cue.value("captionId", Json());
    const std::string idText = id.dump();
    const bool repeated = !met.insert(idText).second;
    const auto text = cue.find("text");
    if (repeated || text == cue.end() || !text->is_string() || blank(text->get_ref<const std::string&>())) {
      issues.push_back(Json{{"kind", "invalidCaption"}, {"captionId", id}, {"reason", kInvalidCaption}});
    }
  }
  return issues;
}

}  // namespace

// Hashes the compact text, so it is stricter than ==: 1 and 1.0 compare equal but have different
// texts and hashes.
std::string editorEvidenceHash(const Json& value) { return project::sha256Hex(value.dump()); }

// Keeps only what makes up the layout, so a new name or parameter value leaves the hash alone.
// Absent fields are written as null. Adding or dropping a field here would make stored layout
// hashes stop matching.
Json editorLayout(const Json& timeline) {
  Json clips = Json::array();
  for (const Json& clip : listOf(timeline, "clips")) {
    Json entry = Json::object();
    for (const char* key : {"clipId", "structure", "start", "duration", "sourceRange", "connection"}) {
      entry[key] = clip.value(key, Json());
    }
    clips.push_back(std::move(entry));
  }
  return Json{{"primaryClipIds", detail::member(timeline, "primaryClipIds")}, {"clips", std::move(clips)}};
}

Json editorTrackIds(const Json& captions) {
  std::vector<std::string> ids;
  for (const Json& track : listOf(captions, "tracks")) ids.push_back(textOf(track, "roleId"));
  // Sorted so that the order in which the tracks are listed does not matter to the comparison.
  std::sort(ids.begin(), ids.end());
  return asList(ids);
}

namespace detail {

// Turns each cue into the text of [start, duration]. The sort is by text, not by time; it only
// gives equal sets of timings the same order.
std::vector<std::string> cueTimings(const std::vector<Json>& cues) {
  std::vector<std::string> timings;
  timings.reserve(cues.size());
  for (const Json& cue : cues) {
    timings.push_back(Json::array({cue.value("start", Json()), cue.value("duration", Json())}).dump());
  }
  std::sort(timings.begin(), timings.end());
  return timings;
}

// What `a` has beyond `b`, counting repeats: for a = {x, x, y} and b = {x}, the first x uses up
// the only partner, so the result is {x, y}. Swapping the arguments gives the other side's
// surplus.
std::vector<std::string> timingDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // How many of each element `b` still has to pair off.
  std::unordered_map<std::string_view, std::size_t> partners;
  // The keys are views into the strings of `b`, which must stay unchanged while the map is in use.
  for (const auto& t : b) ++partners[t];
  std::vector<std::string> out;
  for (const auto& t : a) {
    const auto found = partners.find(t);
    if (found != partners.end() && found->second > 0) {
      --found->second;
    } else {
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace detail

// These are the same four kinds that EditorExpectation::fromJson admits; a new kind has to be
// added in both places, or it ends in the throw below.
std::vector<Json> verifyEditorOutcome(const EditorExpectation& expectation, const EditorOutcomeEvidence& evidence) {
  const Json& json = expectation.json();
  const std::string& kind = textOf(json, "kind");
  if (kind == "clip") return verifyClip(json, evidence.timeline);
  if (kind == "beatSequence") return verifyBeatSequence(json, evidence.timeline);
  if (kind == "beatCuts") return verifyBeatCuts(json, evidence.timeline);
  if (kind == "translation") return verifyTranslation(json, evidence);
  throw EditorFormatException("Invalid editor expectation");
}

}  // namespace velmor::editor
