#pragma once
// The result files of the full-app viewport bench in its output directory: "inputs.csv",
// "phases.csv" and "native-samples.jsonl", open (truncated, with the CSV headers) from creation
// until `close`; "progress.json" rewritten after each round; "meta.json" once, after a pass.
// Integers in decimal, reals in their shortest round-trip form. `close` runs once: later calls
// return its future.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <velmor_async/shared_future.hpp>
#include <velmor_base/json.hpp>

namespace velmor::diagnostics::benches {

struct BenchInputRow {
  std::int64_t round = 0;
  std::int64_t scenario = 0;
  std::int64_t index = 0;
  std::int64_t target = 0;
  double qpcMs = 0;
  double scheduledMs = 0;
  double requestMs = 0;
};

struct BenchPhaseRow {
  std::int64_t round = 0;
  std::int64_t scenario = 0;
  double startMs = 0;
  double endMs = 0;
  double releaseBeginMs = 0;
  std::int64_t finalFrame = 0;
  double finalClockFrame = 0;
  double freezeBeginMs = 0;
  double freezeEndMs = 0;
};

class BenchRecords {
 public:
  explicit BenchRecords(std::filesystem::path directory);
  BenchRecords(const BenchRecords&) = delete;
  BenchRecords& operator=(const BenchRecords&) = delete;

  void writeInput(const BenchInputRow& row);
  void writePhase(const BenchPhaseRow& row);
  void writeSample(const std::string& line);
  void addNativeDiagnostics(nlohmann::ordered_json entry) { nativeDiagnostics_.push_back(std::move(entry)); }
  void addCheck(nlohmann::ordered_json entry) { checks_.push_back(std::move(entry)); }

  void progress(std::int64_t completedRounds) const;
  // "meta.json": `keys` in their order, then "nativeDiagnostics" and "checks".
  void complete(nlohmann::ordered_json keys) const;
  async::SharedFuture<> close();

  [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  std::filesystem::path directory_;
  std::ofstream inputs_;
  std::ofstream phases_;
  std::ofstream samples_;
  std::optional<async::SharedFuture<>> closing_;
  nlohmann::ordered_json nativeDiagnostics_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json checks_ = nlohmann::ordered_json::array();
};

// Replaces `path` with `json` dumped on one line and a line feed; throws when it cannot.
void writeJsonFile(const std::filesystem::path& path, const nlohmann::ordered_json& json);

}  // namespace velmor::diagnostics::benches
