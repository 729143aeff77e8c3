/*
 * Converts timeline records to JSON and back. The writers lay out each record under fixed keys and
 * store an absent optional value as an explicit null, so a record has the same number of keys
 * whatever it holds. The readers in the unnamed namespace check that number first, then fetch the
 * fields by key and hand them to the record's constructor. They call one another directly, while
 * the exported decode functions wrap the outermost call in one guard that translates the timeline
 * model's failures. decodeBody picks a decoder by kind and appends the result to the matching
 * list.
 */
#include <velmor_project/persistence/timeline_codec.hpp>

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::project {

using namespace velmor::timeline;

namespace {

// ---- writing

Json time(const RationalTime& t) {
  // Both parts are written as decimal strings, not JSON numbers, so a 64-bit value cannot lose
  // digits in a reader that holds numbers as doubles. A time of 1001/30000 becomes ["1001",
  // "30000"], and timeComponent parses each part back.
  Json pair = Json::array();
  pair.push_back(std::to_string(t.numerator()));
  pair.push_back(std::to_string(t.denominator()));
  return pair;
}

// The write function runs only when a value is present. Both outcomes are made Json so that the
// conditional has one type.
template <class T, class F>
Json orNull(const std::optional<T>& value, F write) {
  return value ? Json(write(*value)) : Json(nullptr);
}

// An empty string is still a present value and is written as "", which readNullableString keeps
// apart from null.
Json textOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The id type is left open so that one helper serves the payload, storyline and element
// references, each written as its plain text.
Json idOrNull(const auto& id) {
  return orNull(id, [](const auto& v) { return v.value(); });
}

template <class T, class F>
Json list(const std::vector<T>& items, F write) {
  // Starting from an explicit array makes an empty vector come out as []. A default Json is null,
  // which readList would refuse.
  Json array = Json::array();
  for (const T& item : items) array.push_back(write(item));
  return array;
}

// ---- reading

[[noreturn]] void fail(DocumentErrorKind kind, std::string message) {
  throw DocumentException(kind, std::move(message));
}

// For an item inside a list the key is that of the list and the expected text describes the whole
// list, since items have no key of their own.
[[noreturn]] void typeError(const char* key, const char* expected, const Json& got) {
  fail(DocumentErrorKind::type,
       fmt::format("timeline field \"{}\" must be {}, not {}", key, expected, got.type_name()));
}

// The message names no key because the value may be the outermost one, which has none.
const Json& readMap(const Json& value) {
  if (!value.is_object()) {
    fail(DocumentErrorKind::type, fmt::format("timeline value must be an object, not {}", value.type_name()));
  }
  return value;
}

// The key check every reader runs first: the exact number of keys, then every nullable key
// present. A foreign key in place of a required one fails when that key is read.
const Json& checkFields(const Json& value, std::size_t keyCount, std::initializer_list<const char*> nullable = {}) {
  const Json& object = readMap(value);
  // The counts passed here must match the fields the corresponding writer adds. A key added to a
  // writer without raising the count makes freshly written records fail at this line.
  if (object.size() != keyCount) fail(DocumentErrorKind::format, "Unexpected timeline fields");
  // Testing the nullable keys here makes a missing one a format error. Left to field, the same
  // omission would be reported as a type error.
  for (const char* key : nullable) {
    if (!object.contains(key)) fail(DocumentErrorKind::format, "Missing nullable timeline field");
  }
  return object;
}

// Returns a reference into the caller's JSON, which must therefore outlive the result. A key
// holding null counts as found; only an absent key fails.
const Json& field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) fail(DocumentErrorKind::type, fmt::format("timeline field \"{}\" is missing", key));
  return *it;
}

// The returned string is not a copy but the one inside the JSON value, so callers that keep it
// must copy it.
const std::string& readString(const Json& object, const char* key) {
  const Json& v = field(object, key);
  if (!v.is_string()) typeError(key, "a string", v);
  return v.get_ref<const std::string&>();
}

// Only null yields nullopt. An absent key fails in field, and any other type that is not a string
// fails in readString.
std::optional<std::string> readNullableString(const Json& object, const char* key) {
  if (field(object, key).is_null()) return std::nullopt;
  return readString(object, key);
}

// Checks only that the value is a string. What the text may look like is left to the Id
// constructor, whose TimelineFailure passes up to guarded.
template <class Id>
Id readId(const Json& object, const char* key) {
  return Id(readString(object, key));
}

// Null has to be tested before readId, because readString accepts nothing but a string.
template <class Id>
std::optional<Id> readNullableId(const Json& object, const char* key) {
  if (field(object, key).is_null()) return std::nullopt;
  return readId<Id>(object, key);
}

// Only the JSON literals true and false pass; the numbers 0 and 1 are refused rather than
// converted.
bool readBool(const Json& object, const char* key) {
  const Json& v = field(object, key);
  if (!v.is_boolean()) typeError(key, "a boolean", v);
  return v.get<bool>();
}

// Integers are accepted too, so 1 reads as 1.0. An integer beyond 53 bits may be rounded by the
// conversion to double.
double readNumber(const Json& object, const char* key) {
  const Json& v = field(object, key);
  if (!v.is_number()) typeError(key, "a number", v);
  return v.get<double>();
}

// The reader that receives the object checks its type again, but only this check can name the key
// in the message.
const Json& readObject(const Json& object, const char* key) {
  const Json& v = field(object, key);
  if (!v.is_object()) typeError(key, "an object", v);
  return v;
}

// The element type is taken from what the read function returns; the call inside decltype is never
// executed. Items keep their order, and the first one that fails ends the whole list.
template <class F>
auto readList(const Json& object, const char* key, F read) {
  const Json& v = field(object, key);
  if (!v.is_array()) typeError(key, "an array", v);
  std::vector<decltype(read(v))> items;
  items.reserve(v.size());
  for (const Json& item : v) items.push_back(read(item));
  return items;
}

// An unknown name is an invalid argument and not a type error, because the JSON value did have the
// right type. The key serves only the message.
template <class E>
E enumFromText(const std::string& text, const char* key) {
  if (const auto value = parseEnum<E>(text)) return *value;
  fail(DocumentErrorKind::invalidArgument, fmt::format("Invalid argument ({}): unknown name \"{}\"", key, text));
}

template <class E>
E readEnum(const Json& object, const char* key) {
  return enumFromText<E>(readString(object, key), key);
}

std::int64_t timeComponent(const Json& v) {
  if (!v.is_string()) {
    fail(DocumentErrorKind::type, fmt::format("rational time component must be a string, not {}", v.type_name()));
  }
  const std::string& text = v.get_ref<const std::string&>();
  std::int64_t value = 0;
  // from_chars takes an optional minus sign followed by digits. It skips no blanks and accepts no
  // plus sign, and a number outside the 64-bit range comes back as an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The whole text must be consumed: for "12x" the parse succeeds with 12 but stops before the x,
  // so the text is refused. Leading zeros do pass, so "007" reads as 7.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    fail(DocumentErrorKind::format, fmt::format("Invalid rational time component \"{}\"", text));
  }
  return value;
}

RationalTime decodeTime(const Json& v) {
  // The size has to be known before the indexing below, since reading a const JSON array past its
  // end is undefined.
  if (!v.is_array() || v.size() != 2) fail(DocumentErrorKind::format, "Invalid rational time");
  const std::int64_t numerator = timeComponent(v[0]);
  const std::int64_t denominator = timeComponent(v[1]);
  return RationalTime(numerator, denominator);
}

RationalTime readTime(const Json& object, const char* key) { return decodeTime(field(object, key)); }

std::optional<RationalTime> readNullableTime(const Json& object, const char* key) {
  // Null is handled before decodeTime, which would report it as a malformed time.
  const Json& v = field(object, key);
  if (v.is_null()) return std::nullopt;
  return decodeTime(v);
}

// The kernel's records refuse bad values with their own failures; the codec reports them as its
// invalid-argument errors, keeping the record's text.
template <class F>
auto guarded(F read) -> decltype(read()) {
  // Only TimelineFailure is translated; other exceptions leave with the kind and message they were
  // thrown with. The return type repeats that of the wrapped reader, so the guard changes nothing
  // on success.
  try {
    return read();
  } catch (const TimelineFailure& e) {
    throw DocumentException(DocumentErrorKind::invalidArgument, e.what());
  }
}

// ---- readers without the guard, composed by the public ones

TimeRange timeRange(const Json& value) {
  const Json& o = checkFields(value, 2);
  // All fields but the last are read into locals before the constructor call. C++ does not fix the
  // order in which arguments are evaluated, so reading several of them inside the call could
  // change which error is reported for input with more than one bad field. The readers below
  // follow the same pattern.
  const RationalTime start = readTime(o, "start");
  return TimeRange(start, readTime(o, "duration"));
}

// The enum is stored by name, so renaming a value in the table behind parseEnum would make stored
// formats unreadable.
TimelineFormat timelineFormat(const Json& value) {
  const Json& o = checkFields(value, 3);
  const RationalTime frameDuration = readTime(o, "frameDuration");
  const RationalTime startTime = readTime(o, "startTime");
  return TimelineFormat(frameDuration, startTime, readEnum<TimelineTimecodeFormat>(o, "timecodeFormat"));
}

RetimeSegmentDto retimeSegment(const Json& value) {
  // The three times are decoded separately and their relation is not examined here; the record's
  // constructor receives them as they stand.
  const Json& o = checkFields(value, 3);
  const RationalTime projectDuration = readTime(o, "projectDuration");
  const RationalTime sourceStart = readTime(o, "sourceStart");
  return RetimeSegmentDto(projectDuration, sourceStart, readTime(o, "sourceDelta"));
}

TransitionPhaseSegmentDto phaseSegment(const Json& value) {
  const Json& o = checkFields(value, 3);
  const RationalTime projectDuration = readTime(o, "projectDuration");
  const RationalTime phaseStart = readTime(o, "phaseStart");
  return TransitionPhaseSegmentDto(projectDuration, phaseStart, readTime(o, "phaseDelta"));
}

TransitionEffectWindowDto effectWindow(const Json& value) {
  const Json& o = checkFields(value, 2);
  // The offset and the length are both rational pairs, so swapping the two arguments below would
  // still compile.
  const RationalTime boundaryOffset = readTime(o, "boundaryOffset");
  return TransitionEffectWindowDto(boundaryOffset, readTime(o, "projectDuration"));
}

ParameterBezier bezier(const Json& value) {
  const Json& o = checkFields(value, 4);
  // All four control values are read as doubles with no range test here. They keep the order x1,
  // y1, x2, y2 of the constructor, where a swapped pair would also compile.
  const double x1 = readNumber(o, "x1");
  const double y1 = readNumber(o, "y1");
  const double x2 = readNumber(o, "x2");
  return ParameterBezier(x1, y1, x2, readNumber(o, "y2"));
}

TimelineParameterDefinition parameterDefinition(const Json& value) {
  const Json& o = checkFields(value, 7);
  std::string id = readString(o, "id");  // taken unchanged: parameter ids are not identifiers
  // Whether the default lies between the minimum and the maximum is not tested here; the
  // constructor gets the three numbers as read.
  const double defaultValue = readNumber(o, "defaultValue");
  const double minimum = readNumber(o, "minimum");
  const double maximum = readNumber(o, "maximum");
  std::string unit = readString(o, "unit");
  const auto semantic = readEnum<ParameterSemantic>(o, "semantic");
  // Each item is checked for being a string before its text is taken, and both kinds of failure
  // name the list's key. An empty list passes this step.
  auto interpolations = readList(o, "interpolations", [](const Json& item) {
    if (!item.is_string()) typeError("interpolations", "a list of strings", item);
    return enumFromText<ParameterInterpolation>(item.get_ref<const std::string&>(), "interpolations");
  });
  return TimelineParameterDefinition(std::move(id), defaultValue, minimum, maximum, std::move(unit), semantic,
                                     std::move(interpolations));
}

ParameterKeyframeDto parameterKeyframe(const Json& value) {
  const Json& o = checkFields(value, 4, {"bezier"});
  const RationalTime sourceTime = readTime(o, "sourceTime");
  const double v = readNumber(o, "value");
  const auto interpolation = readEnum<ParameterInterpolation>(o, "interpolation");
  // The controls stay empty when the field is null. Whether the chosen interpolation needs them is
  // not decided here.
  std::optional<ParameterBezier> controls;
  if (!field(o, "bezier").is_null()) controls = bezier(readObject(o, "bezier"));
  return ParameterKeyframeDto(sourceTime, v, interpolation, controls);
}

ParameterCurveDto parameterCurve(const Json& value) {
  const Json& o = checkFields(value, 2);
  // The definition is read before the keyframes, so a curve with errors in both reports the one in
  // its definition.
  TimelineParameterDefinition definition = parameterDefinition(readObject(o, "definition"));
  return ParameterCurveDto(std::move(definition), readList(o, "keyframes", parameterKeyframe));
}

// Envelopes nest once per retime of an envelope that was already inherited, to any depth: the
// levels are read breadth first into one list and built from the deepest up, never recursively.
AudioGainEnvelopeDto audioGainEnvelope(const Json& value) {
  // Holds one level's own data until its inputs are built. Node i comes from values[i], so
  // firstInput and inputCount describe a run of positions that is valid in values, nodes and built
  // alike.
  struct Node {
    std::vector<ParameterCurveDto> curves;
    std::vector<RetimeSegmentDto> retimeSegments;
    RationalTime offset;
    RationalTime rate;
    std::size_t firstInput = 0;
    std::size_t inputCount = 0;
  };
  // The queue holds pointers into the caller's JSON, which is not changed here, so they stay valid
  // while the vector itself grows.
  std::vector<const Json*> values{&value};
  std::vector<Node> nodes;
  // The size is read anew on each pass because the body appends the inputs it finds; the loop ends
  // once no level adds more.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json& o = checkFields(*values[i], 5);
    Node node;
    node.curves = readList(o, "curves", parameterCurve);
    const Json& inputs = field(o, "inputs");
    if (!inputs.is_array()) typeError("inputs", "an array", inputs);
    // Must be taken before the inputs are appended. If the root has inputs A and B, and A has
    // input C, the queue becomes root, A, B, C: the root gets firstInput 1 and count 2, and A gets
    // firstInput 3 and count 1.
    node.firstInput = values.size();
    node.inputCount = inputs.size();
    for (const Json& input : inputs) values.push_back(&input);
    node.retimeSegments = readList(o, "retimeSegments", retimeSegment);
    node.offset = readTime(o, "offset");
    node.rate = readTime(o, "rate");
    nodes.push_back(std::move(node));
  }
  // The slots are optional because an envelope can only be constructed once its inputs exist.
  std::vector<std::optional<AudioGainEnvelopeDto>> built(nodes.size());
  // An input stands at a higher index than its parent, so counting down finds the inputs already
  // built. The test comes before the decrement, which lets an unsigned index run down to 0 and
  // stop.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    Node& node = nodes[i];
    std::vector<AudioGainEnvelopeDto> inputs;
    inputs.reserve(node.inputCount);
    for (std::size_t k = 0; k < node.inputCount; ++k) {
      std::optional<AudioGainEnvelopeDto>& input = built[node.firstInput + k];
      // Each slot belongs to exactly one parent, so its envelope can be moved out instead of
      // copied.
      inputs.push_back(std::move(*input));
      input.reset();
    }
    built[i].emplace(std::move(node.curves), std::move(inputs), std::move(node.retimeSegments), node.offset, node.rate);
  }
  // The queue starts with the outermost value, so there is at least one node and the first one is
  // the root.
  return std::move(*built.front());
}

StorylineDto storyline(const Json& value) {
  const Json& o = checkFields(value, 4, {"name"});
  auto id = readId<StorylineId>(o, "id");
  // The order of the ids is kept as stored. Whether the elements exist cannot be checked here, as
  // a storyline is decoded by itself.
  auto elementIds = readList(o, "elementIds", [](const Json& item) {
    if (!item.is_string()) typeError("elementIds", "a list of strings", item);
    return ElementId(item.get<std::string>());
  });
  const auto timeDomain = readEnum<TimeDomain>(o, "timeDomain");
  return StorylineDto(std::move(id), std::move(elementIds), timeDomain, readNullableString(o, "name"));
}

ElementDto element(const Json& value) {
  // Of the sixteen keys these six may hold null, but they must still be there.
  const Json& o = checkFields(
      value, 16, {"inheritedAudioGain", "payloadRef", "mediaRange", "containerStorylineId", "selectedChildId", "name"});
  auto id = readId<ElementId>(o, "id");
  const auto structure = readEnum<ElementStructure>(o, "structure");
  const TimeRange sourceRange = timeRange(readObject(o, "sourceRange"));
  const RationalTime duration = readTime(o, "duration");
  ElementDtoOptions options;
  options.retimeSegments = readList(o, "retimeSegments", retimeSegment);
  options.parameters = readList(o, "parameters", parameterCurve);
  // readObject refuses null, so null is tested first and then leaves the option at its default.
  // The payload and media range below work the same way.
  if (!field(o, "inheritedAudioGain").is_null()) {
    options.inheritedAudioGain = audioGainEnvelope(readObject(o, "inheritedAudioGain"));
  }
  if (!field(o, "payloadRef").is_null()) options.payloadRef = PayloadRef(readString(o, "payloadRef"));
  if (!field(o, "mediaRange").is_null()) options.mediaRange = timeRange(readObject(o, "mediaRange"));
  options.sourceExtendable = readBool(o, "sourceExtendable");
  options.containerStorylineId = readNullableId<StorylineId>(o, "containerStorylineId");
  options.containerViewMode = readEnum<ContainerViewMode>(o, "containerViewMode");
  options.selectedChildId = readNullableId<ElementId>(o, "selectedChildId");
  options.parallelOffset = readTime(o, "parallelOffset");
  options.enabled = readBool(o, "enabled");
  options.name = readNullableString(o, "name");
  // The options are complete before the constructor runs, so it sees the whole element at once
  // when it checks the values.
  return ElementDto(std::move(id), structure, sourceRange, duration, std::move(options));
}

ConnectionDto connection(const Json& value) {
  const Json& o = checkFields(value, 6);
  // Only the form of the ids is handled here. That the anchor and the target name elements of the
  // sequence is outside what a single connection can show.
  auto id = readId<ConnectionId>(o, "id");
  auto anchorId = readId<ElementId>(o, "anchorId");
  auto targetId = readId<ElementId>(o, "targetId");
  const RationalTime anchorTime = readTime(o, "anchorTime");
  const RationalTime targetTime = readTime(o, "targetTime");
  return ConnectionDto(std::move(id), std::move(anchorId), std::move(targetId), anchorTime, targetTime,
                       readEnum<ConnectionSide>(o, "side"));
}

TransitionDto transition(const Json& value) {
  // Four of the twelve keys may be null. The segment and window lists are not among them: a
  // transition without such data needs empty arrays.
  const Json& o = checkFields(value, 12, {"leftId", "rightId", "effectDuration", "payloadRef"});
  auto id = readId<TransitionId>(o, "id");
  auto storylineId = readId<StorylineId>(o, "storylineId");
  auto leftId = readNullableId<ElementId>(o, "leftId");
  auto rightId = readNullableId<ElementId>(o, "rightId");
  const RationalTime duration = readTime(o, "duration");
  const auto timing = readEnum<TransitionTiming>(o, "timing");
  const RationalTime startOffset = readTime(o, "startOffset");
  TransitionDtoOptions options;
  options.effectDuration = readNullableTime(o, "effectDuration");
  options.phaseSegments = readList(o, "phaseSegments", phaseSegment);
  options.effectWindows = readList(o, "effectWindows", effectWindow);
  options.overlapReduction = readTime(o, "overlapReduction");
  if (!field(o, "payloadRef").is_null()) options.payloadRef = PayloadRef(readString(o, "payloadRef"));
  // The constructor takes startOffset before timing, the reverse of the order in which they are
  // read above.
  return TransitionDto(std::move(id), std::move(storylineId), std::move(leftId), std::move(rightId), duration,
                       startOffset, timing, std::move(options));
}

TimelineDto timelineDto(const Json& value) {
  // The four lists must be present even when empty. The repository relies on this form when it
  // decodes a stored header by adding four empty arrays to its four keys, which gives the eight
  // expected here.
  const Json& o = checkFields(value, 8, {"name"});
  auto id = readId<SequenceId>(o, "id");
  TimelineFormat format = timelineFormat(readObject(o, "format"));
  auto primary = readId<StorylineId>(o, "primaryStorylineId");
  auto storylines = readList(o, "storylines", storyline);
  auto elements = readList(o, "elements", element);
  auto connections = readList(o, "connections", connection);
  auto transitions = readList(o, "transitions", transition);
  return TimelineDto(std::move(id), format, std::move(primary), std::move(storylines), std::move(elements),
                     std::move(connections), std::move(transitions), readNullableString(o, "name"));
}

}  // namespace

// ---- writers

Json encodeTimelineFormat(const TimelineFormat& format) {
  // The number given to ObjectWriter is the number of fields added below, and the same number
  // appears in the matching reader's checkFields call. The three places have to change together.
  return ObjectWriter(3)
      .add("frameDuration", time(format.frameDuration()))
      .add("startTime", time(format.startTime()))
      .add("timecodeFormat", name(format.timecodeFormat()))
      .done();
}

// The id list keeps the storyline's order, and a storyline without a name still writes the name
// key, with null.
Json encodeStorylineDto(const StorylineDto& storyline) {
  return ObjectWriter(4)
      .add("id", storyline.id().value())
      .add("elementIds", list(storyline.elementIds(), [](const ElementId& id) { return id.value(); }))
      .add("timeDomain", name(storyline.timeDomain()))
      .add("name", textOrNull(storyline.name()))
      .done();
}

// Every optional field goes through a helper that writes null when it is empty, which is what
// keeps the count at sixteen for each element. Left out instead, such a key would make the element
// unreadable.
Json encodeElementDto(const ElementDto& element) {
  return ObjectWriter(16)
      .add("id", element.id().value())
      .add("structure", name(element.structure()))
      .add("sourceRange", encodeTimeRange(element.sourceRange()))
      .add("duration", time(element.duration()))
      .add("retimeSegments", list(element.retimeSegments(), encodeRetimeSegmentDto))
      .add("parameters", list(element.parameters(), encodeParameterCurveDto))
      .add("inheritedAudioGain", orNull(element.inheritedAudioGain(), encodeAudioGainEnvelopeDto))
      .add("payloadRef", idOrNull(element.payloadRef()))
      .add("mediaRange", orNull(element.mediaRange(), encodeTimeRange))
      .add("sourceExtendable", element.sourceExtendable())
      .add("containerStorylineId", idOrNull(element.containerStorylineId()))
      .add("containerViewMode", name(element.containerViewMode()))
      .add("selectedChildId", idOrNull(element.selectedChildId()))
      .add("parallelOffset", time(element.parallelOffset()))
      .add("enabled", element.enabled())
      .add("name", textOrNull(element.name()))
      .done();
}

Json encodeConnectionDto(const ConnectionDto& connection) {
  return ObjectWriter(6)
      .add("id", connection.id().value())
      .add("anchorId", connection.anchorId().value())
      .add("targetId", connection.targetId().value())
      .add("anchorTime", time(connection.anchorTime()))
      .add("targetTime", time(connection.targetTime()))
      .add("side", name(connection.side()))
      .done();
}

// A transition without phase data is written with the defaults it reads as: no effect duration,
// empty lists and the timing's default overlap reduction.
Json encodeTransitionDto(const TransitionDto& transition) {
  // Both neighbour ids may be null, but their keys are written all the same, as the reader looks
  // for them by name.
  return ObjectWriter(12)
      .add("id", transition.id().value())
      .add("storylineId", transition.storylineId().value())
      .add("leftId", idOrNull(transition.leftId()))
      .add("rightId", idOrNull(transition.rightId()))
      .add("duration", time(transition.duration()))
      .add("timing", name(transition.timing()))
      .add("startOffset", time(transition.startOffset()))
      .add("effectDuration", orNull(transition.effectDuration(), time))
      .add("phaseSegments", list(transition.phaseSegments(), encodeTransitionPhaseSegmentDto))
      .add("effectWindows", list(transition.effectWindows(), encodeTransitionEffectWindowDto))
      .add("overlapReduction", time(transition.overlapReduction()))
      .add("payloadRef", idOrNull(transition.payloadRef()))
      .done();
}

Json encodeTimeRange(const TimeRange& range) {
  return ObjectWriter(2).add("start", time(range.start())).add("duration", time(range.duration())).done();
}

Json encodeRetimeSegmentDto(const RetimeSegmentDto& segment) {
  return ObjectWriter(3)
      .add("projectDuration", time(segment.projectDuration()))
      .add("sourceStart", time(segment.sourceStart()))
      .add("sourceDelta", time(segment.sourceDelta()))
      .done();
}

Json encodeTransitionPhaseSegmentDto(const TransitionPhaseSegmentDto& segment) {
  return ObjectWriter(3)
      .add("projectDuration", time(segment.projectDuration()))
      .add("phaseStart", time(segment.phaseStart()))
      .add("phaseDelta", time(segment.phaseDelta()))
      .done();
}

Json encodeTransitionEffectWindowDto(const TransitionEffectWindowDto& window) {
  return ObjectWriter(2)
      .add("boundaryOffset", time(window.boundaryOffset()))
      .add("projectDuration", time(window.projectDuration()))
      .done();
}

Json encodeAudioGainEnvelopeDto(const AudioGainEnvelopeDto& envelope) {
  // Breadth first into one list, then written from the deepest level up, as the reader builds.
  std::vector<const AudioGainEnvelopeDto*> nodes{&envelope};
  // Entry i gives the position in nodes where the inputs of node i begin. It is recorded before
  // they are appended, just as the reader does with its queue.
  std::vector<std::size_t> firstInput;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    firstInput.push_back(nodes.size());
    for (const AudioGainEnvelopeDto& input : nodes[i]->inputs()) nodes.push_back(&input);
  }
  // Holds the finished JSON of each node at the same index until the node's parent collects it.
  std::vector<Json> written(nodes.size());
  for (std::size_t i = nodes.size(); i-- > 0;) {
    const AudioGainEnvelopeDto& node = *nodes[i];
    Json inputs = Json::array();
    // Moving hands each finished subtree to its only parent. Copying would duplicate the deepest
    // levels again at every step upwards.
    for (std::size_t k = 0; k < node.inputs().size(); ++k) inputs.push_back(std::move(written[firstInput[i] + k]));
    written[i] = ObjectWriter(5)
                     .add("curves", list(node.curves(), encodeParameterCurveDto))
                     .add("inputs", std::move(inputs))
                     .add("retimeSegments", list(node.retimeSegments(), encodeRetimeSegmentDto))
                     .add("offset", time(node.offset()))
                     .add("rate", time(node.rate()))
                     .done();
  }
  // The first node is the envelope that was passed in, so its JSON holds all the others.
  return std::move(written.front());
}

Json encodeParameterCurveDto(const ParameterCurveDto& curve) {
  return ObjectWriter(2)
      .add("definition", encodeTimelineParameterDefinition(curve.definition()))
      .add("keyframes", list(curve.keyframes(), encodeParameterKeyframeDto))
      .done();
}

// The id is written as it stands, matching a reader that does not turn it into an identifier type.
Json encodeTimelineParameterDefinition(const TimelineParameterDefinition& definition) {
  return ObjectWriter(7)
      .add("id", definition.id())
      .add("defaultValue", definition.defaultValue())
      .add("minimum", definition.minimum())
      .add("maximum", definition.maximum())
      .add("unit", definition.unit())
      .add("semantic", name(definition.semantic()))
      .add("interpolations", list(definition.interpolations(), [](ParameterInterpolation i) { return name(i); }))
      .done();
}

// A keyframe without control values writes null for them, so the key count stays at four.
Json encodeParameterKeyframeDto(const ParameterKeyframeDto& keyframe) {
  return ObjectWriter(4)
      .add("sourceTime", time(keyframe.sourceTime()))
      .add("value", keyframe.value())
      .add("interpolation", name(keyframe.interpolation()))
      .add("bezier", orNull(keyframe.bezier(), encodeParameterBezier))
      .done();
}

Json encodeParameterBezier(const ParameterBezier& bezier) {
  return ObjectWriter(4)
      .add("x1", bezier.x1())
      .add("y1", bezier.y1())
      .add("x2", bezier.x2())
      .add("y2", bezier.y2())
      .done();
}

// ---- readers

TimelineDto decodeTimelineDto(const Json& value) {
  // The guard surrounds the whole tree of readers, so a failure in a keyframe deep inside an
  // element is translated once, here. The same holds for the decoders below, each of which can
  // also be used for a single record.
  return guarded([&] { return timelineDto(value); });
}
TimelineFormat decodeTimelineFormat(const Json& value) {
  return guarded([&] { return timelineFormat(value); });
}
StorylineDto decodeStorylineDto(const Json& value) {
  return guarded([&] { return storyline(value); });
}
ElementDto decodeElementDto(const Json& value) {
  return guarded([&] { return element(value); });
}
ConnectionDto decodeConnectionDto(const Json& value) {
  return guarded([&] { return connection(value); });
}
TransitionDto decodeTransitionDto(const Json& value) {
  return guarded([&] { return transition(value); });
}
TimeRange decodeTimeRange(const Json& value) {
  return guarded([&] { return timeRange(value); });
}
RetimeSegmentDto decodeRetimeSegmentDto(const Json& value) {
  return guarded([&] { return retimeSegment(value); });
}
TransitionPhaseSegmentDto decodeTransitionPhaseSegmentDto(const Json& value) {
  return guarded([&] { return phaseSegment(value); });
}
TransitionEffectWindowDto decodeTransitionEffectWindowDto(const Json& value) {
  return guarded([&] { return effectWindow(value); });
}
AudioGainEnvelopeDto decodeAudioGainEnvelopeDto(const Json& value) {
  return guarded([&] { return audioGainEnvelope(value); });
}
ParameterCurveDto decodeParameterCurveDto(const Json& value) {
  return guarded([&] { return parameterCurve(value); });
}
TimelineParameterDefinition decodeTimelineParameterDefinition(const Json& value) {
  return guarded([&] { return parameterDefinition(value); });
}
ParameterKeyframeDto decodeParameterKeyframeDto(const Json& value) {
  return guarded([&] { return parameterKeyframe(value); });
}
ParameterBezier decodeParameterBezier(const Json& value) {
  return guarded([&] { return bezier(value); });
}

// The kind texts are the ones the repository stores with each row. The body is decoded before
// anything is appended, so one that fails to decode leaves the lists as they were.
void decodeBody(std::string_view kind, const Json& body, TimelineBodyLists& lists) {
  if (kind == "storylines") {
    lists.storylines.push_back(decodeStorylineDto(body));
  } else if (kind == "elements") {
    lists.elements.push_back(decodeElementDto(body));
  } else if (kind == "connections") {
    lists.connections.push_back(decodeConnectionDto(body));
  } else if (kind == "transitions") {
    lists.transitions.push_back(decodeTransitionDto(body));
  } else {
    fail(DocumentErrorKind::invalidArgument,
         fmt::format("Invalid argument (kind): unknown timeline node kind \"{}\"", kind));
  }
}

}  // namespace velmor::project
