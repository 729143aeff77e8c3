/*
 * Table-driven checks of the runtime's parameter validator. Builders make small valid JSON values,
 * with() and without() change one member of a copy, and each Case pairs such a value with a Target
 * and the expected outcome. check() runs validate_parameters on every Case and hands the answer to
 * check_accepted or check_refused. The first test draws its schemas from the contract document,
 * while the next two mostly write theirs by hand to pin the schema dialect, including in-place
 * normalisation. The last two call the array-item and minimum-length helpers directly.
 */
#include <velmor_ffi/parameter_validation.hpp>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_ffi/contract_document.hpp>

namespace velmor::ffi {
namespace {

using json = nlohmann::json;
using Pointer = json::json_pointer;

// Small valid values the cases below start from.
json time_value(const char* numerator = "0", unsigned denominator = 1) {
  // The numerator stays text so that cases can pass malformed forms such as "01" or "+1" through
  // unchanged. The denominator is an unsigned, which on Windows stops at 4294967295, so the case
  // for 4294967296 has to set it through with() instead.
  return {{"numerator", numerator}, {"denominator", denominator}};
}
// Spans 0/1 to 1/1. Both layer builders use the same value for source and timeline ranges.
json range_value() { return {{"start", time_value()}, {"duration", time_value("1")}}; }
// Leaves out isImage on purpose: the thumbnail case compares the whole result and expects false to
// be filled in. Adding the member here would stop that case from testing the default.
json media_value() { return {{"id", "m1"}, {"uri", "file:///clip.mov"}}; }
// Omits automation, isCanvas, groups and effects, which the "plan colour defaults" case expects to
// be filled in. trackSelection has to stay, since a layer without it is refused.
json visual_layer() {
  return {{"id", "v1"}, {"mediaId", "m1"}, {"sourceRange", range_value()},           {"timelineRange", range_value()},
          {"lane", 0},  {"opacity", 1.0},  {"trackSelection", {{"kind", "default"}}}};
}
// Has no lane, unlike the visual layer. Adding one is a refusal case reported at
// load.plan.audioLayers[0], so the two builders can't be merged. pitchPolicy is left out so that
// its default "preserve" can be observed.
json audio_layer() {
  return {{"id", "a1"},
          {"mediaId", "m1"},
          {"sourceRange", range_value()},
          {"timelineRange", range_value()},
          {"volume", 1.0},
          {"trackSelection", {{"kind", "default"}}}};
}
// Holds exactly one media item and one layer of each kind, so pointers such as
// /visualLayers/0/lane always resolve. The explicit json::array calls matter: a one-element brace
// list around a json value may be read as a copy of that value and not as an array. The colour
// members are absent so that their defaults can be tested.
json plan_value() {
  return {{"revision", "1"},
          {"duration", time_value("10")},
          {"renderSize", {{"width", 1920}, {"height", 1080}}},
          {"frameDuration", time_value("1", 30)},
          {"media", json::array({media_value()})},
          {"visualLayers", json::array({visual_layer()})},
          {"audioLayers", json::array({audio_layer()})}};
}
// Carries only the two revisions. The "patch lists" case relies on all six removed and upserted
// lists being absent, and expects each to come back as an empty array.
json patch_value() { return {{"baseRevision", "1"}, {"revision", "2"}}; }
// Needed by the stabilize case, whose tracking member is an object in its own right. The empty
// samples array is accepted there, so the case isolates the smoothingRadius default of 15.
json tracking_result() {
  return {{"backend", "vision"},
          {"lost", false},
          {"capabilities", {{"estimatesRotation", true}, {"supportsPerspectiveRegion", false}}},
          {"samples", json::array()},
          {"rangeStart", time_value()},
          {"rangeDuration", time_value("1")}};
}
// Leaves out minimumConfidence, quality and the region's rotationDegrees, whose defaults one case
// reads back as 0.1, "accurate" and 0. The confidence cases then add the member at 0, 1 and 1.5 to
// probe both ends of its range.
json tracking_request() {
  return {{"backend", "vision"},
          {"source", "file:///clip.mov"},
          {"initialRegion", {{"center", {{"x", 0.5}, {"y", 0.5}}}, {"size", {{"x", 0.1}, {"y", 0.1}}}}},
          {"outputSampleInterval", time_value("1", 30)},
          {"start", time_value()},
          {"duration", time_value("1")},
          {"trackSelection", {{"kind", "default"}}}};
}
// Starts without cornerRadii; the cases add it through with() as four numbers, as null, as three
// numbers and with one element too large.
json transform_value() { return {{"layerId", "v1"}, {"x", 0}, {"y", 0}, {"scale", 1}, {"rotation", 0}}; }
// Repeats one URI, so only the length of the list varies: 100000 entries are accepted and 100001
// refused. Duplicate entries are therefore no fault in an image sequence.
json strings(std::size_t count) { return json(std::vector<std::string>(count, "file:///f.png")); }
// Makes equal values, so a colour cube case turns on the count alone: with dimension 2, 32 values
// pass and 31 are refused.
json numbers(std::size_t count) { return json(std::vector<double>(count, 0.5)); }

// Takes base by value, so the caller's json is untouched and the changed copy is returned. The
// pointer is JSON Pointer text, where a number selects an array element, as in
// /media/0/imageSequence.
json with(json base, const char* pointer, json value) {
  // operator[] creates a member that isn't there yet, so the same helper serves to replace a value
  // and to add an unknown one such as /x.
  base[Pointer(pointer)] = std::move(value);
  return base;
}
// Removes one object member from a copy. The last part of the pointer has to be a member name:
// erase with a string key throws when the parent is an array. A misspelt name erases nothing, and
// the case would then run on the unchanged value.
json without(json base, const char* pointer) {
  const Pointer place(pointer);
  // Erasing needs the parent object, so the pointer is split: /visualLayers/0/trackSelection
  // becomes the parent /visualLayers/0 and the key trackSelection.
  base[place.parent_pointer()].erase(place.back());
  return base;
}

// What a case is checked against: a method's parameters, a named definition, or a schema.
struct Target {
  // Held by value, so a Target stays usable whatever becomes of the json it was built from.
  json schema;
  // Root of every path in an error. The validator appends to it, with a dot for members and a
  // zero-based index in brackets for elements: "seek" grows into "seek.time.denominator" and
  // "thumbnails" into "thumbnails.times[5]".
  std::string path;
};
// The entry is dereferenced without a check, so the name has to be a method the contract document
// holds. The method name also becomes the path root.
Target method(const char* name) { return {method_entry(name)->at("parameters"), name}; }
// Builds a schema that is nothing but a reference, leaving the validator to resolve the name. A
// misspelt name doesn't fail here: an unknown reference refuses every value, so an accepting case
// would fail and a refusing one would show the wrong path.
Target definition(const char* name) { return {{{"ref", name}}, name}; }

using Members = std::vector<std::pair<const char*, json>>;

// One case: a value checked against a target, and either the members of the normalised value
// that it must hold (accepted) or the code and path of the error (refused).
struct Case {
  // For accepted values. Passing {} as the last argument asserts acceptance alone and compares
  // nothing in the result. code keeps its null default, which is what check() branches on.
  Case(const char* case_name, Target case_target, json case_value, Members expected)
      : name(case_name), target(std::move(case_target)), value(std::move(case_value)), members(std::move(expected)) {}
  // For refused values. The fifth argument selects this overload, and members stays empty because
  // a refusal has no normalised value to compare.
  Case(const char* case_name, Target case_target, json case_value, const char* error_code, std::string error_path)
      : name(case_name),
        target(std::move(case_target)),
        value(std::move(case_value)),
        code(error_code),
        path(std::move(error_path)) {}

  const char* name;
  Target target;
  json value;
  // Keys are JSON Pointers into the normalised value. The empty pointer "" means the whole
  // document, so such a case also fails on a surplus member, while a longer pointer checks just
  // one place.
  Members members;
  // Null marks an accepting case. The refusing constructor must therefore get a real string, which
  // check_refused turns into a std::string.
  const char* code = nullptr;
  // Full path of the expected fault, including the target's root. It is matched against the end of
  // the message and, for "unsupported", against the capability as well.
  std::string path;
};

// Compares only the listed members. The json library treats integers and floating-point numbers of
// equal value as equal, so an expected 0 also matches 0.0; these comparisons pin values, not
// number kinds.
void check_accepted(const Case& c, const json& normalised) {
  for (const auto& [pointer, expected] : c.members) {
    // at() would throw on a missing member, so presence is asserted first. The ASSERT leaves only
    // this helper: the remaining members of this case are skipped and check() goes on with the
    // next case.
    ASSERT_TRUE(normalised.contains(Pointer(pointer))) << c.name << ": " << pointer << " missing";
    EXPECT_EQ(normalised.at(Pointer(pointer)), expected) << c.name << ": " << pointer;
  }
}

// Pins the whole error object, not only its code. The message and platformDetails both depend on
// the code, while domain and retryable are the same for the two kinds of refusal.
void check_refused(const Case& c, const json& error) {
  const bool unsupported = std::string(c.code) == "unsupported";
  EXPECT_EQ(error.at("code"), c.code) << c.name;
  // The path is appended to the prefix, so a denominator of 0 in seek must give exactly "Invalid
  // runtime parameter: seek.time.denominator".
  const std::string prefix =
      unsupported ? "Runtime parameter is not implemented on Windows: " : "Invalid runtime parameter: ";
  EXPECT_EQ(error.at("message"), prefix + c.path) << c.name;
  EXPECT_EQ(error.at("domain"), "platform") << c.name;
  EXPECT_EQ(error.at("retryable"), false) << c.name;
  // An invalid argument must still carry platformDetails, as an empty object and not as null. For
  // an unsupported parameter the capability repeats the path, for example
  // load.plan.layerColorAdjustments.
  const json details = unsupported ? json{{"capability", c.path}, {"reason", "notImplemented"}} : json::object();
  EXPECT_EQ(error.at("platformDetails"), details) << c.name;
}

// Runs a table in order. A wrong outcome trips an ASSERT that returns from this function, so the
// cases after it don't run; a wrong detail inside an expected outcome lets the table continue.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto result = validate_parameters(c.value, c.target.schema, c.target.path);
    if (c.code == nullptr) {
      // Must come before *result, which is only meaningful on success. The streamed error is
      // evaluated only when the assertion fails.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().dump();
      check_accepted(c, *result);
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << ": accepted as " << result->dump();
      check_refused(c, result.error());
    }
  }
}

// Accepting cases come first, then refusals. Add a boundary as a pair where possible, as with
// lane: -2147483648 passes and 2147483648 is refused. Together the pair shows where the limit
// lies, which neither does alone.
TEST(ParameterValidation, AnswersTheContractsEdgeCases) {
  // Defaults of one colour wheel. An empty "wheels" object must expand to four of these plus the
  // range members, which shows that defaults are filled inside members that were themselves filled
  // in.
  const json wheel = {{"exposure", 0}, {"saturation", 1}, {"hueDegrees", 0}, {"chroma", 0}};
  // Mixes an array, a nested object and a null so that any inspection or rewriting of an open
  // member would show up as a difference in the result.
  const json geometry = {{"anything", {1, {{"deep", true}}}}, {"z", nullptr}};
  // Parentheses matter: this constructor makes 129 copies, whereas braces would make a two-element
  // array. Every element is valid, so a refusal at thumbnails.times can come only from the length.
  json times(129, time_value());
  json bad_sixth(6, time_value());
  // Index 5 is the sixth element, so the expected path ends in times[5].
  bad_sixth[5] = "soon";
  // Valid in itself, so it reaches the platform check and yields "unsupported". The same shape
  // with an exposure of 99 must yield "invalidArgument" instead, which fixes the order: values are
  // checked before platform support.
  const json adjustment = {{"v1", {{"exposure", 1}}}};
  // Rules for the expected paths. A missing or unknown member is reported at the object that holds
  // it: {"numerator": 5} gives seek.time, because the absent denominator is found before the wrong
  // numerator. Members are otherwise visited in key order, so "a" is reported although "b" is
  // written first. When no alternative accepts, the path stops at the value itself: an index of
  // 65536 gives thumbnail.trackSelection, without .index.
  check({
      // Defaults fill every absent member, at every level.
      {"seek without policy", method("seek"), {{"time", time_value()}}, {{"/policy", "exact"}}},
      {"beginSkimming without mode", method("beginSkimming"), json::object(), {{"/mode", "silent"}}},
      {"stabilize without smoothingRadius",
       method("stabilize"),
       {{"tracking", tracking_result()}, {"mode", "automatic"}},
       {{"/smoothingRadius", 15}}},
      {"thumbnail with only media",
       method("thumbnail"),
       {{"media", media_value()}},
       {{"",
         {{"media", {{"id", "m1"}, {"uri", "file:///clip.mov"}, {"isImage", false}}},
          {"tolerance", time_value()},
          {"time", time_value()},
          {"maximumWidth", 640},
          {"maximumHeight", 360},
          {"format", "jpeg"},
          {"quality", 0.82},
          {"trackSelection", {{"kind", "default"}}}}}}},
      {"plan colour defaults",
       method("load"),
       {{"plan", plan_value()}},
       {{"/plan/toneMapping", {{"mode", "none"}}},
        {"/plan/inputColorOverrides", json::object()},
        {"/plan/outputColorSpace", "rec709"},
        {"/plan/visualLayers/0/automation", json::array()},
        {"/plan/visualLayers/0/isCanvas", false},
        {"/plan/visualLayers/0/groups", json::array()},
        {"/plan/visualLayers/0/effects", json::array()},
        {"/plan/audioLayers/0/pitchPolicy", "preserve"}}},
      {"patch lists",
       method("applyPatch"),
       {{"patch", patch_value()}},
       {{"/patch/removedMediaIds", json::array()},
        {"/patch/upsertedMedia", json::array()},
        {"/patch/removedVisualLayerIds", json::array()},
        {"/patch/upsertedVisualLayers", json::array()},
        {"/patch/removedAudioLayerIds", json::array()},
        {"/patch/upsertedAudioLayers", json::array()}}},
      {"wheels {}",
       definition("colorAdjustment"),
       {{"wheels", json::object()}},
       {{"/exposure", 0},
        {"/saturation", 1},
        {"/temperature", 6500},
        {"/tint", 0},
        {"/wheels",
         {{"shadows", wheel},
          {"midtones", wheel},
          {"highlights", wheel},
          {"global", wheel},
          {"referenceWhite", 1},
          {"shadowStart", 0},
          {"shadowEnd", 0.5},
          {"highlightStart", 0.5},
          {"highlightEnd", 1}}}}},
      {"preview {}",
       definition("preview"),
       json::object(),
       {{"",
         {{"quality", "balanced"},
          {"mediaMode", "automatic"},
          {"positionUpdateFrequency", 30},
          {"allowsProxyFallbackToOriginal", true}}}}},
      {"audio output {}",
       definition("audioOutput"),
       json::object(),
       {{"", {{"id", "mix"}, {"codec", "aac"}, {"sampleRate", 48000}, {"layout", "stereo"}}}}},
      {"audioSelection absent",
       definition("proxyProfile"),
       {{"codec", "h264"}, {"scale", 0.5}},
       {{"/audioSelection", "all"}}},
      {"tracking request defaults",
       definition("trackingRequest"),
       tracking_request(),
       {{"/minimumConfidence", 0.1}, {"/quality", "accurate"}, {"/initialRegion/rotationDegrees", 0}}},
      {"export at the top level",
       method("export"),
       {{"plan", plan_value()}, {"destination", "file:///out.mp4"}},
       {{"/container", "mp4"}, {"/mediaSelection", "original"}}},
      {"startExport inside request",
       method("startExport"),
       {{"request", {{"plan", plan_value()}, {"destination", "file:///out.mp4"}}}},
       {{"/request/container", "mp4"}}},
      {"effect defaults",
       definition("videoEffect"),
       {{"id", "e1"},
        {"implementationId", "blur"},
        {"parameters",
         {{{"id", "radius"},
           {"value", {{"type", "number"}, {"value", 2}}},
           {"keyframes", {{{"time", time_value()}, {"value", {{"type", "default"}}}}}}}}},
        {"inputs", {{{"slot", "matte"}, {"layerId", "v2"}}}}},
       {{"/enabled", true},
        {"/parameters/0/keyframes/0/interpolation", "linear"},
        {"/parameters/0/keyframes/0/curve", "smooth"},
        {"/inputs/0/stage", "raw"}}},
      // Values pass unchanged; open members are not looked into.
      {"geometry kept unchecked",
       method("load"),
       {{"plan", with(plan_value(), "/visualLayers/0/geometry", geometry)}},
       {{"/plan/visualLayers/0/geometry", geometry}}},
      {"blendMode string",
       method("load"),
       {{"plan", with(plan_value(), "/visualLayers/0/blendMode", "multiply")}},
       {{"/plan/visualLayers/0/blendMode", "multiply"}}},
      {"blendMode object",
       method("load"),
       {{"plan", with(plan_value(), "/visualLayers/0/blendMode", {{"k", 1}})}},
       {{"/plan/visualLayers/0/blendMode", {{"k", 1}}}}},
      {"patch layerColorAdjustments null",
       method("applyPatch"),
       {{"patch", with(patch_value(), "/layerColorAdjustments", nullptr)}},
       {{"/patch/layerColorAdjustments", nullptr}}},
      {"int64String stays a string",
       method("seek"),
       {{"time", time_value("-9223372036854775808", 4294967295U)}},
       {{"/time/numerator", "-9223372036854775808"}, {"/time/denominator", 4294967295U}}},
      {"numerator minus zero", method("seek"), {{"time", time_value("-0")}}, {}},
      {"largest uint64String",
       method("prepareInteractiveTransform"),
       {{"revision", "18446744073709551615"}, {"time", time_value()}},
       {{"/revision", "18446744073709551615"}}},
      {"minLength counts characters", method("probe"), {{"media", with(media_value(), "/id", "\xF0\x9F\x98\x80")}}, {}},
      {"trackSelection shapes",
       method("waveform"),
       {{"media", media_value()}, {"trackSelection", {{"kind", "index"}, {"index", 65535}}}},
       {{"/trackSelection", {{"kind", "index"}, {"index", 65535}}}}},
      {"trackSelection id",
       method("waveform"),
       {{"media", media_value()}, {"trackSelection", {{"kind", "id"}, {"id", -2147483648LL}}}},
       {}},
      {"100000 sequence URIs",
       method("load"),
       {{"plan", with(plan_value(), "/media/0/imageSequence",
                      {{"uris", strings(100000)}, {"frameDuration", time_value("1", 24)}})}},
       {}},
      {"bezier null",
       definition("key"),
       {{"time", time_value()}, {"value", 1}, {"interpolation", "linear"}, {"bezier", nullptr}},
       {}},
      {"play without members", method("play"), json::object(), {}},
      {"configureVideoScopes null",
       method("configureVideoScopes"),
       {{"configuration", nullptr}},
       {{"/configuration", nullptr}}},
      {"scopes integers unbounded",
       method("configureVideoScopes"),
       {{"configuration", {{"maximumSampleCount", 100000}}}},
       {{"/configuration/histogramBinCount", 256}}},
      {"positionUpdateFrequency bounds", definition("preview"), {{"positionUpdateFrequency", 1}}, {}},
      {"positionUpdateFrequency top", definition("preview"), {{"positionUpdateFrequency", 120}}, {}},
      {"discrete layout", definition("audioOutput"), {{"layout", {{"discrete", 6}}}}, {}},
      {"audioSelection track ids",
       definition("proxyProfile"),
       {{"codec", "hevc"}, {"scale", 1}, {"audioSelection", {{"trackIDs", {1, 2}}}}},
       {}},
      {"audioSelection none",
       definition("proxyProfile"),
       {{"codec", "hevc"}, {"scale", 1}, {"audioSelection", "none"}},
       {}},
      {"minimumConfidence 0", definition("trackingRequest"), with(tracking_request(), "/minimumConfidence", 0), {}},
      {"minimumConfidence 1", definition("trackingRequest"), with(tracking_request(), "/minimumConfidence", 1), {}},
      {"cornerRadii four", definition("transform"), with(transform_value(), "/cornerRadii", {0, 1, 2, 1000000}), {}},
      {"cornerRadii null", definition("transform"), with(transform_value(), "/cornerRadii", nullptr), {}},
      {"handleSystemEvent known event", method("handleSystemEvent"), {{"event", "systemDidWake"}}, {}},
      {"colour cube of 32 values", definition("colorCube"), {{"dimension", 2}, {"rgba", numbers(32)}}, {}},
      {"lane at int32 minimum",
       method("load"),
       {{"plan", with(plan_value(), "/visualLayers/0/lane", -2147483648LL)}},
       {}},
      {"color override", method("load"), {{"plan", with(plan_value(), "/inputColorOverrides", {{"m1", "sRGB"}})}}, {}},
      // Refusals name the path of the first fault.
      {"layer without trackSelection",
       method("load"),
       {{"plan", without(plan_value(), "/visualLayers/0/trackSelection")}},
       "invalidArgument",
       "load.plan.visualLayers[0]"},
      {"audio layer without trackSelection",
       method("load"),
       {{"plan", without(plan_value(), "/audioLayers/0/trackSelection")}},
       "invalidArgument",
       "load.plan.audioLayers[0]"},
      {"audio layer with a lane",
       method("load"),
       {{"plan", with(plan_value(), "/audioLayers/0/lane", 0)}},
       "invalidArgument",
       "load.plan.audioLayers[0]"},
      {"unknown member of a closed object",
       method("seek"),
       {{"time", with(time_value(), "/x", 1)}},
       "invalidArgument",
       "seek.time"},
      {"null where only a default is given",
       method("thumbnail"),
       {{"media", media_value()}, {"format", nullptr}},
       "invalidArgument",
       "thumbnail.format"},
      {"plan layerColorAdjustments",
       method("load"),
       {{"plan", with(plan_value(), "/layerColorAdjustments", adjustment)}},
       "unsupported",
       "load.plan.layerColorAdjustments"},
      {"patch layerColorAdjustments",
       method("applyPatch"),
       {{"patch", with(patch_value(), "/layerColorAdjustments", adjustment)}},
       "unsupported",
       "applyPatch.patch.layerColorAdjustments"},
      {"invalid adjustment fails before the platform",
       method("applyPatch"),
       {{"patch", with(patch_value(), "/layerColorAdjustments", {{"v1", {{"exposure", 99}}}})}},
       "invalidArgument",
       "applyPatch.patch.layerColorAdjustments.v1.exposure"},
      {"denominator 0", method("seek"), {{"time", time_value("0", 0)}}, "invalidArgument", "seek.time.denominator"},
      {"denominator 2^32",
       method("seek"),
       {{"time", with(time_value(), "/denominator", 4294967296ULL)}},
       "invalidArgument",
       "seek.time.denominator"},
      {"denominator 1.0",
       method("seek"),
       {{"time", with(time_value(), "/denominator", 1.0)}},
       "invalidArgument",
       "seek.time.denominator"},
      {"numerator leading zero",
       method("seek"),
       {{"time", time_value("01")}},
       "invalidArgument",
       "seek.time.numerator"},
      {"numerator plus sign", method("seek"), {{"time", time_value("+1")}}, "invalidArgument", "seek.time.numerator"},
      {"numerator above int64",
       method("seek"),
       {{"time", time_value("9223372036854775808")}},
       "invalidArgument",
       "seek.time.numerator"},
      {"numerator below int64",
       method("seek"),
       {{"time", time_value("-9223372036854775809")}},
       "invalidArgument",
       "seek.time.numerator"},
      {"numerator lone minus", method("seek"), {{"time", time_value("-")}}, "invalidArgument", "seek.time.numerator"},
      {"numerator empty", method("seek"), {{"time", time_value("")}}, "invalidArgument", "seek.time.numerator"},
      {"numerator with space", method("seek"), {{"time", time_value(" 1")}}, "invalidArgument", "seek.time.numerator"},
      {"numerator as number",
       method("seek"),
       {{"time", with(time_value(), "/numerator", 1)}},
       "invalidArgument",
       "seek.time.numerator"},
      {"uint64String above range",
       method("prepareInteractiveTransform"),
       {{"revision", "18446744073709551616"}, {"time", time_value()}},
       "invalidArgument",
       "prepareInteractiveTransform.revision"},
      {"uint64String negative",
       method("prepareInteractiveTransform"),
       {{"revision", "-1"}, {"time", time_value()}},
       "invalidArgument",
       "prepareInteractiveTransform.revision"},
      {"empty media id",
       method("probe"),
       {{"media", with(media_value(), "/id", "")}},
       "invalidArgument",
       "probe.media.id"},
      {"trackSelection index 65536",
       method("thumbnail"),
       {{"media", media_value()}, {"trackSelection", {{"kind", "index"}, {"index", 65536}}}},
       "invalidArgument",
       "thumbnail.trackSelection"},
      {"trackSelection with a foreign member",
       method("thumbnail"),
       {{"media", media_value()}, {"trackSelection", {{"kind", "default"}, {"id", 1}}}},
       "invalidArgument",
       "thumbnail.trackSelection"},
      {"two wrong members report a",
       method("load"),
       {{"plan", with(plan_value(), "/inputColorOverrides", {{"b", "bad"}, {"a", "bad"}})}},
       "invalidArgument",
       "load.plan.inputColorOverrides.a"},
      {"missing member before a wrong one",
       method("seek"),
       {{"time", {{"numerator", 5}}}},
       "invalidArgument",
       "seek.time"},
      {"129 times",
       method("thumbnails"),
       {{"media", media_value()}, {"times", times}},
       "invalidArgument",
       "thumbnails.times"},
      {"bad sixth time",
       method("thumbnails"),
       {{"media", media_value()}, {"times", bad_sixth}},
       "invalidArgument",
       "thumbnails.times[5]"},
      {"no times", method("thumbnails"), {{"media", media_value()}}, "invalidArgument", "thumbnails"},
      {"levelCount 17",
       method("waveform"),
       {{"media", media_value()}, {"levelCount", 17}},
       "invalidArgument",
       "waveform.levelCount"},
      {"100001 sequence URIs",
       method("load"),
       {{"plan", with(plan_value(), "/media/0/imageSequence",
                      {{"uris", strings(100001)}, {"frameDuration", time_value("1", 24)}})}},
       "invalidArgument",
       "load.plan.media[0].imageSequence.uris"},
      {"empty sequence",
       method("load"),
       {{"plan", with(plan_value(), "/media/0/imageSequence",
                      {{"uris", json::array()}, {"frameDuration", time_value("1", 24)}})}},
       "invalidArgument",
       "load.plan.media[0].imageSequence.uris"},
      {"bezier of three",
       definition("key"),
       {{"time", time_value()}, {"value", 1}, {"interpolation", "bezier"}, {"bezier", {0, 0, 1}}},
       "invalidArgument",
       "key.bezier"},
      {"cube dimension 65",
       definition("colorCube"),
       {{"dimension", 65}, {"rgba", numbers(32)}},
       "invalidArgument",
       "colorCube.dimension"},
      {"cube of 31 values",
       definition("colorCube"),
       {{"dimension", 2}, {"rgba", numbers(31)}},
       "invalidArgument",
       "colorCube.rgba"},
      {"blendMode number",
       method("load"),
       {{"plan", with(plan_value(), "/visualLayers/0/blendMode", 5)}},
       "invalidArgument",
       "load.plan.visualLayers[0].blendMode"},
      {"lane above int32",
       method("load"),
       {{"plan", with(plan_value(), "/visualLayers/0/lane", 2147483648LL)}},
       "invalidArgument",
       "load.plan.visualLayers[0].lane"},
      {"play with speed", method("play"), {{"speed", 2}}, "invalidArgument", "play"},
      {"configurePreview null",
       method("configurePreview"),
       {{"configuration", nullptr}},
       "invalidArgument",
       "configurePreview.configuration"},
      {"startExport with top-level members",
       method("startExport"),
       {{"plan", plan_value()}, {"destination", "file:///out.mp4"}},
       "invalidArgument",
       "startExport"},
      {"export without destination", method("export"), {{"plan", plan_value()}}, "invalidArgument", "export"},
      {"unknown system event",
       method("handleSystemEvent"),
       {{"event", "bogus"}},
       "invalidArgument",
       "handleSystemEvent.event"},
      {"positionUpdateFrequency 0.5",
       definition("preview"),
       {{"positionUpdateFrequency", 0.5}},
       "invalidArgument",
       "preview.positionUpdateFrequency"},
      {"positionUpdateFrequency 121",
       definition("preview"),
       {{"positionUpdateFrequency", 121}},
       "invalidArgument",
       "preview.positionUpdateFrequency"},
      {"scopes 1.5", definition("scopes"), {{"waveformWidth", 1.5}}, "invalidArgument", "scopes.waveformWidth"},
      {"discrete 0",
       definition("audioOutput"),
       {{"layout", {{"discrete", 0}}}},
       "invalidArgument",
       "audioOutput.layout"},
      {"layout quad", definition("audioOutput"), {{"layout", "quad"}}, "invalidArgument", "audioOutput.layout"},
      {"audioSelection some",
       definition("proxyProfile"),
       {{"codec", "h264"}, {"scale", 1}, {"audioSelection", "some"}},
       "invalidArgument",
       "proxyProfile.audioSelection"},
      {"tracking without trackSelection", definition("trackingRequest"), without(tracking_request(), "/trackSelection"),
       "invalidArgument", "trackingRequest"},
      {"minimumConfidence above 1", definition("trackingRequest"), with(tracking_request(), "/minimumConfidence", 1.5),
       "invalidArgument", "trackingRequest.minimumConfidence"},
      {"cornerRadii of three", definition("transform"), with(transform_value(), "/cornerRadii", {0, 0, 0}),
       "invalidArgument", "transform.cornerRadii"},
      {"cornerRadius element too large", definition("transform"),
       with(transform_value(), "/cornerRadii", {0, 0, 0, 1000001}), "invalidArgument", "transform.cornerRadii[3]"},
      {"color override unknown space",
       method("load"),
       {{"plan", with(plan_value(), "/inputColorOverrides", {{"m1", "srgb"}})}},
       "invalidArgument",
       "load.plan.inputColorOverrides.m1"},
      {"infinite rate",
       method("setRate"),
       {{"rate", std::numeric_limits<double>::infinity()}},
       "invalidArgument",
       "setRate.rate"},
      {"parameters not an object", method("play"), json::array(), "invalidArgument", "play"},
  });
}

// Uses small schemas with the root "m" to pin rules of the dialect itself, independent of which
// methods and definitions the contract happens to hold.
TEST(ParameterValidation, FollowsTheDialectOutsideTheDocument) {
  // The default "x" is no integer. Defaults go through the same check as given values, so
  // validating {} fails at m.a although the caller supplied nothing.
  const json integer_default = {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}, {"default", "x"}}}}}};
  // The value "x" fits the string alternative, yet the answer must be "unsupported" because
  // "windows" is in the list.
  const json refused_alternatives = {{"alternatives", json::array({{{"type", "string"}}})},
                                     {"unsupported", {"apple", "windows"}}};
  // The "allowed values compare kinds" case needs more than the json library's equality, under
  // which 1 and 1.0 are equal: with 1 allowed, 1.0 must be refused. An array without items accepts
  // [] but fails at its first element, hence m[0].
  check({
      {"alternatives listed for windows", {refused_alternatives, "m"}, "x", "unsupported", "m"},
      {"a null schema refuses everything", {nullptr, "m"}, json::object(), "invalidArgument", "m"},
      {"an unknown reference refuses everything", {{{"ref", "nope"}}, "m"}, 1, "invalidArgument", "m"},
      {"allowed values compare kinds", {{{"type", "number"}, {"values", {1}}}, "m"}, 1.0, "invalidArgument", "m"},
      {"a bad default is reported at its member", {integer_default, "m"}, json::object(), "invalidArgument", "m.a"},
      {"empty alternatives", {{{"alternatives", json::array()}}, "m"}, 1, "invalidArgument", "m"},
      {"array without items", {{{"type", "array"}}, "m"}, {1}, "invalidArgument", "m[0]"},
      {"array without items may be empty", {{{"type", "array"}}, "m"}, json::array(), {}},
      {"integer exponent as number", {{{"type", "number"}, {"maximum", 100}}, "m"}, 1e2, {}},
  });
}

// The first alternative is refused only once its default is written (its "values" holds another
// value); the second accepts with its own default. Nothing of the refused one may stay behind.
TEST(ParameterValidation, NormalisesInPlaceWithOnlyTheAcceptingAlternativesDefaults) {
  // Given {}, the default makes {"a": 1}, which isn't the allowed {"a": 2}, so the refusal comes
  // after the write. Given {"a": 2}, this alternative accepts.
  const json refused_with_default = {
      {"type", "object"}, {"properties", {{"a", {{"type", "integer"}, {"default", 1}}}}}, {"values", {{{"a", 2}}}}};
  // Given {}, the default makes {"b": 3}, the one allowed value. A leftover "a" from the
  // alternative before it would make this one refuse too.
  const json accepted_with_default = {
      {"type", "object"}, {"properties", {{"b", {{"type", "integer"}, {"default", 3}}}}}, {"values", {{{"b", 3}}}}};
  const json element = {{"alternatives", {refused_with_default, accepted_with_default}}};
  // Places the same alternatives under an array and under a plain member, so the undoing is tested
  // in both. "open" lets the undeclared member "kept" pass through.
  const json schema = {{"type", "object"},
                       {"open", true},
                       {"properties", {{"list", {{"type", "array"}, {"items", element}}}, {"one", element}}}};

  json value = {{"list", {json::object(), json::object()}}, {"one", json::object()}, {"kept", {1, 2}}};
  // Writes the defaults into value itself; the return carries only success or the error, so the
  // outcome is read from value afterwards.
  const auto checked = normalise_parameters(value, schema, "m");
  ASSERT_TRUE(checked.has_value()) << checked.error().dump();
  const json expected = {{"list", {{{"b", 3}}, {{"b", 3}}}}, {"one", {{"b", 3}}}, {"kept", {1, 2}}};
  EXPECT_EQ(value, expected);
  // The copying form must give the same answer from the same input, returned as a new value.
  EXPECT_EQ(validate_parameters({{"list", {json::object(), json::object()}}, {"one", json::object()}, {"kept", {1, 2}}},
                                schema, "m"),
            expected);

  // Element 0 would normalise. Element 1 holds both "a" and "b", so each alternative meets a
  // member it doesn't declare and neither accepts. The error names m.list[1] as a whole.
  json refused = {{"list", {json::object(), {{"a", 2}, {"b", 3}}}}};
  const auto error = normalise_parameters(refused, schema, "m");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().at("message"), "Invalid runtime parameter: m.list[1]");

  // "a" is present, so its default of 1 isn't applied and the first alternative accepts. The
  // second is then not used, and no "b" may appear.
  const json original = {{"one", {{"a", 2}}}};
  // The extra parentheses are required: the preprocessor doesn't treat braces as grouping, so the
  // commas inside the json literal would otherwise split the macro's arguments.
  EXPECT_EQ(validate_parameters(original, schema, "m"), (json{{"one", {{"a", 2}}}})) << "the first accepts as given";
  EXPECT_EQ(original, (json{{"one", {{"a", 2}}}})) << "the copying form leaves its input alone";
}

// Checks a list against one item schema without an enclosing array schema. Paths are built from
// the given root and the index.
TEST(ParameterValidation, ChecksArrayItemsInIndexOrder) {
  const json items = {{"ref", "time"}};
  const auto ok = validate_array_items({time_value("1"), time_value("2")}, items, "times");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2U);
  // Elements 1 and 2 are both wrong, so the answer tells which is met first. It must be
  // times[1].numerator; the empty numerator and zero denominator of element 2 are not reported.
  const auto bad = validate_array_items({time_value("1"), time_value("x"), time_value("", 0)}, items, "times");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().at("message"), "Invalid runtime parameter: times[1].numerator");
}

// The escaped text is four bytes of UTF-8 but one Unicode scalar, and would take two units in
// UTF-16. It passes a minimum of 1 and fails a minimum of 2, which rules out counting either bytes
// or UTF-16 units.
TEST(ParameterValidation, CountsMinLengthInUnicodeScalars) {
  const json one = {{"minLength", 1}};
  const json two = {{"minLength", 2}};
  EXPECT_TRUE(check_min_length(one, "\xF0\x9F\x98\x80"));
  EXPECT_FALSE(check_min_length(two, "\xF0\x9F\x98\x80"));
  EXPECT_FALSE(check_min_length(one, ""));
  // A schema without minLength sets no limit, so even empty text passes.
  EXPECT_TRUE(check_min_length(json::object(), ""));
  EXPECT_TRUE(check_min_length({{"minLength", -1}}, "")) << "a negative bound is no bound";
}

}  // namespace
}  // namespace velmor::ffi
