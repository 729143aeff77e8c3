// Loading reads every stored entity body to the same records, or fails with the same error, as
// decoding its text through the JSON reader: the written form, the same values spelt otherwise
// (white space, key order, escapes, integers for reals, other UTF-8) and broken texts alike.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../velmor_timeline/bench/large_timeline.hpp"
#include "support/project_test_support.hpp"
#include "support/sequence_object.hpp"
#include "support/store_fixture.hpp"
#include "support/timeline_fixture.hpp"
#include <velmor_project/persistence/timeline_codec.hpp>
#include <velmor_project/persistence/timeline_repository.hpp>

namespace velmor::project {
namespace {

using testing::finish;
using testing::TemporaryFolder;

// What the load reports for one body read through the JSON reader: its records' text, or the
// failure as the load translates it.
std::string generalReading(const std::string& kind, const std::string& id, const std::string& body) {
  // This is the yardstick for the test below: it decodes the body without the repository and words
  // failures as the load is expected to word them.
  try {
    const Json decoded = jsonMap(body);
    const auto found = decoded.find("id");
    // The id is checked before the rest is decoded, so a body with both a wrong id and a bad field
    // reports the mismatch.
    if (found == decoded.end() || !found->is_string() || found->get<std::string>() != id) {
      return "ProjectFileException(invalidFormat): Timeline entity identity mismatch";
    }
    TimelineBodyLists lists;
    // decodeBody puts the record into the list for its kind. One body gives one record, so the
    // list that is not empty tells which encoder to use.
    decodeBody(kind, decoded, lists);
    if (!lists.storylines.empty()) return writeJson(encodeStorylineDto(lists.storylines[0]));
    if (!lists.elements.empty()) return writeJson(encodeElementDto(lists.elements[0]));
    if (!lists.connections.empty()) return writeJson(encodeConnectionDto(lists.connections[0]));
    return writeJson(encodeTransitionDto(lists.transitions.at(0)));
  } catch (const DocumentException& failure) {
    // Only a format failure keeps its own message. The other two kinds are replaced by fixed
    // texts, so details of the decoding do not show in the expected error.
    switch (failure.kind()) {
      case DocumentErrorKind::format:
        return "ProjectFileException(invalidFormat): " + failure.message();
      case DocumentErrorKind::type:
        return "ProjectFileException(invalidFormat): Invalid stored value type";
      case DocumentErrorKind::invalidArgument:
        return "ProjectFileException(invalidFormat): Invalid stored model value";
    }
  }
  return "unreachable";
}

// Encodes the loaded record at a row's place. The ordinal counts within one kind, so element 0 and
// storyline 0 are different records; any kind not named here is taken as a transition.
std::string entityText(const timeline::TimelineDto& dto, const std::string& kind, std::size_t ordinal) {
  if (kind == "storylines") return writeJson(encodeStorylineDto(dto.storylines().at(ordinal)));
  if (kind == "elements") return writeJson(encodeElementDto(dto.elements().at(ordinal)));
  if (kind == "connections") return writeJson(encodeConnectionDto(dto.connections().at(ordinal)));
  return writeJson(encodeTransitionDto(dto.transitions().at(ordinal)));
}

// Turns round only the outermost members; nested objects are copied with their order unchanged.
Json reversed(const Json& object) {
  Json out(Json::value_t::object);
  const auto& members = object.get_ref<const Json::object_t&>();
  for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
  return out;
}

// Splices the name in as raw bytes, because the JSON writer would escape it or reject invalid
// UTF-8. The caller therefore supplies any escapes itself. A body without a name comes back
// unchanged.
std::string withName(const std::string& body, const std::string& name) {
  Json object = Json::parse(body);
  if (!object.contains("name")) return body;
  const std::string marker = "\"name\":" + object["name"].dump();
  // The search runs from the end and takes the last match. For a body ending in "name":"A"} and
  // the new name B, the text before the marker is kept, "name":"B" is put in, and the closing
  // brace follows.
  const auto at = body.rfind(marker);
  if (at == std::string::npos) return body;
  return body.substr(0, at) + "\"name\":\"" + name + "\"" + body.substr(at + marker.size());
}

// The same body spelt otherwise, or broken.
const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>>& variants() {
  // Built once, on the first call. A replacement that finds nothing to match returns the body as
  // it was, so such a pair just repeats the written case. An example of a respelling is "integer
  // reals", which turns :1.0, into :1, and leaves 0.5 alone.
  static const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> list{
      {"written", [](const std::string& b) { return b; }},
      {"spaced", [](const std::string& b) { return Json::parse(b).dump(2); }},
      {"reordered", [](const std::string& b) { return reversed(Json::parse(b)).dump(); }},
      {"escaped id",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"(^\{"id":"c)"), R"({"id":"\u0063)"); }},
      {"trailing blank", [](const std::string& b) { return b + " "; }},
      {"trailing text", [](const std::string& b) { return b + "x"; }},
      {"truncated", [](const std::string& b) { return b.substr(0, b.size() - 1); }},
      {"integer reals",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"(:(-?[0-9]+)\.0([,}]))"), ":$1$2"); }},
      {"huge real",
       [](const std::string& b) {
         // The pattern runs up to the next comma. 1e999 is beyond the largest double, about
         // 1.8e308, so both readings have to agree on how such a number is treated.
         return std::regex_replace(b, std::regex(R"("maximum":[^,]*)"), R"("maximum":1e999)");
       }},
      {"negative zero",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"("y1":[^,]*)"), R"("y1":-0.0)"); }},
      {"exponent real",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"("value":[^,]*)"), R"("value":25E-2)"); }},
      {"plus time",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"(\["0","1"\])"), R"(["+0","1"])"); }},
      {"zero denominator",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"(\["0","1"\])"), R"(["0","0"])"); }},
      {"numeric time",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"(\["0","1"\])"), "[0,1]"); }},
      {"boolean as number", [](const std::string& b) { return std::regex_replace(b, std::regex("true"), "1"); }},
      {"unknown enum",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"("content")"), R"("clip")"); }},
      {"untrimmed id",
       [](const std::string& b) { return std::regex_replace(b, std::regex(R"("anchorId":")"), R"("anchorId":" )"); }},
      {"other UTF-8",
       [](const std::string& b) { return withName(b, "Cam\xC3\xA9ra \xE2\x9C\x93 \xF0\x9D\x84\x9E \x7F"); }},
      {"escaped name", [](const std::string& b) { return withName(b, R"(say \"cut\"\n)"); }},
      {"control byte", [](const std::string& b) { return withName(b, "a\x01"); }},
      {"truncated UTF-8", [](const std::string& b) { return withName(b, "a\xC3"); }},
      {"overlong UTF-8", [](const std::string& b) { return withName(b, "\xC0\xAF\xE0\x80\xAF"); }},
      {"surrogate UTF-8", [](const std::string& b) { return withName(b, "\xED\xA0\x80"); }},
      {"beyond U+10FFFF", [](const std::string& b) { return withName(b, "\xF4\x90\x80\x80"); }},
      {"lone continuation", [](const std::string& b) { return withName(b, "\x80"); }},
  };
  return list;
}

// Saves one document, then puts each variant of each stored body into its row, loads the whole
// timeline and compares the outcome with generalReading. Only one row differs from the saved state
// at a time.
TEST(StoredBodyLoad, EveryBodyLoadsAsTheJsonReaderReadsIt) {
  async::ManualExecutor executor;
  TemporaryFolder folder;
  ProjectDatabase database(openProjectConnection(executor, folder / "project.sqlite"), true);
  TimelineRepository repository(database);
  (void)finish(executor, repository.save(testing::fixtureDocument()));
  struct Row {
    std::string kind, id, body;
    std::size_t ordinal;
  };
  // The rows are copied into strings of their own first, since the loop below needs the original
  // bodies while it overwrites the table.
  std::vector<Row> rows;
  for (const CompactRow row :
       finish(executor, repository.rows("SELECT kind, id, ordinal, body FROM timeline_nodes ORDER BY kind, ordinal"))) {
    rows.push_back(Row{std::get<std::string>(row["kind"]), std::get<std::string>(row["id"]),
                       std::get<std::string>(row["body"]),
                       static_cast<std::size_t>(std::get<std::int64_t>(row["ordinal"]))});
  }
  // Guards against a query that finds too little, with which the loops below would pass without
  // checking much.
  ASSERT_GE(rows.size(), 8U);
  // Writes through a separate connection, so the repository has no part in the change. The body is
  // bound as a parameter, so quotes and control bytes need no escaping in the SQL.
  const auto store = [&](const Row& row, const std::string& body) {
    const sqlite::Database db = sqlite::Database::open(folder / "project.sqlite");
    const SqlArgs args{SqlValue(body), SqlValue(row.kind), SqlValue(row.id)};
    db.execute("UPDATE timeline_nodes SET body = ? WHERE kind = ? AND id = ?", args);
  };
  for (const Row& row : rows) {
    for (const auto& [name, spell] : variants()) {
      const std::string body = spell(row.body);
      store(row, body);
      std::string loaded;
      try {
        const TimelineDocument document = finish(executor, repository.load("timeline-1"));
        // A load that succeeds is judged by the encoded record and not by the stored text, so
        // white space and key order in the body play no part in the comparison.
        loaded = entityText(document.sequences().at(0), row.kind, row.ordinal);
      } catch (const ProjectFileException& failure) {
        // Throwing the failure again inside failureText gives it the same
        // "ProjectFileException(kind): message" wording that generalReading writes by hand.
        loaded = testing::failureText([&] { throw failure; });
      }
      // Success and failure are compared as plain text, so a load that accepts what the JSON
      // reader rejects, or the reverse, shows up as a difference as well.
      EXPECT_EQ(loaded, generalReading(row.kind, row.id, body))
          << row.kind << " " << row.id << " (" << name << "): " << body;
    }
    // Puts the written body back. A broken one left here would make every later load fail,
    // whichever row was being tested.
    store(row, row.body);
  }
  finish(executor, database.close());
}

TEST(StoredBodyLoad, ALargeTimelineOpensEqualToTheSavedOne) {
  async::ManualExecutor executor;
  TemporaryFolder folder;
  ProjectDatabase database(openProjectConnection(executor, folder / "project.sqlite"), true);
  TimelineRepository repository(database);
  std::vector<PayloadDocument> payloads;
  // The payload ids run from media-0 to media-499 and are saved in the same document as the
  // sequence.
  for (int i = 0; i < 500; ++i) payloads.emplace_back("media-" + std::to_string(i), "video", Json::object());
  const timeline::TimelineDto saved = timeline::largeTimeline(3'000);
  (void)finish(executor, repository.save(TimelineDocument("large", "Large", {saved}, std::nullopt,
                                                          {.payloads = std::move(payloads)})));
  const LoadedTimeline loaded = finish(executor, repository.loadForEditing("large"));
  ASSERT_EQ(loaded.kernels.size(), 1U);
  // The load returns the timeline twice, as an editable kernel and as a document. Both are checked
  // against the saved one, because either could be wrong alone.
  EXPECT_TRUE(loaded.kernels[0]->matchesDto(saved));
  EXPECT_EQ(writeJson(testing::sequenceObject(loaded.document.sequences().at(0))),
            writeJson(testing::sequenceObject(saved)));
  finish(executor, database.close());
}

// The direct reader recurses per envelope level and stops at a fixed depth; past it the JSON path
// reads the body, to any depth.
TEST(StoredBodyLoad, AnEnvelopeDeeperThanTheDirectReaderOpensEqualToTheSavedOne) {
  using namespace timeline;
  // The innermost envelope holds the only curve, with a single keyframe at 1/3. It can be read
  // back correctly only if every level around it is kept.
  const ParameterCurveDto gain(
      TimelineParameterDefinition("velmor.audio.gainDb", 0.0, -96.0, 12.0, "dB", ParameterSemantic::audioGainDb),
      {ParameterKeyframeDto(RationalTime(1, 3), -6.5, ParameterInterpolation::linear)});
  AudioGainEnvelopeDto envelope({gain}, {}, {}, RationalTime(0, 1), RationalTime(1, 1));
  // The loop runs 4,999 times, each pass wrapping the envelope in a new one, which with the
  // innermost makes 5,000 levels.
  for (int level = 1; level < 5'000; ++level) {
    std::vector<AudioGainEnvelopeDto> inputs;
    // The envelope is moved in with push_back because a braced list would copy it, and with it all
    // the levels built so far, on each pass. The moved-from variable is given a new value on the
    // next line.
    inputs.push_back(std::move(envelope));
    envelope = AudioGainEnvelopeDto({}, std::move(inputs), {}, RationalTime(0, 1), RationalTime(1, 1));
  }
  const TimeRange range(RationalTime(0, 1), RationalTime(4, 1));
  std::vector<ElementDto> elements;
  // The element is built in place of the argument and moved in for the same reason: a braced list
  // would copy the whole nesting.
  elements.push_back(ElementDto(ElementId("clip"), ElementStructure::content, range, RationalTime(4, 1),
                                {.inheritedAudioGain = std::move(envelope), .mediaRange = range}));
  // The smallest sequence that can carry the envelope: one storyline with one clip. The document
  // below receives a copy, so this one remains for the comparison.
  const TimelineDto saved(SequenceId("deep"), TimelineFormat(RationalTime(1, 30)), StorylineId("primary"),
                          {StorylineDto(StorylineId("primary"), {ElementId("clip")}, TimeDomain::serial)},
                          std::move(elements), {}, {});

  async::ManualExecutor executor;
  TemporaryFolder folder;
  ProjectDatabase database(openProjectConnection(executor, folder / "project.sqlite"), true);
  TimelineRepository repository(database);
  (void)finish(executor, repository.save(TimelineDocument("deep", "Deep", {saved}, std::nullopt, {})));
  const LoadedTimeline loaded = finish(executor, repository.loadForEditing("deep"));
  ASSERT_EQ(loaded.kernels.size(), 1U);
  EXPECT_TRUE(loaded.kernels[0]->matchesDto(saved));
  // The closing is run to its end here, while the executor and the folder still exist.
  finish(executor, database.close());
}

}  // namespace
}  // namespace velmor::project
