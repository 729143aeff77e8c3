/*
 * Compares a timeline with a contract and reports the differences as a list of JSON issues; an
 * empty list means a match. verifyBeatCuts handles targets that were split into pieces: it
 * compares the other clips, finds and measures the pieces of each target, then checks the primary
 * order and looks for leftover clips. Those last steps read what the earlier ones recorded, so the
 * order of calls is fixed. verifyBeatSequence instead wants exactly the expected clips. Times are
 * compared in whole ticks, and malformed input throws instead of producing an issue.
 */
#include <velmor_editor/workflows/beat_verification.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <velmor_editor/commands/captions.hpp>
#include <velmor_execution/exact_time.hpp>

namespace velmor::editor {
namespace {

using execution::detail::Fraction;
using i128 = __int128;

const Json& listAt(const Json& map, const char* key) {
  const Json& value = detail::member(map, key);
  if (!value.is_array()) throw EditorTypeException(std::string("Expected a list under ") + key);
  return value;
}

const std::string& textAt(const Json& map, const char* key) {
  const Json& value = detail::member(map, key);
  if (!value.is_string()) throw EditorTypeException(std::string("Expected a text under ") + key);
  return value.get_ref<const std::string&>();
}

// The value under `key`, or null when the map lacks it.
Json valueOr(const Json& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() ? *found : Json();
}

// Saturates instead of wrapping: a start near the 64-bit maximum plus a duration ends at the
// maximum, not at a negative tick.
std::int64_t clamp64(i128 v) noexcept {
  constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

Json issue(const char* kind, Json clipId) { return Json{{"kind", kind}, {"clipId", std::move(clipId)}}; }

// The current clips under each id, in current order.
std::map<std::string, std::vector<const Json*>> clipsById(const Json& clips) {
  std::map<std::string, std::vector<const Json*>> byId;
  // The pointers refer to elements of `clips`, so that list must outlive the map and stay
  // unmodified. Clips that share an id land in one entry, which lets callers detect duplicates by
  // its size.
  for (const Json& clip : clips) byId[textAt(clip, "clipId")].push_back(&clip);
  return byId;
}

// Compares serialized text, which is stricter than comparing values: a default value of 1 and one
// of 1.0 dump differently and count as a change.
bool sameShape(const Json* clip, const Json& expected) {
  return detail::clipShape(*clip).dump() == detail::clipShape(expected).dump();
}

}  // namespace

namespace detail {

const Json& member(const Json& map, const char* key) {
  if (!map.is_object()) throw EditorTypeException(std::string("Expected a map holding ") + key);
  const auto found = map.find(key);
  if (found == map.end()) throw EditorTypeException(std::string("Missing ") + key);
  return *found;
}

// Reads numerator / denominator as seconds and converts to ticks with exact fractions, truncating
// only at the end. A wrong JSON kind throws EditorTypeException; a right kind with an unusable
// value throws EditorFormatException.
std::int64_t timeMapTicks(const Json& timeMap) {
  const Json& numerator = member(timeMap, "numerator");
  const Json& denominator = member(timeMap, "denominator");
  if (!denominator.is_number_integer()) throw EditorTypeException("Expected an integer denominator");
  std::string text;
  if (numerator.is_string()) {
    text = numerator.get<std::string>();
  } else if (numerator.is_number()) {
    text = numerator.dump();  // a number is read through its text
  } else {
    throw EditorTypeException("Expected a numerator");
  }
  if (denominator.is_number_unsigned() &&
      denominator.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw EditorFormatException("Invalid time denominator");
  }
  const auto d = denominator.get<std::int64_t>();
  if (d == 0) throw EditorFormatException("Invalid time denominator");
  try {
    const Fraction time = Fraction::fromDecimal(text, d);
    return mul(time, Fraction::integer(execution::detail::ticksPerSecond)).truncatedClamped();
  } catch (const std::invalid_argument&) {
    throw EditorFormatException("Invalid time numerator");
  }
}

// Reduces a clip to the fields that count in a comparison; a difference in a field left out here
// goes unnoticed. Times become ticks, so a duration of 1/2 equals one of 2/4. An absent start
// stays null, but duration and sourceRange are required.
Json clipShape(const Json& clip) {
  Json shape{{"clipId", valueOr(clip, "clipId")},
             {"name", valueOr(clip, "name")},
             {"structure", valueOr(clip, "structure")},
             {"connection", valueOr(clip, "connection")},
             {"mediaIds", valueOr(clip, "mediaIds")}};
  const Json start = valueOr(clip, "start");
  shape["start"] = start.is_null() ? Json() : Json(timeMapTicks(start));
  shape["duration"] = timeMapTicks(member(clip, "duration"));
  const Json& sourceRange = member(clip, "sourceRange");
  shape["sourceStart"] = timeMapTicks(member(sourceRange, "start"));
  shape["sourceDuration"] = timeMapTicks(member(sourceRange, "duration"));
  Json parameters = Json::array();
  if (const Json given = valueOr(clip, "parameters"); !given.is_null()) {
    if (!given.is_array()) throw EditorTypeException("Expected a list of parameters");
    for (const Json& p : given) {
      const Json keyframes = valueOr(p, "keyframes");
      parameters.push_back(Json{{"id", valueOr(p, "id")},
                                {"defaultValue", valueOr(p, "defaultValue")},
                                {"keyframes", keyframes.is_null() ? Json::array() : keyframes}});
    }
  }
  shape["parameters"] = std::move(parameters);
  return shape;
}

}  // namespace detail

namespace {

// One check of a beat-cut plan against the current timeline; issues come out in the order the
// steps run.
struct BeatCutCheck {
  const Json& contract;
  const Json& current;
  const Json& clips;
  std::vector<Json> issues;
  // Ids already accounted for, whether they passed or raised an issue. unexpectedClips reports the
  // rest.
  std::set<std::string> seen;
  // Target id to the ids of its pieces, in start order; filled by target and read by order.
  std::map<std::string, std::vector<std::string>> piecesOf;

  // Clips that were no target: each still there once, unchanged.
  void unrelatedClips(const std::map<std::string, std::vector<const Json*>>& byId,
                      const std::set<std::string>& targetIds) {
    for (const Json& original : listAt(contract, "originalClips")) {
      const std::string& id = textAt(original, "clipId");
      if (targetIds.contains(id)) continue;
      const auto found = byId.find(id);
      if (found == byId.end() || found->second.size() != 1 || !sameShape(found->second.front(), original)) {
        issues.push_back(issue("beatUnrelatedClipChanged", id));
      }
      // Inserted even after an issue, so a changed clip is not reported a second time as
      // unexpected.
      seen.insert(id);
    }
  }

  // The primary clips that start inside [start, end), in start order.
  std::vector<std::pair<std::int64_t, const Json*>> piecesIn(const std::set<std::string>& primary, std::int64_t start,
                                                             std::int64_t end) const {
    std::vector<std::pair<std::int64_t, const Json*>> pieces;
    for (const Json& clip : clips) {
      const Json pieceStart = valueOr(clip, "start");
      if (!primary.contains(textAt(clip, "clipId")) || pieceStart.is_null()) continue;
      const std::int64_t at = detail::timeMapTicks(pieceStart);
      // The end is excluded so that back-to-back targets do not share a piece: with targets 0..100
      // and 100..200, a clip at 100 belongs to the second one only.
      if (at >= start && at < end) pieces.emplace_back(at, &clip);
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return pieces;
  }

  // Checks the number of pieces, then the place and source range of each. Pieces are paired with
  // boundaries by index, so one missing piece can also raise boundary issues for the pieces after
  // it.
  void target(const Json& target, const std::set<std::string>& primary) {
    const std::string& targetId = textAt(target, "clipId");
    const std::int64_t start = detail::timeMapTicks(detail::member(target, "start"));
    const std::int64_t duration = detail::timeMapTicks(detail::member(target, "duration"));
    // mapped divides by the duration, so zero must be refused here.
    if (duration == 0) throw EditorFormatException("A beat target lasts no time");
    const std::int64_t end = clamp64(i128{start} + duration);
    // n cuts give n + 2 boundaries and n + 1 pieces; piece i must run from boundary i to boundary
    // i + 1. Start 0, cuts 40 and 70 and end 100 give the pieces 0..40, 40..70 and 70..100.
    std::vector<std::int64_t> boundaries{start};
    for (const Json& cut : listAt(target, "cuts")) boundaries.push_back(detail::timeMapTicks(cut));
    boundaries.push_back(end);

    const auto pieces = piecesIn(primary, start, end);
    // Indexing creates the entry even when no piece is found, so order expects nothing in that
    // place rather than the target's own id.
    auto& ids = piecesOf[targetId];
    for (const auto& [at, clip] : pieces) ids.push_back(textAt(*clip, "clipId"));

    if (boundaries.size() != pieces.size() + 1) {
      issues.push_back(Json{{"kind", "beatCutCount"},
                            {"clipId", targetId},
                            {"detail",
                             {{"expected", boundaries.size() - 1},
                              {"actual", pieces.size()},
                              {"expectedCuts", detail::member(target, "cuts")}}}});
    }
    // The source tick that plays at sequence tick t: the nearest, halves up.
    const std::int64_t sourceStart = detail::timeMapTicks(detail::member(target, "sourceStart"));
    const std::int64_t sourceDuration = detail::timeMapTicks(detail::member(target, "sourceDuration"));
    const auto mapped = [&](std::int64_t t) {
      // Adding half the duration before the truncating division does the rounding. With start 100,
      // duration 30, source start 500 and source duration 20, tick 110 gives (10 * 20 + 15) / 30 =
      // 7 after truncation, so source tick 507.
      const Fraction scaled = mul(Fraction::integer(t) - Fraction::integer(start), Fraction::integer(sourceDuration)) +
                              Fraction::integer(duration / 2);
      return clamp64(i128{div(scaled, Fraction::integer(duration)).truncatedClamped()} + sourceStart);
    };
    const std::string targetMedia = detail::member(target, "mediaIds").dump();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Json& piece = *pieces[i].second;
      const std::string& pieceId = textAt(piece, "clipId");
      // Marked before the next check, so a surplus piece, already covered by the count issue, is
      // not reported as unexpected too.
      seen.insert(pieceId);
      if (i + 1 >= boundaries.size()) continue;
      const std::int64_t pieceDuration = detail::timeMapTicks(detail::member(piece, "duration"));
      if (pieces[i].first != boundaries[i] || i128{pieceDuration} != i128{boundaries[i + 1]} - boundaries[i]) {
        issues.push_back(Json{{"kind", "beatBoundary"},
                              {"clipId", pieceId},
                              {"detail",
                               {{"expectedStartTicks", std::to_string(boundaries[i])},
                                {"expectedEndTicks", std::to_string(boundaries[i + 1])}}}});
      }
      const Json& range = detail::member(piece, "sourceRange");
      const i128 from = mapped(boundaries[i]);
      const i128 to = mapped(boundaries[i + 1]);
      // The source range may be off by one tick at its start and in its length, which leaves room
      // for rounding to whole ticks; the sequence boundaries above must match exactly.
      const i128 startError = i128{detail::timeMapTicks(detail::member(range, "start"))} - from;
      const i128 lengthError = i128{detail::timeMapTicks(detail::member(range, "duration"))} - (to - from);
      if (startError < -1 || startError > 1 || lengthError < -1 || lengthError > 1 ||
          valueOr(piece, "mediaIds").dump() != targetMedia) {
        issues.push_back(issue("beatSourceChanged", pieceId));
      }
    }
  }

  // The planned primary order, each target replaced by its pieces.
  void order() {
    // Built from the pieces that were found, not from the planned cuts, so a misplaced cut alone
    // raises no order issue. If target A was cut into B and C, a planned X, A, Y becomes X, B, C,
    // Y.
    Json expectedOrder = Json::array();
    for (const Json& id : listAt(contract, "primaryClipIds")) {
      const auto pieces = id.is_string() ? piecesOf.find(id.get<std::string>()) : piecesOf.end();
      if (pieces == piecesOf.end()) {
        expectedOrder.push_back(id);
      } else {
        for (const std::string& piece : pieces->second) expectedOrder.push_back(piece);
      }
    }
    if (expectedOrder.dump() != listAt(current, "primaryClipIds").dump()) {
      issues.push_back(issue("beatOrderChanged", Json()));
    }
  }

  void unexpectedClips() {
    for (const Json& clip : clips) {
      const std::string& id = textAt(clip, "clipId");
      if (!seen.contains(id)) issues.push_back(issue("beatUnexpectedClip", id));
    }
  }
};

}  // namespace

// Issues come out as duration, unrelated clips, targets in contract order, primary order,
// unexpected clips. Each target must be checked before order and unexpectedClips, which read the
// pieces and seen ids recorded there.
std::vector<Json> verifyBeatCuts(const Json& contract, const Json& current) {
  std::vector<Json> durationIssues;
  if (detail::timeMapTicks(detail::member(current, "duration")) !=
      detail::timeMapTicks(detail::member(contract, "duration"))) {
    durationIssues.push_back(issue("beatDurationChanged", Json()));
  }
  const Json& targets = listAt(contract, "targets");
  BeatCutCheck check{contract, current, listAt(current, "clips"), std::move(durationIssues), {}, {}};
  const auto byId = clipsById(check.clips);
  std::set<std::string> targetIds;
  for (const Json& target : targets) targetIds.insert(textAt(target, "clipId"));
  check.unrelatedClips(byId, targetIds);

  std::set<std::string> primary;
  for (const Json& id : listAt(current, "primaryClipIds")) {
    if (id.is_string()) primary.insert(id.get<std::string>());
  }
  for (const Json& target : targets) check.target(target, primary);
  check.order();
  check.unexpectedClips();
  return std::move(check.issues);
}

// Each expected clip must appear exactly once with the same shape. An additional clip with an
// unknown id matches no expected one and shows up only through the structure check at the end.
std::vector<Json> verifyBeatSequence(const Json& contract, const Json& current) {
  std::vector<Json> issues;
  const Json& expectedClips = listAt(contract, "expectedClips");
  const Json& clips = listAt(current, "clips");
  const auto byId = clipsById(clips);
  for (const Json& expected : expectedClips) {
    const auto found = byId.find(textAt(expected, "clipId"));
    if (found == byId.end() || found->second.size() != 1 || !sameShape(found->second.front(), expected)) {
      issues.push_back(
          Json{{"kind", "beatShotMismatch"}, {"clipId", detail::member(expected, "clipId")}, {"expected", expected}});
    }
  }
  if (clips.size() != expectedClips.size() ||
      listAt(current, "primaryClipIds").dump() != listAt(contract, "primaryClipIds").dump()) {
    issues.push_back(Json{{"kind", "beatSequenceStructure"}});
  }
  return issues;
}

}  // namespace velmor::editor
