/*
 * Runs the diagnostic store against real files and checks how it batches, limits, rotates and
 * exports records. Records enter through record or saveRequest, and settle drives the manual
 * executor until the returned future completes. Counters show what the store did in memory, and
 * the files read back show what reached the disk. Log files are therefore read only after a flush,
 * except for records passed with true as second argument, which are on disk when record returns.
 */
#include <velmor/diagnostics/diagnostic_store.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/diagnostics_fixture.hpp"

namespace velmor::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readLines;
using testing::readText;
using testing::settle;
using testing::writeText;

// The pad is plain text inside the context, so each extra letter lengthens the encoded line by
// exactly one byte. The size tests rely on this.
DiagnosticValue storeRecord(const std::string& level, int index, const std::string& pad = "") {
  DiagnosticValue record = DiagnosticValue::object();
  record["version"] = 1;
  record["level"] = level;
  record["component"] = "test";
  record["operation"] = "op" + std::to_string(index);
  record["context"] = {{"pad", pad}};
  return record;
}

// Declaration order matters: the store's initialiser uses the executor and, through folder(), the
// temporary folder. Being last, the store is also destroyed first, while both still exist.
class DiagnosticStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return temporary.path() / "Velmor" / "Diagnostics"; }
  void flushAll() { settle(executor, store->flush()); }

  async::ManualExecutor executor;
  testing::TemporaryFolder temporary;
  std::unique_ptr<DiagnosticStore> store =
      std::make_unique<DiagnosticStore>(executor, folder(), testing::SteppingClock{});
};

TEST_F(DiagnosticStoreTest, BatchesRecordsForAQuarterSecondOrUntilThirtyTwoWait) {
  // 31 records stay one short of the count limit, so only the 250 ms timer can hand them over.
  for (int i = 0; i < 31; ++i) store->record(storeRecord("info", i));
  executor.advance(249ms);
  EXPECT_EQ(store->counters().eventWriteBatches, 0);
  executor.advance(1ms);
  EXPECT_EQ(store->counters().eventWriteBatches, 1);
  flushAll();
  EXPECT_EQ(store->counters().eventFlushes, 1);
  EXPECT_EQ(readLines(folder() / "events-0.jsonl").size(), 31u);
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);

  for (int i = 0; i < 31; ++i) store->record(storeRecord("info", i));
  EXPECT_EQ(store->counters().eventWriteBatches, 1);
  store->record(storeRecord("info", 31));
  EXPECT_EQ(store->counters().eventWriteBatches, 2) << "the 32nd record hands the batch over at once";
  EXPECT_EQ(executor.pendingTimers(), 0u);
  flushAll();
  EXPECT_EQ(readLines(folder() / "events-0.jsonl").size(), 63u);
  EXPECT_EQ(store->pendingCount(), 0u);
  EXPECT_EQ(store->pendingBytes(), 0u);
}

TEST_F(DiagnosticStoreTest, KeepsTheLastThirtyTwoPendingRecordsForErrors) {
  // Nothing is written while the executor does not run, so every accepted record stays pending.
  for (int i = 0; i < 224; ++i) store->record(storeRecord("info", i));
  // Of 256 pending places, 32 are kept for errors: 256 - 32 = 224. The queue is now full for lower
  // levels, so the warning that follows is refused.
  ASSERT_EQ(store->pendingCount(), 224u);
  store->record(storeRecord("warning", 0));
  EXPECT_EQ(store->counters().dropped, 1);
  EXPECT_EQ(store->counters().droppedErrors, 0);
  for (int i = 0; i < 32; ++i) store->record(storeRecord("error", i));
  EXPECT_EQ(store->pendingCount(), 256u);
  store->record(storeRecord("error", 32));
  // Dropped errors count in both totals: the warning and the 33rd error make two drops, one of
  // them an error.
  EXPECT_EQ(store->counters().dropped, 2);
  EXPECT_EQ(store->counters().droppedErrors, 1);
  flushAll();
  EXPECT_EQ(readLines(folder() / "events-0.jsonl").size(), 256u);
}

TEST_F(DiagnosticStoreTest, DropsRecordsTooLargeOrNotEncodable) {
  DiagnosticValue huge = storeRecord("error", 0);
  huge["context"]["parts"] = DiagnosticValue::array();
  // 80 parts of 7,500 characters make 600,000, more than the 524,288 bytes a whole log may hold.
  for (int i = 0; i < 80; ++i) huge["context"]["parts"].push_back(std::string(7'500, 'a'));
  store->record(huge);
  store->record(huge, true);
  DiagnosticValue notANumber = storeRecord("info", 1);
  // JSON has no way to write NaN, so this is the third drop; as an info record it leaves
  // droppedErrors at 2.
  notANumber["context"]["x"] = std::numeric_limits<double>::quiet_NaN();
  store->record(notANumber);
  EXPECT_EQ(store->counters().dropped, 3);
  EXPECT_EQ(store->counters().droppedErrors, 2);

  // Depth alone is no reason to refuse a record: 10,000 nested arrays take only 20,000 bytes, and
  // this becomes the single line in the log.
  std::string deep(10'000, '[');
  deep.append(10'000, ']');
  DiagnosticValue nested = storeRecord("info", 2);
  nested["context"]["deep"] = DiagnosticValue::parse(deep);
  store->record(nested);
  flushAll();
  const auto lines = readLines(folder() / "events-0.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["operation"], "op2");
  EXPECT_FALSE(fs::exists(folder() / "fatal.jsonl"));
}

TEST_F(DiagnosticStoreTest, RotatesBeforeTheLogWouldPassHalfAMebibyte) {
  fs::create_directories(folder());
  for (int i = 1; i <= 4; ++i)
    writeText(folder() / ("events-" + std::to_string(i) + ".jsonl"), "g" + std::to_string(i) + "\n");
  // The file holds 524,000 bytes, 288 short of the limit of 524,288. A line of 400 bytes would
  // bring it to 524,400, so the rotation has to come before the write.
  writeText(folder() / "events-0.jsonl", std::string(523'999, 'x') + "\n");
  const std::string base = storeRecord("info", 0).dump() + "\n";
  store->record(storeRecord("info", 0, std::string(400 - base.size(), 'p')));
  flushAll();
  EXPECT_EQ(fs::file_size(folder() / "events-0.jsonl"), 400u);
  EXPECT_EQ(fs::file_size(folder() / "events-1.jsonl"), 524'000u);
  EXPECT_EQ(readText(folder() / "events-2.jsonl"), "g1\n");
  EXPECT_EQ(readText(folder() / "events-4.jsonl"), "g3\n") << "the oldest generation goes first";
}

TEST_F(DiagnosticStoreTest, ClosesAnUnfinishedLineBeforeAppending) {
  fs::create_directories(folder());
  writeText(folder() / "events-0.jsonl", "{\"cut");
  store->record(storeRecord("info", 7));
  flushAll();
  const std::string text = readText(folder() / "events-0.jsonl");
  EXPECT_TRUE(text.starts_with("{\"cut\n{")) << text;
  // The 5 bytes subtracted are the old fragment. The newline that closes it was added by the store
  // and counts as written.
  EXPECT_EQ(store->counters().eventBytesWritten, static_cast<std::int64_t>(text.size() - 5));
}

TEST_F(DiagnosticStoreTest, WritesToTheFileAtTheLogsPathWhateverHappenedToItBetweenBatches) {
  store->record(storeRecord("info", 1));
  flushAll();
  fs::remove(folder() / "events-0.jsonl");
  store->record(storeRecord("info", 2));
  flushAll();
  EXPECT_EQ(readLines(folder() / "events-0.jsonl").size(), 1u) << "a removed log is made again";
  // This replacement has no final newline, so the store must look at the file again and close the
  // line. Relying on what it knew of the old file would put both records on one line.
  writeText(folder() / "events-0.jsonl", "{\"replaced\":1}");
  store->record(storeRecord("info", 3));
  flushAll();
  const auto lines = readLines(folder() / "events-0.jsonl");
  ASSERT_EQ(lines.size(), 2u) << "a replaced log is examined afresh";
  EXPECT_EQ(lines[1]["operation"], "op3");
}

TEST_F(DiagnosticStoreTest, AppendsAtMostSixtyFourKibibytesAtATime) {
  // Indices from 10 to 31 all have two digits, so base has the same length for each record and
  // each line is 3,000 bytes.
  const std::string base = storeRecord("info", 10).dump() + "\n";
  for (int i = 10; i < 31; ++i) store->record(storeRecord("info", i, std::string(3'000 - base.size(), 'p')));
  EXPECT_EQ(store->counters().eventWriteBatches, 0);
  // 21 lines are 63,000 bytes, still below 65,536; this one makes 66,000. With only 22 records
  // waiting, the count limit of 32 plays no part.
  store->record(storeRecord("info", 31, std::string(3'000 - base.size(), 'p')));
  EXPECT_EQ(store->counters().eventWriteBatches, 1) << "66,000 buffered bytes hand the batch over";
  flushAll();
  // The 66,000 bytes exceed one append of 65,536, so the single batch takes two.
  EXPECT_EQ(store->counters().eventFlushes, 2);
  EXPECT_EQ(store->counters().eventBytesWritten, 66'000);
}

TEST_F(DiagnosticStoreTest, KeepsTheNewestHundredUnwritableRecordsForTheExport) {
  writeText(temporary.path() / "Velmor", "a file where the folder should be");
  for (int i = 0; i < 120; ++i) {
    store->record(storeRecord("info", i));
    // Flushing every 30 records keeps clear of the batch limit of 32 and the pending limit, so all
    // 120 losses are write failures and none are drops.
    if (i % 30 == 29) flushAll();
  }
  EXPECT_EQ(store->counters().writeFailures, 120);
  ASSERT_EQ(store->fallbackEvents().size(), 100u);
  // Of 120 failed records the newest 100 stay, so op0 to op19 have been pushed out.
  EXPECT_EQ(store->fallbackEvents().front()["operation"], "op20");
  ASSERT_TRUE(store->counters().lastWriteFailure.has_value());
  EXPECT_EQ(store->counters().lastWriteFailure->find(temporary.path().string()), std::string::npos)
      << "the failure text names no local path: " << *store->counters().lastWriteFailure;

  const auto exported = store->exportPackage(temporary.path() / "out", {{"sessionId", "s"}});
  settle(executor, exported);
  const DiagnosticValue package = DiagnosticValue::parse(readText(testing::resultOf(exported)));
  EXPECT_EQ(package["fallbackEvents"].size(), 100u);
  EXPECT_EQ(package["storage"]["writeFailures"], 120);
}

TEST_F(DiagnosticStoreTest, KeepsTheNewestTwentyRequestReportsUnderUuidIds) {
  auto settleRequest = [&](const std::string& id) { settle(executor, store->saveRequest({{"requestId", id}}, id)); };
  // A badly shaped id still completes the future, but nothing is written, the folder is not made
  // and no drop is counted.
  settleRequest("not-a-uuid");
  EXPECT_FALSE(fs::exists(folder() / "requests"));
  EXPECT_EQ(store->counters().dropped, 0);
  for (int i = 0; i < 21; ++i) settleRequest(fmt::format("00000000-0000-4000-8000-{:012}", i));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder() / "requests")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 20u);
  // The ids end in 0 to 20. Saving the 21st removes the report ending in 0, so the one ending in 1
  // is now first.
  EXPECT_TRUE(names.front().ends_with("-00000000-0000-4000-8000-000000000001.json")) << names.front();
  EXPECT_EQ(store->pendingCount(), 0u);
}

TEST_F(DiagnosticStoreTest, ExportsOldestGenerationFirstAndTheFatalLogLast) {
  fs::create_directories(folder());
  writeText(folder() / "events-4.jsonl", storeRecord("info", 4).dump() + "\nnot json\n");
  writeText(folder() / "events-1.jsonl", storeRecord("info", 1).dump() + "\n");
  // No flush is called for this record before the export, yet the package must contain it. The
  // line that is not JSON in events-4 is left out, which gives four events in all.
  store->record(storeRecord("info", 0));
  store->record(storeRecord("error", 99, "password=hunter2"), true);
  EXPECT_EQ(readLines(folder() / "fatal.jsonl").size(), 1u) << "the fatal record is on disk at once";
  settle(executor, store->saveRequest({{"prompt", "secret words"}}, "00000000-0000-4000-8000-000000000000"));

  const auto exported = store->exportPackage(temporary.path() / "out" / "nested", {{"appVersion", "1"}});
  settle(executor, exported);
  const DiagnosticValue package = DiagnosticValue::parse(readText(testing::resultOf(exported)));
  std::vector<std::string> order;
  for (const auto& event : package["events"]) order.push_back(event["operation"]);
  EXPECT_EQ(order, (std::vector<std::string>{"op4", "op1", "op0", "op99"}));
  EXPECT_EQ(package["events"][3]["context"]["pad"], "password=[redacted]");
  EXPECT_EQ(package["requests"][0]["prompt"], "[redacted]");
  EXPECT_EQ(package["metadata"]["appVersion"], "1");
  // Key order is compared too, so the package depends on DiagnosticValue not sorting its keys.
  std::vector<std::string> keys;
  for (const auto& [key, value] : package.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "exportedAt", "metadata", "storage", "events", "requests",
                                            "fallbackEvents"}));
  for (const auto& entry : fs::directory_iterator(temporary.path() / "out" / "nested")) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(DiagnosticStoreTest, StartsTheFatalLogAfreshRatherThanPassHalfAMebibyte) {
  fs::create_directories(folder());
  // These 524,250 bytes leave 38 free below 524,288. The old text is not JSON, so readLines could
  // not parse the file if any of it stayed.
  writeText(folder() / "fatal.jsonl", std::string(524'249, 'f') + "\n");
  store->record(storeRecord("error", 5), true);  // 85 bytes: 524,250 + 85 would pass the limit
  const auto lines = readLines(folder() / "fatal.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["operation"], "op5");
}

TEST_F(DiagnosticStoreTest, AnExportFailsOnALogThatIsNotUtf8AndWritesNothing) {
  fs::create_directories(folder());
  writeText(folder() / "events-1.jsonl", "{\"a\":\"\xFF\"}\n");
  const auto exported = store->exportPackage(temporary.path() / "out", DiagnosticValue::object());
  // Settling succeeds for a failed future as well, since it only waits for completion; the failure
  // itself is checked next.
  settle(executor, exported);
  EXPECT_TRUE(exported.hasFailed());
  EXPECT_TRUE(!fs::exists(temporary.path() / "out") || fs::is_empty(temporary.path() / "out"));
}

TEST(DiagnosticTimestamps, WriteMicrosecondsOnlyWhenThereAreAny) {
  const auto base = std::chrono::sys_days{std::chrono::March / 5 / 2026} + 7h + 8min + 9s;
  // 12 ms has no microsecond remainder and gets three digits, while 12,345 µs needs all six.
  EXPECT_EQ(isoTimestamp(base + 12ms), "2026-03-05T07:08:09.012Z");
  EXPECT_EQ(isoTimestamp(base + 12'345us), "2026-03-05T07:08:09.012345Z");
  EXPECT_TRUE(isRequestIdShaped("0123abcd-ABCD-4000-8000-000000000000"));
  EXPECT_FALSE(isRequestIdShaped("0123abcd-ABCD-4000-8000-00000000000g"));
}

}  // namespace
}  // namespace velmor::diagnostics
