#pragma once
// The built-in benches' shared ground: the two kinds of bench failure, the failure file every
// bench writes, the real-number form of the result files, and the configuration of the full-app
// viewport bench, read once from the environment.
//
// Every variable of the full-app bench but the output directory, the start gate and the capture
// helper is "VELMOR_FULL_APP_VIEWPORT_" plus a suffix (`ROUNDS`, `PAIRED`, ...); the messages name
// the suffix. A flag is "0" or "1"; integers and reals are plain decimals.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <velmor_base/json.hpp>

namespace velmor::diagnostics::benches {

using BenchEnvironment = std::map<std::string, std::string>;

// The process environment as a map of names to values.
[[nodiscard]] BenchEnvironment processEnvironment();

// A variable that is not as the bench needs it: the bench ends before it waits for anything.
class BenchConfigurationError : public std::invalid_argument {
 public:
  explicit BenchConfigurationError(const std::string& message);
  [[nodiscard]] const std::string& stack() const noexcept { return stack_; }

 private:
  std::string stack_;
};

// The user interface or a measurement is not as the bench requires.
class BenchStateError : public std::runtime_error {
 public:
  explicit BenchStateError(const std::string& message);
  [[nodiscard]] const std::string& stack() const noexcept { return stack_; }

 private:
  std::string stack_;
};

// "<kind>: <message>" of a failure ("BenchStateError: Clip outside viewport").
[[nodiscard]] std::string describeBenchFailure(const std::exception_ptr& failure);
// The frames where a bench failure was raised, one a line; other failures carry none.
[[nodiscard]] std::string benchFailureStack(const std::exception_ptr& failure);
// Creates `directory` with its parents and replaces "error.txt": the description, a line feed,
// the stack. Throws when the file cannot be written.
void writeBenchFailure(const std::filesystem::path& directory, const std::exception_ptr& failure);

// A real in its shortest form that reads back as the same value; whole values end in ".0".
[[nodiscard]] std::string formatBenchReal(double value);

struct ViewportBenchConfig {
  std::string outputDirectory;
  std::optional<std::string> startGate;
  std::optional<double> expectedFrames;
  std::int64_t rounds = 5;
  std::int64_t timelineFps = 30;
  std::int64_t inputHz = 60;
  std::int64_t inputCount = 360;
  std::int64_t localSpanFrames = 20;
  std::int64_t edgeMarginFrames = 900;
  std::int64_t sampleIntervalMs = 16;
  std::optional<std::int64_t> localStartFrame;
  double localPixelsPerFrame = 4.0;
  bool paired = false;
  bool silent = false;
  bool nativeOnly = true;
  std::optional<std::string> captureHelper;

  // Throws BenchConfigurationError for a bad flag, a non-finite real, an invalid combination or
  // a missing helper, and std::invalid_argument for text that is not a number.
  [[nodiscard]] static ViewportBenchConfig fromEnvironment(const BenchEnvironment& environment);
  // The "configuration" of "meta.json": neither the output directory nor the gate.
  [[nodiscard]] nlohmann::ordered_json toJson() const;
};

}  // namespace velmor::diagnostics::benches
