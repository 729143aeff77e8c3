/*
 * Exercises a session journal from encoding to recovery. revisionOf makes predictable snapshots,
 * journalOf encodes a run of them as one snapshot record followed by deltas, and the file tests
 * cut, damage or join those bytes before writing them to a temporary folder. A scan then replays
 * the file, and the tests compare its last snapshot, its offsets or the exact failure text. A torn
 * last frame is dropped quietly, while damage before a complete frame or a broken revision chain
 * makes the scan throw. Checkpoints only shorten a scan, so a stale one must not change its
 * result.
 */
#include <velmor_agent/storage/journal.hpp>

#include <cstdio>

#include <gtest/gtest.h>

#include "support/agent_test_support.hpp"
#include <velmor_agent/errors.hpp>

namespace velmor::agent::journal_test {
namespace {

using testing::readFileBytes;
using testing::TemporaryFolder;
using testing::writeFileBytes;

// Turns the outcome of a call into text, so one table can hold both failing and passing rows.
// Anything not derived from std::exception escapes to the test framework.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Holds exactly two digits, a space and the terminator. The loop reads unsigned char because a
  // negative char would widen to a negative int and print as ffffffbf rather than bf.
  char buffer[4];
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x ", c);
    out += buffer;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Fixed so that golden texts and frame sizes are reproducible. It has 24 characters, the length
// newJournalGeneration also gives.
const std::string kGeneration = "AAAAAAAAAAAAAAAAAAAAAAAA";

// Revision r of session "s1": r + 1 user messages.
SessionSnapshot revisionOf(std::int64_t r) {
  // Each history is a prefix of the next one, so the delta to revision r keeps r messages and
  // appends one: revision 2 keeps 2 and adds "message 2".
  std::vector<AgentMessage> history;
  for (std::int64_t i = 0; i <= r; ++i) history.emplace_back(MessageRole::user, "message " + std::to_string(i));
  return SessionSnapshot(SnapshotFields{.id = "s1", .revision = r, .sequence = r, .history = std::move(history)});
}

// Cutting bytes at starts[r] leaves a journal that ends with revision r - 1.
struct Written {
  std::string bytes;
  std::vector<std::uint64_t> starts;  // of each frame
};

Written journalOf(std::int64_t revisions, const std::string& generation = kGeneration) {
  Written out;
  std::optional<SessionSnapshot> previous;
  for (std::int64_t r = 0; r < revisions; ++r) {
    const SessionSnapshot next = revisionOf(r);
    out.starts.push_back(out.bytes.size());
    // Without a previous snapshot journalRecord gives a full snapshot record, afterwards a delta
    // against the revision just written. That is why previous moves on only after the frame is
    // built.
    out.bytes += journalFrame(journalRecord(previous ? &*previous : nullptr, next, generation));
    previous = next;
  }
  return out;
}

// A header with a valid checksum that declares one byte more than the limit.
std::string oversizedHeader() {
  // 0x04000001 is 67108865, or 64 MiB plus one, in big-endian order. The braces keep the zero
  // bytes, at which a plain string literal would end.
  std::string head = {0x04, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  // The header checksum covers the first eight bytes and is stored big-endian in bytes 8 to 11. It
  // has to match here, or the scan would fail on it before it looks at the size.
  const std::uint32_t crc = journalCrc(std::string_view(head.data(), 8));
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return head;
}

class JournalFiles : public ::testing::Test {
 protected:
  // czE is the base64url form of the session id "s1".
  std::filesystem::path journal() const { return folder_.path() / "czE.journal"; }
  JournalScan scan(JournalScanOptions options = {}) const { return scanJournal(journal(), "s1", options); }
  TemporaryFolder folder_;
};

TEST(JournalFrameFormat, ChecksumsAndHeader) {
  EXPECT_EQ(journalCrc("123456789"), 0xCBF43926u);
  // Eight zero bytes do not have a checksum of zero, so a header made of twelve zeros cannot pass
  // for a valid empty record.
  EXPECT_EQ(journalCrc(std::string(8, '\0')), 0x6522DF69u);
  const std::string payload =
      R"({"journalVersion":2,"generation":"AAAAAAAAAAAAAAAAAAAAAAAA","kind":"delta","id":"s1","revision":1,"baseRevision":0,"set":{"revision":1,"sequence":1,"status":"running"},"lists":{},"remove":[]})";
  ASSERT_EQ(payload.size(), 191u);
  const std::string frame = journalFrame(Json::parse(payload));
  // The payload length 191 is 0xbf and fills the first four bytes. The payload starts at byte 12
  // as compact text in its original member order.
  EXPECT_EQ(hex(frame.substr(0, 12)), "00 00 00 bf 77 f5 c7 3a f0 e5 f1 89");
  EXPECT_EQ(frame.substr(12), payload);
}

TEST(JournalFrameFormat, RefusesOversizedRecords) {
  // The limit covers the whole serialized record. The text alone just reaches it, and the eleven
  // characters of {"text":""} around it go over.
  const Json record = {{"text", std::string(kJournalRecordLimit, 'x')}};
  EXPECT_EQ(failureOf([&] { (void)journalFrame(record); }), "Checkpoint exceeds journal record limit");
}

TEST(JournalRecords, DeltasFromSnapshotsMatchDeltasFromStoredForms) {
  const SessionSnapshot three = revisionOf(2);
  std::vector<AgentMessage> five = three.history();
  five.emplace_back(MessageRole::assistant, "m4");
  five.emplace_back(MessageRole::user, "m5");
  const SessionSnapshot grown =
      three.update(SnapshotChanges(Json{{"revision", 3}, {"status", "running"}}).history(five));
  // The same change is encoded twice, once from snapshot objects and once from their JSON forms.
  // Comparing the dumps makes member order count as well as values.
  const Json fromSnapshots = journalRecord(&three, grown, kGeneration);
  const Json previousState = three.toJson();
  const Json fromStates = journalRecord(&previousState, grown.toJson(), kGeneration);
  EXPECT_EQ(fromSnapshots.dump(), fromStates.dump());
  // Three messages are shared, so keep is 3 and only m4 and m5 are appended. The sequence is
  // unchanged and therefore absent from set.
  EXPECT_EQ(
      fromSnapshots["lists"].dump(),
      R"({"history":{"keep":3,"append":[{"role":"assistant","text":"m4","calls":[],"callId":null,"isError":false},{"role":"user","text":"m5","calls":[],"callId":null,"isError":false}]}})");
  EXPECT_EQ(fromSnapshots["set"].dump(), R"({"revision":3,"status":"running"})");

  // Only a common prefix is kept. With message 0 edited, keep is 0 although messages 1 and 2 are
  // the same.
  std::vector<AgentMessage> changedFirst = three.history();
  changedFirst[0] = AgentMessage(MessageRole::user, "edited");
  const SessionSnapshot edited = three.update(SnapshotChanges(Json{{"revision", 3}}).history(changedFirst));
  EXPECT_EQ(journalRecord(&three, edited, kGeneration)["lists"]["history"]["keep"], 0);
  // Equal messages that are not the same body still count as kept.
  const SessionSnapshot reread = SessionSnapshot::fromJson(three.toJson()).update(Json{{"revision", 3}});
  EXPECT_EQ(journalRecord(&three, reread, kGeneration)["lists"].dump(), "{}");
}

TEST(JournalRecords, RemovedMembersAndChangedTypes) {
  // gone has no counterpart in the new state and ends up in remove. shape changes from an array to
  // an object, which keep and append cannot express, so its whole new value goes into set.
  const Json before = {{"id", "s1"}, {"revision", 0}, {"gone", 1}, {"shape", Json::array({1})}};
  const Json after = {{"id", "s1"}, {"revision", 1}, {"shape", {{"a", 1}}}};
  const Json record = journalRecord(&before, after, kGeneration);
  EXPECT_EQ(
      record.dump(),
      R"({"journalVersion":2,"generation":"AAAAAAAAAAAAAAAAAAAAAAAA","kind":"delta","id":"s1","revision":1,"baseRevision":0,"set":{"revision":1,"shape":{"a":1}},"lists":{},"remove":["gone"]})");
  EXPECT_TRUE(sameJson(replayRecord(before, record), after));
}

TEST(JournalRecords, ReplayRefusesBrokenDeltas) {
  const Json state = {{"id", "s1"}, {"revision", 0}, {"list", Json::array({1, 2})}, {"x", 1}};
  // Starts from a valid delta from revision 0 to 1 and replaces whole members, without merging. A
  // case with its own set must therefore repeat revision 1, or it would fail for another reason
  // than the one it names.
  auto delta = [](Json changes) {
    Json record = {
        {"journalVersion", 2},    {"generation", kGeneration}, {"kind", "delta"},          {"id", "s1"},
        {"revision", 1},          {"baseRevision", 0},         {"set", {{"revision", 1}}}, {"lists", Json::object()},
        {"remove", Json::array()}};
    for (const auto& member : changes.items()) record[member.key()] = member.value();
    return record;
  };
  struct Case {
    const char* name;
    Json record;
    const char* failure;
  };
  // The list in the state has two elements, so keep 3 reaches past its end, and x is a number that
  // cannot take a list delta. An empty set leaves the state at revision 0 while the record
  // announces 1. The last row shows that the base record itself is accepted.
  const Case cases[] = {
      {"other version", delta({{"journalVersion", 3}}), "Unsupported journal format"},
      {"wrong base", delta({{"baseRevision", 4}}), "Invalid journal delta base"},
      {"other id", delta({{"id", "s2"}}), "Invalid journal delta base"},
      {"other kind", delta({{"kind", "patch"}}), "Invalid journal delta base"},
      {"set not an object", delta({{"set", Json::array()}}), "Invalid journal object"},
      {"remove not texts", delta({{"remove", {1}}}), "Invalid journal removed fields"},
      {"keep past the end", delta({{"lists", {{"list", {{"keep", 3}, {"append", Json::array()}}}}}}),
       "Invalid journal list delta"},
      {"list of a non-list", delta({{"lists", {{"x", {{"keep", 0}, {"append", Json::array()}}}}}}),
       "Invalid journal list delta"},
      {"list also set",
       delta(
           {{"set", {{"revision", 1}, {"list", 1}}}, {"lists", {{"list", {{"keep", 0}, {"append", Json::array()}}}}}}),
       "Invalid journal list delta"},
      {"removed and set", delta({{"set", {{"revision", 1}, {"x", 2}}}, {"remove", {"x"}}}),
       "Conflicting journal delta"},
      {"revision not raised", delta({{"set", Json::object()}}), "Invalid journal delta revision"},
      {"fine", delta({{"lists", {{"list", {{"keep", 1}, {"append", {9}}}}}}, {"remove", {"x"}}}), "<no failure>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { (void)replayRecord(state, c.record); }), c.failure) << c.name;
  }
  // A delta needs a state to build on, so a null state is refused like a wrong base.
  EXPECT_EQ(failureOf([&] { (void)replayRecord(Json(), delta({})); }), "Invalid journal delta base");
}

TEST_F(JournalFiles, MissingAndEmptyFilesScanEmpty) {
  EXPECT_TRUE(scan().snapshots.empty());
  writeFileBytes(journal(), "");
  const JournalScan empty = scan();
  EXPECT_TRUE(empty.snapshots.empty());
  EXPECT_EQ(empty.end, 0u);
  EXPECT_FALSE(empty.generation.has_value());
}

TEST_F(JournalFiles, LastFrameCutAnywhereScansToTheRevisionBefore) {
  const Written written = journalOf(3);
  const std::uint64_t last = written.starts.back();
  // The first cut falls exactly on the frame boundary, the last one leaves a single byte missing.
  // At each of them end must be the start of the torn frame, the point up to which the journal is
  // intact.
  for (std::uint64_t cut = last; cut < written.bytes.size(); ++cut) {
    writeFileBytes(journal(), written.bytes.substr(0, cut));
    const JournalScan scanned = scan({.useCheckpoint = false});
    // Two frames were replayed, but without retainAll the scan returns just the latest snapshot.
    ASSERT_EQ(scanned.snapshots.size(), 1u) << cut;
    EXPECT_EQ(scanned.snapshots.back().revision(), 1) << cut;
    EXPECT_EQ(scanned.end, last) << cut;
  }
  writeFileBytes(journal(), written.bytes);
  const JournalScan whole = scan();
  EXPECT_EQ(whole.snapshots.back(), revisionOf(2));
  EXPECT_EQ(whole.end, written.bytes.size());
  // offset is where the last replayed frame starts and end is where it stops.
  EXPECT_EQ(whole.offset, last);
  EXPECT_EQ(whole.generation, kGeneration);
  EXPECT_FALSE(whole.legacy);
}

TEST_F(JournalFiles, ZeroFilledTailsAreTornWrites) {
  const Written written = journalOf(3);
  const std::uint64_t last = written.starts.back();
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t revision;
    std::uint64_t end;
  };
  std::string zeroedPayload = written.bytes;
  // Keeps the 12-byte header and 8 payload bytes, so the header is still valid and the payload
  // checksum has to reveal the tear.
  std::fill(zeroedPayload.begin() + static_cast<std::ptrdiff_t>(last + 20), zeroedPayload.end(), '\0');
  std::string zeroedHeader = written.bytes;
  // Keeps 6 of the 12 header bytes: the length survives, but the stored header checksum is now
  // zero.
  std::fill(zeroedHeader.begin() + static_cast<std::ptrdiff_t>(last + 6), zeroedHeader.end(), '\0');
  const Case cases[] = {
      {"complete journal, 4 KiB of zeros", written.bytes + std::string(4096, '\0'), 2, written.bytes.size()},
      {"last frame all zeros", written.bytes.substr(0, last) + std::string(4096, '\0'), 1, last},
      {"last payload partly zero, to the end", zeroedPayload, 1, last},
      {"last payload partly zero, zeros after", zeroedPayload + std::string(4096, '\0'), 1, last},
      {"last header partly zero", zeroedHeader + std::string(100, '\0'), 1, last},
  };
  for (const Case& c : cases) {
    writeFileBytes(journal(), c.bytes);
    const JournalScan scanned = scan({.useCheckpoint = false});
    ASSERT_EQ(scanned.snapshots.size(), 1u) << c.name;
    EXPECT_EQ(scanned.snapshots.back().revision(), c.revision) << c.name;
    EXPECT_EQ(scanned.end, c.end) << c.name;
  }
}

TEST_F(JournalFiles, DamageBeforeACompleteFrameFails) {
  const Written written = journalOf(3);
  const std::uint64_t middle = written.starts[1];
  // Flips one bit in each header byte in turn. A wrong length has to be caught by the checksum
  // before it is used, or the complete frame behind it could be mistaken for part of a torn tail.
  for (std::uint64_t at = middle; at < middle + 12; ++at) {
    std::string damaged = written.bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
    writeFileBytes(journal(), damaged);
    EXPECT_EQ(failureOf([&] { (void)scan(); }), "Journal header checksum mismatch") << at;
  }
  std::string damaged = written.bytes;
  // Byte 30 of the frame is byte 18 of its payload, so the header still passes and the payload
  // checksum fails.
  damaged[middle + 30] = static_cast<char>(damaged[middle + 30] ^ 0x01);
  writeFileBytes(journal(), damaged);
  EXPECT_EQ(failureOf([&] { (void)scan(); }), "Journal checksum mismatch");
  // Damage in the last payload with something other than zeros after it is still damage.
  std::string trailing = written.bytes;
  trailing[written.starts.back() + 30] ^= 0x01;
  writeFileBytes(journal(), trailing + "garbage");
  EXPECT_EQ(failureOf([&] { (void)scan(); }), "Journal checksum mismatch");
}

TEST_F(JournalFiles, BrokenChainsFail) {
  const Written first = journalOf(2);
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure;
  };
  const SessionSnapshot one = revisionOf(1);
  // Both generations have 24 characters, so frames of the two journals have equal sizes and
  // first.bytes.size() is a frame boundary in the other one too. The repeated delta builds on
  // revision 0 but meets a state at revision 1.
  const Case cases[] = {
      {"first record is a delta", first.bytes.substr(first.starts[1]), "Invalid journal delta base"},
      {"first record of revision 1", journalFrame(journalRecord(nullptr, one, kGeneration)),
       "Invalid journal initial snapshot"},
      {"another generation", first.bytes + journalOf(3, "BBBBBBBBBBBBBBBBBBBBBBBB").bytes.substr(first.bytes.size()),
       "Mixed journal generations"},
      {"revision repeated", first.bytes + first.bytes.substr(first.starts[1]), "Invalid journal delta base"},
      {"legacy record after versioned", first.bytes + journalFrame(revisionOf(2).toJson()),
       "Mixed journal generations"},
      {"not an object", journalFrame(Json::array({1})), "Invalid journal object"},
      {"record over the limit", oversizedHeader() + std::string(64, 'x'), "Invalid journal record size"},
  };
  for (const Case& c : cases) {
    writeFileBytes(journal(), c.bytes);
    EXPECT_EQ(failureOf([&] { (void)scan(); }), c.failure) << c.name;
  }
  // The frame is well formed here; only the session id asked for differs from the one in the
  // record.
  writeFileBytes(journal(), journalFrame(journalRecord(nullptr, revisionOf(0), kGeneration)));
  EXPECT_EQ(failureOf([&] { (void)scanJournal(journal(), "s2"); }), "Invalid journal initial snapshot");
}

TEST_F(JournalFiles, CheckpointsShortenTheScanAndStaleOnesAreIgnored) {
  const Written written = journalOf(6);
  writeFileBytes(journal(), written.bytes);
  JournalScan atFour = scanJournal(journal(), "s1", {.useCheckpoint = false});
  // A checkpoint of revision 4, the scan of the journal cut after it.
  writeFileBytes(journal(), written.bytes.substr(0, written.starts[5]));
  // The cut at starts[5] leaves revisions 0 to 4. Once the full journal is back, a scan from this
  // checkpoint has just the delta to revision 5 left to replay.
  atFour = scan();
  writeJournalCheckpoint(journal(), "s1", atFour);
  writeFileBytes(journal(), written.bytes);
  EXPECT_FALSE(std::filesystem::exists(journal().string() + ".checkpoint.tmp"));

  const JournalScan fromCheckpoint = scan();
  EXPECT_EQ(fromCheckpoint.checkpointRevision, 4);
  EXPECT_EQ(fromCheckpoint.snapshots.back(), revisionOf(5));
  EXPECT_EQ(fromCheckpoint.end, written.bytes.size());

  const auto checkpoint = std::filesystem::path(journal().string() + ".checkpoint");
  const std::string good = readFileBytes(checkpoint);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // Each change breaks a tie between checkpoint and journal or spoils the stored state. Refusing a
  // checkpoint costs a full replay, not an error: checkpointRevision is 0 and revision 5 is still
  // reached.
  const Case cases[] = {
      {"another generation", [](Json& c) { c["generation"] = "BBBBBBBBBBBBBBBBBBBBBBBB"; }},
      {"past the end", [&](Json& c) { c["offset"] = written.bytes.size() + 100; }},
      {"wrong end", [](Json& c) { c["end"] = c["end"].get<std::uint64_t>() + 1; }},
      {"wrong crc", [](Json& c) { c["crc"] = c["crc"].get<std::uint64_t>() ^ 1; }},
      {"state of another revision", [](Json& c) { c["state"]["revision"] = 3; }},
      {"state unreadable", [](Json& c) { c["state"]["status"] = "sleeping"; }},
  };
  for (const Case& c : cases) {
    // A checkpoint is a single journal frame, so its JSON starts at byte 12. Framing the altered
    // payload again gives it matching checksums, which means the refusal has to come from its
    // contents.
    Json payload = Json::parse(good.substr(12));
    c.change(payload);
    writeFileBytes(checkpoint, journalFrame(payload));
    const JournalScan replayed = scan();
    EXPECT_EQ(replayed.checkpointRevision, 0) << c.name;
    EXPECT_EQ(replayed.snapshots.back(), revisionOf(5)) << c.name;
  }
  // Leaves the header and eight payload bytes, as if the checkpoint had been torn.
  writeFileBytes(checkpoint, good.substr(0, 20));
  EXPECT_EQ(scan().snapshots.back(), revisionOf(5));
}

TEST_F(JournalFiles, DeltasAfterACheckpointReadLikeAFullReplay) {
  std::string bytes;
  std::optional<SessionSnapshot> previous;
  JournalScan checkpointed;
  SessionSnapshot current = revisionOf(0);
  for (std::int64_t r = 0; r < 8; ++r) {
    if (r > 0) {
      std::vector<AgentMessage> history = current.history();
      // Revision 5 edits the first message, so no prefix is kept. Revision 6 drops the last
      // message before adding its own, so the history stays at 6 messages with 5 kept. Both lie
      // after the checkpoint and are replayed on the restored state.
      if (r == 5) history[0] = AgentMessage(MessageRole::assistant, "rewritten");
      if (r == 6) history.pop_back();
      history.emplace_back(MessageRole::user, "m" + std::to_string(r));
      SnapshotChanges changes(Json{{"revision", r}, {"queued", {"q" + std::to_string(r)}}});
      if (r == 7) changes.set("status", "paused").pending({CallRecord{ToolCall("c", "n", Json::object()), "op"}});
      current = current.update(changes.history(std::move(history)));
    }
    const std::string frame = journalFrame(journalRecord(previous ? &*previous : nullptr, current, kGeneration));
    if (r == 3) {
      // Built by hand as a scan ending at revision 3 would report it. It has to precede the append
      // to bytes, because offset is the size before this frame; afterwards both positions would be
      // one frame too far.
      checkpointed = JournalScan{{current},    bytes.size() + frame.size(),
                                 bytes.size(), journalCrc(std::string_view(frame).substr(12)),
                                 kGeneration,  3,
                                 false};
    }
    bytes += frame;
    previous = current;
  }
  writeFileBytes(journal(), bytes);
  writeJournalCheckpoint(journal(), "s1", checkpointed);
  const JournalScan fromCheckpoint = scan();
  EXPECT_EQ(fromCheckpoint.checkpointRevision, 3);
  EXPECT_EQ(fromCheckpoint.snapshots.back(), current);
  EXPECT_EQ(fromCheckpoint.snapshots.back().toJson().dump(),
            scan({.useCheckpoint = false}).snapshots.back().toJson().dump());
}

TEST_F(JournalFiles, RetainAllAndOnStateSeeEveryRevision) {
  writeFileBytes(journal(), journalOf(4).bytes);
  std::vector<std::int64_t> seen;
  const JournalScan all =
      scan({.onState = [&](const Json& s) { seen.push_back(s["revision"].get<std::int64_t>()); }, .retainAll = true});
  // onState receives the state after each record in file order, including the ones a plain scan
  // would not return.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3}));
  ASSERT_EQ(all.snapshots.size(), 4u);
  EXPECT_EQ(all.snapshots[2], revisionOf(2));
}

TEST_F(JournalFiles, LegacyJournalsMigrateToOneSnapshotAndDeltas) {
  std::string legacy;
  // A legacy record is the bare JSON of a snapshot, without version, kind or generation, so each
  // frame carries the full state.
  for (int r = 0; r < 3; ++r) legacy += journalFrame(revisionOf(r).toJson());
  writeFileBytes(journal(), legacy);
  const JournalScan before = scan();
  EXPECT_TRUE(before.legacy);
  EXPECT_FALSE(before.generation.has_value());

  const JournalScan after = migrateJournal(journal(), "s1");
  EXPECT_FALSE(after.legacy);
  ASSERT_TRUE(after.generation.has_value());
  EXPECT_EQ(after.generation->size(), 24u);
  EXPECT_EQ(after.snapshots.back(), revisionOf(2));
  EXPECT_FALSE(std::filesystem::exists(journal().string() + ".migrating"));

  std::vector<std::string> kinds;
  (void)scanJournal(journal(), "s1", {.retainAll = true});
  const std::string bytes = readFileBytes(journal());
  for (std::size_t at = 0; at < bytes.size();) {
    // Reads only the low two of the four length bytes, which is enough because these records are
    // far below 65536 bytes. The casts keep bytes from 0x80 up from turning negative.
    const auto length = static_cast<std::size_t>((static_cast<unsigned char>(bytes[at + 2]) << 8) |
                                                 static_cast<unsigned char>(bytes[at + 3]));
    const Json record = Json::parse(bytes.substr(at + 12, length));
    EXPECT_EQ(record["generation"], *after.generation);
    kinds.push_back(record["kind"]);
    at += 12 + length;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"snapshot", "delta", "delta"}));
  EXPECT_TRUE(std::filesystem::exists(journal().string() + ".checkpoint"));
  // Migration also leaves a checkpoint of the newest revision, so the next scan resumes from 2.
  EXPECT_EQ(scan().checkpointRevision, 2);
}

TEST_F(JournalFiles, FailedMigrationLeavesTheLegacyJournal) {
  std::string legacy;
  for (int r = 0; r < 3; ++r) legacy += journalFrame(revisionOf(r).toJson());
  writeFileBytes(journal(), legacy);
  // A directory at the path of the temporary file makes the migration fail when it needs that
  // file. The legacy journal must survive byte for byte and still be readable.
  std::filesystem::create_directory(journal().string() + ".migrating");
  EXPECT_THROW((void)migrateJournal(journal(), "s1"), std::system_error);
  EXPECT_EQ(readFileBytes(journal()), legacy);
  EXPECT_TRUE(scan().legacy);
}

TEST(JournalGenerations, AreRandomBase64Url) {
  const std::string a = newJournalGeneration();
  // 24 characters of six bits each carry 144 bits, so two equal results in a row would mean the
  // generator is not random.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, newJournalGeneration());
  // The bytes 73 31 split into the values 28, 51 and 4, which are c, z and E. The bytes fb ff give
  // 62, 63 and 60 and so cover - and _, the two characters in which this alphabet differs from
  // plain base64.
  EXPECT_EQ(base64UrlWithoutPadding("s1"), "czE");
  EXPECT_EQ(base64UrlWithoutPadding("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace velmor::agent::journal_test
