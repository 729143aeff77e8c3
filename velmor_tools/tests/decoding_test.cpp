// Validation and decoding of tool calls: tables of (tool, arguments, outcome) over the edge lists
// of the schema checks, the readers and the cross-field rules, and the commands built.
#include <string>

#include <gtest/gtest.h>

#include <velmor_editor/commands/caption_track_commands.hpp>
#include <velmor_editor/commands/property_edits.hpp>
#include <velmor_editor/commands/query_commands.hpp>
#include <velmor_editor/commands/task_commands.hpp>
#include <velmor_project/json.hpp>
#include <velmor_timeline/model/failures.hpp>
#include <velmor_tools/command_decoder.hpp>

namespace velmor::tools {
namespace {

using namespace editor;

// A valid time, 1/1, for cases where the time is not what is being tested. The numerator is a
// string, as the schema demands.
const char* const kTime = R"({"numerator":"1","denominator":1})";

// "code: message", "argument error" or "no failure".
std::string outcome(const std::string& tool, const std::string& arguments) {
  // Parsing happens inside the try as well. A refusal keeps its code and message, while an
  // ArgumentFailure is reduced to a fixed text so that its wording is not pinned; other exceptions
  // escape and fail the test.
  try {
    static_cast<void>(decodeEditorCommand(tool, project::readJson(arguments)));
  } catch (const CommandRejected& refused) {
    return refused.code() + ": " + refused.what();
  } catch (const timeline::ArgumentFailure&) {
    return "argument error";
  }
  return "no failure";
}

// Decodes a call and insists on the command class C. The cast gives null for another class, and
// the throw turns that into a failure naming the tool, so callers can use the result without a
// null check.
template <class C>
std::shared_ptr<const C> decoded(const std::string& tool, const std::string& arguments) {
  auto command = std::dynamic_pointer_cast<const C>(decodeEditorCommand(tool, project::readJson(arguments)));
  if (!command) throw std::runtime_error("unexpected command for " + tool);
  return command;
}

// Counts units, not bytes: a unit may be a multi-byte character or a piece of JSON such as "p"
// with its comma.
std::string repeat(const std::string& unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Arguments for timeline.split. The time is pasted in unquoted, so it must itself be a complete
// JSON value.
std::string at(const std::string& time) { return R"({"clipId":"a","at":)" + time + "}"; }

// One row of the table. The name also becomes part of the test's name, and expected uses the
// format outcome() returns.
struct Case {
  const char* name;
  std::string tool;
  std::string arguments;
  std::string expected;
};

class ToolDecodingRefusals : public ::testing::TestWithParam<Case> {};

// Arguments may break more than one rule; expected then holds the answer of the check that runs
// first.
TEST_P(ToolDecodingRefusals, AnswerTheFirstFailingCheck) {
  const Case& c = GetParam();
  EXPECT_EQ(outcome(c.tool, c.arguments), c.expected) << c.name << ": " << c.tool << " " << c.arguments;
}

// These strings are initialised in the order written, so kBad has to stand before kProperty and
// kAction, which are built from it.
const std::string kBad = "invalidArguments: ";
const std::string kProperty = kBad + "Invalid property argument";
const std::string kAction = kBad + "Missing action-specific argument";
// Nineteen digits satisfy the pattern and maxLength, but the value is above 9223372036854775807,
// so the refusal has to come from the later conversion.
const std::string kNines = R"({"numerator":"9999999999999999999","denominator":1})";
// Both regular members are valid here, which leaves the extra one as the only reason for a
// refusal.
const std::string kThird = R"({"numerator":"1","denominator":1,"extra":0})";

// Builds count edits that are each valid, so that only their number can be refused. The clip is
// named once outside the list, because an item that names it is itself an error.
std::string keyframes(std::size_t count) {
  std::string edits;
  for (std::size_t i = 0; i < count; ++i) {
    // The comma goes before every edit but the first, which keeps the JSON valid for a count of
    // one or zero.
    edits += std::string(i ? "," : "") + R"({"parameterId":"canvas.rotation","action":"set","at":)" + kTime + "}";
  }
  return R"({"clipId":"a","edits":[)" + edits + "]}";
}

// Some rows combine faults to pin the order of checks: {"bogus":1} also lacks "at", yet the stray
// key is reported, and an empty clipId in clip.setTransform gives "No transform fields". Others
// stand one step past a limit: 32,768 emoji at two UTF-16 units each plus "a" make 65,537 units,
// and 256 repeats plus a last "p" make 257 ids. The same fault may be worded differently by tool:
// a zero duration gives kProperty in caption.add but "Invalid duration rational time" in
// timeline.insert.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolDecodingRefusals,
    ::testing::Values(
        Case{"unknown tool", "timeline.nothing", "{}", "unknownTool: Unknown tool"},
        Case{"stray argument beats a missing one", "timeline.split", R"({"bogus":1})", kBad + "Unexpected argument"},
        Case{"missing required", "timeline.split", R"({"clipId":"a"})", kBad + "Missing at"},
        Case{"present null counts as present", "timeline.split", R"({"clipId":"a","at":null})",
             kBad + "Invalid keyframe object"},
        Case{"empty expected version", "timeline.split",
             std::string(R"({"clipId":"a","at":)") + kTime + R"(,"expectedVersion":""})",
             kBad + "Invalid expectedVersion"},
        Case{"empty text in a schema", "timeline.split", std::string(R"({"clipId":"","at":)") + kTime + "}", kProperty},
        Case{"65,537 UTF-16 units", "caption.set", R"({"captionId":"c","text":")" + repeat("😀", 32768) + R"(a"})",
             kProperty},
        Case{"nineteen nines pass the pattern but not 64 bits", "timeline.split", at(kNines),
             kBad + "Invalid at rational time"},
        Case{"leading zero fails the pattern", "timeline.split", at(R"({"numerator":"01","denominator":1})"),
             kProperty},
        Case{"signed numerator fails the pattern", "timeline.split", at(R"({"numerator":"-1","denominator":1})"),
             kProperty},
        Case{"third time member, schema tool", "timeline.split", at(kThird), kBad + "Invalid keyframe object"},
        Case{"third time member, reader tool", "clip.setTransform", R"({"clipId":"a","x":1,"at":)" + kThird + "}",
             kBad + "Invalid at time"},
        Case{"no transform fields before the clip id", "clip.setTransform",
             std::string(R"({"clipId":"","at":)") + kTime + "}", kBad + "No transform fields"},
        Case{"scale below its bound", "clip.setTransform",
             std::string(R"({"clipId":"a","scaleX":0.005,"at":)") + kTime + "}", kBad + "Invalid scaleX"},
        Case{"distortion entry beyond 4", "clip.setTransform",
             std::string(R"({"clipId":"a","distortion":[5,0,0,0,0,0,0,0],"at":)") + kTime + "}",
             kBad + "Expected eight finite corner offsets"},
        Case{"seven distortion values", "clip.setTransform",
             std::string(R"({"clipId":"a","distortion":[0,0,0,0,0,0,0],"at":)") + kTime + "}",
             kBad + "Expected eight finite corner offsets"},
        Case{"crossed corners", "clip.setTransform",
             std::string(R"({"clipId":"a","distortion":[1,0,-1,0,0,0,0,0],"at":)") + kTime + "}",
             kBad + "Corners must remain convex"},
        Case{"negative index", "timeline.insert",
             std::string(R"({"clipId":"c","mediaId":"m","index":-1,"sourceStart":)") + kTime + R"(,"duration":)" +
                 kTime + "}",
             kBad + "Invalid index"},
        Case{"real index", "timeline.move", R"({"clipId":"c","index":1.0})", kBad + "Invalid index"},
        Case{"zero duration, reader tool", "timeline.insert",
             std::string(R"({"clipId":"c","mediaId":"m","index":0,"sourceStart":)") + kTime +
                 R"(,"duration":{"numerator":"0","denominator":1}})",
             kBad + "Invalid duration rational time"},
        Case{"zero duration, schema tool", "caption.add",
             std::string(R"({"roleId":"r","cues":[{"text":"t","start":)") + kTime +
                 R"(,"duration":{"numerator":"0","denominator":1}}]})",
             kProperty},
        Case{"denominator 2^32", "timeline.trim",
             R"({"clipId":"c","duration":{"numerator":"1","denominator":4294967296}})",
             kBad + "Invalid duration rational time"},
        Case{"real denominator", "timeline.trim", R"({"clipId":"c","duration":{"numerator":"1","denominator":30.0}})",
             kBad + "Invalid duration rational time"},
        Case{"text leading flag", "timeline.trim",
             std::string(R"({"clipId":"c","leading":"true","duration":)") + kTime + "}", kBad + "Invalid leading flag"},
        Case{"null includeParameters", "timeline.query", R"({"includeParameters":null})",
             kBad + "Invalid includeParameters"},
        Case{"257 parameter ids", "timeline.query", R"({"parameterIds":[)" + repeat(R"("p",)", 256) + R"("p"]})",
             kBad + "Invalid parameterIds"},
        Case{"reorder without maskIds", "mask.edit",
             std::string(R"({"clipId":"a","action":"reorder","maskId":"m","at":)") + kTime + "}", kAction},
        Case{"remove without maskId", "mask.edit",
             std::string(R"({"clipId":"a","action":"remove","at":)") + kTime + "}", kAction},
        Case{"move without to", "keyframe.edit",
             std::string(R"({"clipId":"a","parameterId":"p","action":"move","at":)") + kTime + "}", kAction},
        Case{"bezier without y2", "keyframe.edit",
             std::string(R"({"clipId":"a","parameterId":"p","action":"set","interpolation":"bezier",)") +
                 R"("x1":0,"y1":0,"x2":1,"at":)" + kTime + "}",
             kAction},
        Case{"65 keyframe edits", "keyframe.editMany", keyframes(65), kProperty},
        Case{"keyframe item names the clip", "keyframe.editMany",
             std::string(R"({"clipId":"a","edits":[{"clipId":"a","parameterId":"p","action":"set","at":)") + kTime +
                 "}]}",
             kBad + "Invalid keyframe object"},
        Case{"one bad edit among many", "keyframe.editMany",
             std::string(R"({"clipId":"a","edits":[{"parameterId":"p","action":"set","at":)") + kTime +
                 R"(},{"parameterId":"p","action":"move","at":)" + kTime + "}]}",
             kAction},
        Case{"real canvas width", "project.setCanvas", R"({"width":1920.0,"height":1080})", kProperty},
        Case{"colour space is case-sensitive", "media.setColorInterpretation",
             R"({"mediaId":"m","trackIndex":0,"colorSpace":"srgb"})", kProperty},
        Case{"integer schema refuses 3.0", "audio.analyze", R"({"clipId":"a","limit":3.0})", kProperty},
        Case{"bound is inclusive, one past is not", "audio.analyze", R"({"clipId":"a","limit":201})", kProperty},
        Case{"seek needs a time", "sourcePreview.seek", R"({"projectId":"p","timelineId":"t","mediaId":"m"})",
             kBad + "Missing at"},
        Case{"open takes no time", "sourcePreview.open",
             std::string(R"({"projectId":"p","timelineId":"t","mediaId":"m","at":)") + kTime + "}",
             kBad + "Unexpected argument"},
        Case{"application tools take no version", "project.create", R"({"name":"n","expectedVersion":"v"})",
             kBad + "Unexpected argument"},
        Case{"task starts take no version", "media.transcribe", R"({"mediaId":"m","expectedVersion":"v"})",
             kBad + "Unexpected argument"},
        Case{"repeated selection id", "selection.set", R"({"clipIds":["a","a"]})", kProperty},
        Case{"empty delete list", "timeline.deleteMany", R"({"clipIds":[]})", kProperty},
        Case{"expectation that is not an object", "editor.verify", R"({"expectations":[1]})",
             kBad + "Expected an object"},
        Case{"languageTag of another type", "caption.export",
             R"({"destination":"/x.srt","format":"srt","languageTag":5})", kBad + "Invalid languageTag"},
        Case{"dropFrame of another type", "caption.export",
             R"({"destination":"/x.srt","format":"srt","dropFrame":"yes"})", kBad + "Invalid dropFrame"},
        Case{"allowChanges of another type", "caption.export",
             R"({"destination":"/x.srt","format":"srt","allowChanges":1})", kBad + "Invalid allowChanges"},
        Case{"format that is not a text", "caption.import", R"({"source":"/x.srt","format":3})",
             kBad + "Invalid format"},
        Case{"format naming no value", "caption.import", R"({"source":"/x.vtt","format":"vtt"})", "argument error"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "denominator
      // 2^32" becomes denominator_2_32. Names must still differ after the replacement, since
      // duplicates are refused.
      std::string name;
      // The cast to unsigned char is needed because isalnum is undefined for negative values,
      // which a plain char can hold.
      for (const char* c = info.param.name; *c != 0; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(ToolDecoding, BoundaryValuesThatPass) {
  // 32,768 emoji are exactly 65,536 UTF-16 units and pass, though they take 131,072 bytes in
  // UTF-8; one more unit is refused in the table above.
  EXPECT_EQ(outcome("caption.set", R"({"captionId":"c","text":")" + repeat("😀", 32768) + R"("})"), "no failure");
  // An empty list is a valid selection, whereas timeline.deleteMany refuses one.
  EXPECT_EQ(outcome("selection.set", R"({"clipIds":[]})"), "no failure");
  // The limit is inclusive: 200 passes here and 201 is refused in the table.
  EXPECT_EQ(outcome("audio.analyze", R"({"clipId":"a","limit":200,"durationSeconds":0.1})"), "no failure");
  // Zero is a valid position, and 4294967295 is the largest denominator, one below the refused
  // 2^32.
  EXPECT_EQ(outcome("timeline.split", at(R"({"numerator":"0","denominator":4294967295})")), "no failure");
  // The largest signed 64-bit value passes, so the refusal of nineteen nines is about range and
  // not about the number of digits.
  EXPECT_EQ(outcome("timeline.split", at(R"({"numerator":"9223372036854775807","denominator":1})")), "no failure");
  // A speed may be written as 3 or 3.0 with the same result, unlike an integer argument such as
  // limit, where 3.0 is refused.
  EXPECT_EQ(decoded<SetClipSpeed>("clip.setSpeed", R"({"clipId":"a","speed":3})")->speed(), 3.0);
  EXPECT_EQ(decoded<SetClipSpeed>("clip.setSpeed", R"({"clipId":"a","speed":3.0})")->speed(), 3.0);
}

TEST(ToolDecoding, DefaultsApplyWhereArgumentsAreAbsent) {
  const auto exportCaptions = decoded<ExportCaptions>("caption.export", R"({"destination":"/x.srt","format":"itt"})");
  EXPECT_EQ(exportCaptions->languageTag(), "und");
  EXPECT_EQ(exportCaptions->format(), EditorCaptionFileFormat::itt);
  // Without arguments there is no frame duration and drop-frame reads as false; neither is derived
  // from the format.
  EXPECT_FALSE(exportCaptions->frameDuration());
  EXPECT_FALSE(exportCaptions->dropFrame());

  const auto transcribe = decoded<StartTranscription>("media.transcribe", R"({"mediaId":"m"})");
  // The language falls back to "auto", which is also the first choice in the published list.
  EXPECT_EQ(transcribe->language(), "auto");
  EXPECT_EQ(transcribe->threads(), 6);

  const auto analyze = decoded<AnalyzeAudio>("audio.analyze", R"({"clipId":"a"})");
  // With only a clip given, the analysis starts at 0 seconds, covers 60 and returns the first page
  // of 100.
  EXPECT_EQ(analyze->startSeconds(), 0.0);
  EXPECT_EQ(analyze->durationSeconds(), 60.0);
  EXPECT_EQ(analyze->offset(), 0);
  EXPECT_EQ(analyze->limit(), 100);
  // caption.list has its own default of 20, so the page sizes are not shared between tools.
  EXPECT_EQ(decoded<ListCaptions>("caption.list", "{}")->limit(), 20);

  const auto query = decoded<QueryTimeline>("timeline.query", "{}");
  // Absent lists stay unset instead of becoming empty, so a command can tell "no filter given"
  // from an empty one.
  EXPECT_FALSE(query->clipIds());
  EXPECT_FALSE(query->parameterIds());
  // Parameters are included unless the call says otherwise; an explicit null is not taken as
  // absence here but refused.
  EXPECT_TRUE(query->includeParameters());
  // For leading, an explicit null does count as absent and gives false, while the text "true" is
  // refused.
  EXPECT_FALSE(
      decoded<TrimClip>("timeline.trim", std::string(R"({"clipId":"c","leading":null,"duration":)") + kTime + "}")
          ->leading());
}

TEST(ToolDecoding, CommandsCarryTheDecodedFields) {
  const auto canvas =
      decoded<SetProjectCanvas>("project.setCanvas", R"({"width":1920,"height":1080,"expectedVersion":"v"})");
  // The width is sent as the integer 1920 and compares equal to 1920.0, but the real spelling
  // 1920.0 in the call is refused.
  EXPECT_EQ(canvas->width(), 1920.0);
  EXPECT_EQ(canvas->expectedVersion(), "v");

  // The schema lists expectedVersion, the command carries none.
  EXPECT_FALSE(decoded<VerifyEditorOutcomes>("editor.verify", R"({"expectations":[{}],"expectedVersion":"v"})")
                   ->expectedVersion());

  // "auto" is decoded to no colour space at all, so the command carries an unset value instead of
  // an enum member of its own.
  EXPECT_FALSE(
      decoded<SetMediaColor>("media.setColorInterpretation", R"({"mediaId":"m","trackIndex":2,"colorSpace":"auto"})")
          ->colorSpace());
  // The exact spelling "sRGB" gives the enum value; "srgb" is refused in the table.
  const auto srgb =
      decoded<SetMediaColor>("media.setColorInterpretation", R"({"mediaId":"m","trackIndex":2,"colorSpace":"sRGB"})");
  EXPECT_EQ(srgb->colorSpace(), MediaColorSpace::sRGB);
  EXPECT_EQ(srgb->trackIndex(), 2);

  // Reordering needs maskIds and no maskId. The ids must arrive in the order given, here m2 before
  // m1, since that order is the request itself.
  const auto reorder = decoded<EditMask>(
      "mask.edit", std::string(R"({"clipId":"a","action":"reorder","maskIds":["m2","m1"],"at":)") + kTime + "}");
  EXPECT_FALSE(reorder->fields().maskId);
  EXPECT_EQ(reorder->fields().maskIds, (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(reorder->action(), MaskAction::reorder);

  // A lone x1 is neither refused nor kept when the interpolation is linear: the four handles are
  // required and read for bezier only.
  const auto linear = decoded<EditKeyframe>(
      "keyframe.edit", std::string(R"({"clipId":"a","parameterId":"p","action":"set","interpolation":"linear",)") +
                           R"("x1":0.5,"value":2,"at":)" + kTime + "}");
  EXPECT_EQ(linear->interpolation(), KeyInterpolation::linear);
  EXPECT_FALSE(linear->bezier());
  EXPECT_EQ(linear->value(), 2.0);

  const auto many = decoded<EditKeyframes>(
      "keyframe.editMany",
      std::string(R"({"clipId":"a","expectedVersion":"v","edits":[{"parameterId":"p","action":"move","at":)") + kTime +
          R"(,"to":{"numerator":"3","denominator":2}},{"parameterId":"q","action":"set","interpolation":"bezier",)" +
          R"("x1":0,"y1":1,"x2":1,"y2":0,"at":)" + kTime + "}]}");
  // Asserted before the edits are indexed, so a wrong count stops the test instead of reading past
  // the end.
  ASSERT_EQ(many->edits().size(), 2u);
  // The item did not name a clip; it takes "a" from the enclosing call.
  EXPECT_EQ(many->edits()[0].clipId(), "a");
  EXPECT_EQ(many->edits()[0].to(), CommandTime(3, 2));
  // The version belongs to the whole batch: the single edits carry none and the outer command
  // holds "v".
  EXPECT_FALSE(many->edits()[0].expectedVersion());
  // The values pair x1 = 0 with x2 = 1 and y1 = 1 with y2 = 0, so swapping the two handles would
  // be noticed.
  EXPECT_EQ(many->edits()[1].bezier(), (KeyBezier{.x1 = 0, .y1 = 1, .x2 = 1, .y2 = 0}));
  EXPECT_EQ(many->expectedVersion(), "v");

  const auto seek = decoded<SourcePreviewCommand>(
      "sourcePreview.seek",
      R"({"projectId":"p","timelineId":"t","mediaId":"m","at":{"numerator":"5","denominator":2}})");
  // One command class serves several source preview tools, so the operation is what tells a seek
  // from the others.
  EXPECT_EQ(seek->operation(), EditorOperation::seekSource);
  EXPECT_EQ(seek->at(), CommandTime(5, 2));
  const auto close = decoded<SourcePreviewCommand>("sourcePreview.close", R"({"projectId":"p","timelineId":"t"})");
  // Closing takes neither a medium nor a time, and both stay unset in the shared class.
  EXPECT_FALSE(close->mediaId());
  EXPECT_FALSE(close->at());

  const auto cues =
      decoded<AddCaptions>("caption.add", std::string(R"({"roleId":"r","cues":[{"text":"hi","start":)") + kTime +
                                              R"(,"duration":{"numerator":"2","denominator":3}}]})");
  ASSERT_EQ(cues->cues().size(), 1u);
  // The duration stays the exact fraction 2/3, with no rounding to a decimal.
  EXPECT_EQ(cues->cues()[0].duration, CommandTime(2, 3));
  // Comparing the shared pointers compares addresses, so both calls must return the same object: a
  // media.query without arguments is one shared command, not a new one per call.
  EXPECT_EQ(decodeEditorCommand("media.query", Json::object()), decodeEditorCommand("media.query", Json::object()));
}

}  // namespace
}  // namespace velmor::tools
