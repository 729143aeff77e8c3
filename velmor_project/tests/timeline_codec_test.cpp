/*
 * Checks the JSON codec of the timeline exchange form in both directions. The writing tests
 * compare exact text, so key order, number form and reduced fractions count as part of the format.
 * The refusal tests hand a reader an invalid value, often a valid encoded object with one edit,
 * and check the kind and sometimes the message of the DocumentException. One test also takes a
 * very deep gain envelope through a kernel, out to text and back.
 */
#include <velmor_project/persistence/timeline_codec.hpp>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/json_edit.hpp"
#include "support/sequence_object.hpp"
#include "support/timeline_fixture.hpp"
#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::project {
namespace {

using testing::renamedKey;
using testing::withKey;
using testing::withoutKey;

using namespace velmor::timeline;

// Gives a whole sequence as text, so two sequences can be compared by the bytes they are written
// as.
std::string sequenceText(const TimelineDto& dto) { return writeJson(testing::sequenceObject(dto)); }

TEST(TimelineCodec, WriteReadWriteIsByteIdenticalForEveryEntityKind) {
  const std::string first = sequenceText(testing::fixtureSequence());
  // A value lost or altered by the reader shows up as a difference in the second text, and so does
  // a change of key order.
  const TimelineDto decoded = decodeTimelineDto(readJson(first));
  EXPECT_EQ(sequenceText(decoded), first);

  // Stored rows go through decodeBody one at a time, in ordinal order.
  const Json object = readJson(first);
  TimelineBodyLists lists;
  // One string serves twice here: it is the key of the list in the sequence object and the kind
  // that tells decodeBody what the body is. The two sets of names therefore have to stay equal.
  for (const char* kind : {"storylines", "elements", "connections", "transitions"}) {
    // The body is written and parsed again on its own, so it is read from separate text as a
    // stored row would be.
    for (const Json& body : object[kind]) decodeBody(kind, readJson(writeJson(body)), lists);
  }
  // ASSERT stops the test on a wrong size, because the next lines index into the list.
  ASSERT_EQ(lists.elements.size(), 5U);
  EXPECT_EQ(writeJson(encodeElementDto(lists.elements[0])), writeJson(object["elements"][0]));
  ASSERT_EQ(lists.transitions.size(), 2U);
  EXPECT_EQ(lists.storylines[1].name(), "Inner");
  // The body is a valid element, so the refusal comes from the kind, which is not one of the four
  // timeline lists.
  EXPECT_THROW(decodeBody("payloads", object["elements"][0], lists), DocumentException);
}

TEST(TimelineCodec, WrittenFormIsCompactOrderedAndReduced) {
  const TimelineDto fixture = testing::fixtureSequence();
  EXPECT_EQ(writeJson(encodeTimelineFormat(fixture.format())),
            R"({"frameDuration":["1001","30000"],"startTime":["3600","1"],"timecodeFormat":"dropFrame"})");
  // The gap sets none of the optional fields, so this text pins what each one is written as by
  // default. Keys are present even when their value is null, which the strict readers depend on.
  EXPECT_EQ(writeJson(encodeElementDto(fixture.elements()[1])),
            R"({"id":"gap","structure":"gap","sourceRange":{"start":["0","1"],"duration":["1","1"]},)"
            R"("duration":["1","1"],"retimeSegments":[],"parameters":[],"inheritedAudioGain":null,"payloadRef":null,)"
            R"("mediaRange":null,"sourceExtendable":false,"containerStorylineId":null,)"
            R"("containerViewMode":"followDefinition","selectedChildId":null,"parallelOffset":["0","1"],)"
            R"("enabled":true,"name":null})");
  // The time 2/4 is written reduced as 1/2 and the value 2 as 2.0. The control values pin the
  // number forms: the sign of -0.0 is kept, and 1e21 gets an explicit plus in its exponent.
  EXPECT_EQ(writeJson(encodeParameterKeyframeDto(ParameterKeyframeDto(
                RationalTime(2, 4), 2, ParameterInterpolation::bezier, ParameterBezier(0.1, -0.0, 1e-300, 1e21)))),
            R"({"sourceTime":["1","2"],"value":2.0,"interpolation":"bezier",)"
            R"("bezier":{"x1":0.1,"y1":-0.0,"x2":1e-300,"y2":1e+21}})");
}

TEST(TimelineCodec, ATransitionWithoutPhaseDataIsWrittenWithItsDefaults) {
  struct Case {
    TransitionTiming timing;
    const char* overlapReduction;
  };
  // The default reduction depends on the timing. For a transition of 1/2, overlap is written with
  // the full 1/2 and mediaHandles with 0/1.
  for (const Case c :
       {Case{TransitionTiming::overlap, R"(["1","2"])"}, Case{TransitionTiming::mediaHandles, R"(["0","1"])"}}) {
    const TransitionDto bare(TransitionId("t"), StorylineId("s"), ElementId("a"), ElementId("b"), RationalTime(1, 2),
                             RationalTime(0, 1), c.timing, {.payloadRef = PayloadRef("p")});
    const std::string written = writeJson(encodeTransitionDto(bare));
    // Searching for a fragment leaves the keys before effectDuration open, while the closing brace
    // in it still requires payloadRef to be the last key.
    EXPECT_NE(written.find(std::string(R"("effectDuration":null,"phaseSegments":[],"effectWindows":[],)") +
                           R"("overlapReduction":)" + c.overlapReduction + R"(,"payloadRef":"p"})"),
              std::string::npos)
        << written;
    // Read back it holds phase data, and writes the same text.
    const TransitionDto read = decodeTransitionDto(readJson(written));
    EXPECT_TRUE(read.hasPhaseData());
    EXPECT_EQ(writeJson(encodeTransitionDto(read)), written);
  }
}

TEST(TimelineCodec, ReadsTimesAsReducedFractionsOfTwoIntegerTexts) {
  EXPECT_EQ(decodeTimeRange(readJson(R"({"start":["-3","6"],"duration":["2","4"]})")).start(), RationalTime(-1, 2));
  // The lowest 64-bit value is accepted as a numerator. The last case below is one above the
  // highest and is refused.
  EXPECT_EQ(decodeTimeRange(readJson(R"({"start":["-9223372036854775808","1"],"duration":["0","1"]})")).start(),
            RationalTime(std::numeric_limits<std::int64_t>::min(), 1));
  struct Case {
    const char* time;
    DocumentErrorKind kind;
    // Compared in full when set; otherwise only the kind is checked.
    std::optional<std::string> message;
  };
  // The kind follows from what is wrong. A value that is not a list of two, or a text that is not
  // a plain 64-bit integer, is a format failure. An entry that is not text at all is a type
  // failure. A well-formed pair with a denominator of zero or below is an invalid argument.
  const Case cases[] = {
      {R"(["1","0"])", DocumentErrorKind::invalidArgument, std::nullopt},
      {R"(["1","-2"])", DocumentErrorKind::invalidArgument, std::nullopt},
      {R"(["1"])", DocumentErrorKind::format, "Invalid rational time"},
      {R"(["1","2","3"])", DocumentErrorKind::format, "Invalid rational time"},
      {R"("1/2")", DocumentErrorKind::format, "Invalid rational time"},
      {R"(null)", DocumentErrorKind::format, "Invalid rational time"},
      {R"([1,2])", DocumentErrorKind::type, std::nullopt},
      {R"(["1",null])", DocumentErrorKind::type, std::nullopt},
      {R"(["1.5","2"])", DocumentErrorKind::format, std::nullopt},
      {R"(["+1","2"])", DocumentErrorKind::format, std::nullopt},
      {R"([" 1","2"])", DocumentErrorKind::format, std::nullopt},
      {R"(["","2"])", DocumentErrorKind::format, std::nullopt},
      {R"(["9223372036854775808","1"])", DocumentErrorKind::format, std::nullopt},
  };
  for (const Case& c : cases) {
    // The start is valid, so a refusal can be put down to the duration under test.
    const Json range = readJson(std::string(R"({"start":["0","1"],"duration":)") + c.time + "}");
    try {
      (void)decodeTimeRange(range);
      // ADD_FAILURE does not return from the test as FAIL would, so the remaining cases still run.
      ADD_FAILURE() << c.time << " was read";
    } catch (const DocumentException& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.time << ": " << e.what();
      if (c.message) {
        EXPECT_EQ(e.message(), *c.message) << c.time;
      }
    }
  }
}

// One refusal: the reader, the object it is given, and what it must fail with.
struct Refusal {
  const char* name;
  std::function<void(const Json&)> read;
  // Called when its case runs, so the edited object is built inside that case's try block.
  std::function<Json()> object;
  DocumentErrorKind kind;
  std::optional<std::string> message;  // or a part of it
};

TEST(TimelineCodec, StrictReadersRefuseWithTheirKindAndMessage) {
  const TimelineDto fixture = testing::fixtureSequence();
  // The nullable fields of the gap are all null, which makes it a plain valid element to edit.
  const Json element = encodeElementDto(fixture.elements()[1]);
  const Json connection = encodeConnectionDto(fixture.connections()[0]);
  const Json storyline = encodeStorylineDto(fixture.storylines()[0]);
  const Json transition = encodeTransitionDto(fixture.transitions()[0]);
  const Json format = encodeTimelineFormat(fixture.format());
  const Json keyframe = encodeParameterKeyframeDto(fixture.elements()[0].parameters()[0].keyframes()[0]);
  const auto readElement = [](const Json& j) { (void)decodeElementDto(j); };
  const auto readConnection = [](const Json& j) { (void)decodeConnectionDto(j); };
  const auto readFormat = [](const Json& j) { (void)decodeTimelineFormat(j); };
  using K = DocumentErrorKind;
  // The helpers take their object by value, so each case edits its own copy of a valid one.
  // Dropping payloadRef changes the number of keys and is refused as unexpected fields. Renaming
  // it keeps the number, and the refusal then reports a missing nullable field, while a renamed
  // required key such as side gives a type failure. The lambdas capture the encoded objects by
  // reference, so the table must not outlive them.
  const Refusal refusals[] = {
      {"element without its nullable payloadRef key", readElement, [&] { return withoutKey(element, "payloadRef"); },
       K::format, "Unexpected timeline fields"},
      {"element with another key in place of payloadRef", readElement,
       [&] { return renamedKey(element, "payloadRef", "payload"); }, K::format, "Missing nullable timeline field"},
      {"connection with a seventh key", readConnection, [&] { return withKey(connection, "note", "x"); }, K::format,
       "Unexpected timeline fields"},
      {"connection with a seventh key named like its own", readConnection,
       [&] { return withKey(connection, "Side", "above"); }, K::format, "Unexpected timeline fields"},
      {"connection with a foreign key in place of a required one", readConnection,
       [&] { return renamedKey(connection, "side", "edge"); }, K::type, std::nullopt},
      {"connection with an unknown side", readConnection, [&] { return withKey(connection, "side", "left"); },
       K::invalidArgument, std::nullopt},
      {"connection id with surrounding space", readConnection, [&] { return withKey(connection, "id", " link"); },
       K::invalidArgument, "must be nonempty and trimmed"},
      {"storyline member id with a leading space", [](const Json& j) { (void)decodeStorylineDto(j); },
       [&] { return withKey(storyline, "elementIds", Json::array({"clip-a", " gap"})); }, K::invalidArgument,
       "must be nonempty and trimmed"},
      {"element flag given as text", readElement, [&] { return withKey(element, "enabled", "true"); }, K::type,
       std::nullopt},
      {"element name given as a number", readElement, [&] { return withKey(element, "name", 3); }, K::type,
       std::nullopt},
      {"element range with a negative duration", readElement,
       [&] { return withKey(element, "sourceRange", readJson(R"({"start":["0","1"],"duration":["-1","1"]})")); },
       K::invalidArgument, "must not be negative"},
      {"element that is a list", readElement, [&] { return Json::array({element}); }, K::type, std::nullopt},
      {"transition without its nullable leftId key", [](const Json& j) { (void)decodeTransitionDto(j); },
       [&] { return renamedKey(transition, "leftId", "left"); }, K::format, "Missing nullable timeline field"},
      {"format with a zero frame duration", readFormat,
       [&] { return withKey(format, "frameDuration", Json::array({"0", "1"})); }, K::invalidArgument,
       "must be positive"},
      {"format whose start is not a whole tick", readFormat,
       [&] { return withKey(format, "startTime", Json::array({"1", "1411200001"})); }, K::invalidArgument,
       "not exactly representable"},
      {"keyframe value given as text", [](const Json& j) { (void)decodeParameterKeyframeDto(j); },
       [&] { return withKey(keyframe, "value", "0.5"); }, K::type, std::nullopt},
      {"keyframe with an unknown interpolation", [](const Json& j) { (void)decodeParameterKeyframeDto(j); },
       [&] { return withKey(keyframe, "interpolation", "cubic"); }, K::invalidArgument, std::nullopt},
  };
  for (const Refusal& r : refusals) {
    try {
      r.read(r.object());
      ADD_FAILURE() << r.name << ": was read";
    } catch (const DocumentException& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.name << ": " << e.what();
      if (r.message) {
        // Looks for the expected text anywhere in the message, unlike the exact comparison used
        // for times above.
        EXPECT_NE(e.message().find(*r.message), std::string::npos) << r.name << ": " << e.what();
      }
    }
  }
}

TEST(TimelineCodec, ParameterDefinitionsKeepTheirIdAndFirstOrderOfInterpolations) {
  const Json definition =
      readJson(R"({"id":"  canvas.x ","defaultValue":0,"minimum":-1,"maximum":1,"unit":"","semantic":"scalar",)"
               R"("interpolations":["hold","linear","hold"]})");
  // Two rules meet in this input: spaces around the id are kept, although element and connection
  // ids with such spaces are refused, and a repeated interpolation is dropped. The list hold,
  // linear, hold becomes hold, linear, so the first occurrence sets the place.
  const TimelineParameterDefinition read = decodeTimelineParameterDefinition(definition);
  EXPECT_EQ(read.id(), "  canvas.x ") << "parameter ids are not identifiers";
  EXPECT_EQ(read.interpolations(), (std::vector{ParameterInterpolation::hold, ParameterInterpolation::linear}));
  // The integers 0, -1 and 1 given for the default and the limits come back as reals.
  EXPECT_EQ(writeJson(encodeTimelineParameterDefinition(read)),
            R"({"id":"  canvas.x ","defaultValue":0.0,"minimum":-1.0,"maximum":1.0,"unit":"","semantic":"scalar",)"
            R"("interpolations":["hold","linear"]})");
}

TEST(TimelineCodec, AKeyframeValueGivenAsAnIntegerIsWrittenBackAsAReal) {
  // The integer 2 is accepted but written as 2.0, so byte identity holds for text the writer
  // produced and not for everything the reader accepts.
  const ParameterKeyframeDto read = decodeParameterKeyframeDto(
      readJson(R"({"sourceTime":["0","1"],"value":2,"interpolation":"linear","bezier":null})"));
  EXPECT_EQ(read.value(), 2.0);
  EXPECT_EQ(writeJson(encodeParameterKeyframeDto(read)),
            R"({"sourceTime":["0","1"],"value":2.0,"interpolation":"linear","bezier":null})");
}

// Each multi-segment retime of a clip with an inherited gain wraps the envelope once more.
TEST(TimelineCodec, GainEnvelopesOfAnyDepthSaveAndReopen) {
  const ParameterCurveDto gain(
      TimelineParameterDefinition("velmor.audio.gainDb", 0.0, -96.0, 12.0, "dB", ParameterSemantic::audioGainDb),
      {ParameterKeyframeDto(RationalTime(1, 3), -6.5, ParameterInterpolation::linear)});
  // The innermost level holds the only curve; the levels wrapped around it have just one input
  // each.
  AudioGainEnvelopeDto envelope({gain}, {}, {}, RationalTime(0, 1), RationalTime(1, 1));
  // Counting starts at 1 because the innermost envelope is the first level, which gives 100,000 in
  // all. Code that recursed once per level could run out of stack at this depth, in the codec as
  // well as in the kernel.
  for (int level = 1; level < 100'000; ++level) {
    std::vector<AudioGainEnvelopeDto> inputs;
    // An initializer list would copy the envelope at each level; push_back with a move hands it
    // on.
    inputs.push_back(std::move(envelope));
    envelope = AudioGainEnvelopeDto({}, std::move(inputs), {}, RationalTime(0, 1), RationalTime(1, 1));
  }
  const TimeRange range(RationalTime(0, 1), RationalTime(4, 1));
  // Puts a given clip into an otherwise fixed sequence, so the original and the reopened clip are
  // set in the same surroundings.
  const auto sequence = [&](ElementDto element) {
    std::vector<ElementDto> elements;
    elements.push_back(std::move(element));
    return TimelineDto(SequenceId("deep"), TimelineFormat(RationalTime(1, 30)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), {ElementId("clip")}, TimeDomain::serial)},
                       std::move(elements), {}, {});
  };
  const TimelineKernel kernel = TimelineKernel::importDto(
      sequence(ElementDto(ElementId("clip"), ElementStructure::content, range, RationalTime(4, 1),
                          {.inheritedAudioGain = std::move(envelope), .mediaRange = range})));
  // The text is taken from the kernel's export, so the envelope has already passed through import
  // and export before the codec sees it.
  const std::string saved = writeJson(encodeElementDto(kernel.exportDto().elements().front()));
  const ElementDto reopened = decodeElementDto(readJson(saved));
  EXPECT_EQ(writeJson(encodeElementDto(reopened)), saved);
  // The reopened clip has to match what the kernel holds, in addition to writing the same text.
  EXPECT_TRUE(kernel.matchesDto(sequence(reopened)));
}

TEST(TimelineCodec, ANumberThatIsNotFiniteCannotBeWritten) {
  // JSON has no form for infinity. The value is built outside the try block because its
  // constructor is expected to accept it, and the refusal has to come from encoding or writing.
  const ParameterBezier bad(0, std::numeric_limits<double>::infinity(), 1, 1);
  try {
    (void)writeJson(encodeParameterBezier(bad));
    FAIL() << "an infinite control value was written";
  } catch (const DocumentException& e) {
    EXPECT_EQ(e.kind(), DocumentErrorKind::invalidArgument);
  }
}

}  // namespace
}  // namespace velmor::project
