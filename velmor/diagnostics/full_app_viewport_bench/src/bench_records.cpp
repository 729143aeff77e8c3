/*
 * Writes the result files of a benchmark run: two CSV tables, a stream of JSON lines, and small
 * JSON documents for progress and metadata. The three streams are opened and truncated at
 * construction and stay open while rows are appended. Row writers do not check for errors, so a
 * failed write shows up only when close() is called.
 */
#include <velmor/diagnostics/benches/bench_records.hpp>

#include <stdexcept>

#include <fmt/format.h>

#include <velmor/diagnostics/benches/bench_config.hpp>

namespace velmor::diagnostics::benches {

namespace {

std::ofstream openTruncated(const std::filesystem::path& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("Cannot open " + path.string());
  return file;
}

// A stream that is not open is skipped. An error from any earlier write is still set on the
// stream, so it is reported here together with one from the final flush.
void closeChecked(std::ofstream& file, const char* name) {
  if (!file.is_open()) return;
  file.flush();
  file.close();
  if (!file) throw std::runtime_error(std::string("Cannot write ") + name);
}

}  // namespace

void writeJsonFile(const std::filesystem::path& path, const nlohmann::ordered_json& json) {
  std::ofstream file = openTruncated(path);
  file << json.dump() << '\n';
  file.close();
  if (!file) throw std::runtime_error("Cannot write " + path.string());
}

// The directory must already exist, because opening a file does not create it. The streams are
// built from directory_, so that member has to be declared before them.
BenchRecords::BenchRecords(std::filesystem::path directory)
    : directory_(std::move(directory)),
      inputs_(openTruncated(directory_ / "inputs.csv")),
      phases_(openTruncated(directory_ / "phases.csv")),
      samples_(openTruncated(directory_ / "native-samples.jsonl")) {
  inputs_ << "round,scenario,index,target,qpc_ms,scheduled_ms,request_ms\n";
  phases_ << "round,scenario,start_ms,end_ms,release_begin_ms,final_frame,final_clock_frame,freeze_begin_ms,"
             "freeze_end_ms\n";
}

// Fields are joined without quoting, so a scenario containing a comma would shift the columns
// after it.
void BenchRecords::writeInput(const BenchInputRow& row) {
  inputs_ << fmt::format("{},{},{},{},{},{},{}\n", row.round, row.scenario, row.index, row.target,
                         formatBenchReal(row.qpcMs), formatBenchReal(row.scheduledMs), formatBenchReal(row.requestMs));
}

void BenchRecords::writePhase(const BenchPhaseRow& row) {
  phases_ << fmt::format("{},{},{},{},{},{},{},{},{}\n", row.round, row.scenario, formatBenchReal(row.startMs),
                         formatBenchReal(row.endMs), formatBenchReal(row.releaseBeginMs), row.finalFrame,
                         formatBenchReal(row.finalClockFrame), formatBenchReal(row.freezeBeginMs),
                         formatBenchReal(row.freezeEndMs));
}

// The text must not contain a line break, or one sample would span several lines of the file.
void BenchRecords::writeSample(const std::string& line) { samples_ << line << '\n'; }

// The file is replaced on each call and so holds only the latest count.
void BenchRecords::progress(std::int64_t completedRounds) const {
  writeJsonFile(directory_ / "progress.json", {{"completedRounds", completedRounds}});
}

// Takes the keys by value and adds the collected diagnostics and checks, replacing entries that
// already have those names.
void BenchRecords::complete(nlohmann::ordered_json keys) const {
  keys["nativeDiagnostics"] = nativeDiagnostics_;
  keys["checks"] = checks_;
  writeJsonFile(directory_ / "meta.json", keys);
}

async::SharedFuture<> BenchRecords::close() {
  // The first call decides the outcome, success or failure, and later calls return that same
  // future without touching the files again.
  if (closing_) return *closing_;
  try {
    closeChecked(samples_, "native-samples.jsonl");
    closeChecked(inputs_, "inputs.csv");
    closeChecked(phases_, "phases.csv");
    closing_ = async::SharedFuture<>::ready();
  } catch (...) {
    closing_ = async::SharedFuture<>::failed(std::current_exception());
  }
  return *closing_;
}

}  // namespace velmor::diagnostics::benches
