/*
 * Turns environment variables into a checked viewport benchmark configuration, and renders
 * failures and numbers as text for the result files. processEnvironment() takes a snapshot of the
 * environment, and fromEnvironment() reads only from the snapshot it is given, so a caller can
 * also pass one built by hand. The typed readers give a fallback or an empty optional for an unset
 * variable and throw for a malformed one. Both error types record the call stack when they are
 * constructed, and writeBenchFailure() later puts that stack below the message in error.txt.
 */
#include <velmor/diagnostics/benches/bench_config.hpp>

#include <charconv>
#include <cmath>
#include <cxxabi.h>
#include <execinfo.h>
#include <fstream>
#include <memory>
#include <typeinfo>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;  // NOLINT: POSIX gives the environment only this way

namespace velmor::diagnostics::benches {

namespace {

constexpr const char* kPrefix = "VELMOR_FULL_APP_VIEWPORT_";

// The raw frames of the caller, symbolised as the C library can; empty where it cannot.
std::string captureStack() {
  void* frames[48];
  const int count = ::backtrace(frames, 48);
  // backtrace_symbols() returns one malloc'ed block that holds the pointers and the strings
  // together, so a single free of the array releases it all. The strings must be copied before
  // this goes out of scope.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  std::string text;
  if (!symbols) return text;
  // Frame 0 is captureStack() itself, so it is skipped, and i - 1 makes the printed numbering
  // start at #0.
  for (int i = 1; i < count; ++i) {
    text += "#";
    text += std::to_string(i - 1);
    text += " ";
    text += symbols.get()[i];
    text += "\n";
  }
  return text;
}

std::optional<std::string> variable(const BenchEnvironment& environment, const std::string& name) {
  const auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> suffixed(const BenchEnvironment& environment, const std::string& suffix) {
  return variable(environment, kPrefix + suffix);
}

// Accepts exactly "0" and "1". A variable that is set but empty throws and does not take the
// fallback.
bool flag(const BenchEnvironment& environment, const std::string& suffix, bool fallback) {
  const auto text = suffixed(environment, suffix);
  if (!text) return fallback;
  if (*text == "0") return false;
  if (*text == "1") return true;
  throw BenchConfigurationError(suffix + " must be 0 or 1");
}

// An unset variable gives nullopt, but a set one must be an integer from start to end: "12ms", an
// empty string and a value beyond 64 bits all throw.
std::optional<std::int64_t> optionalInteger(const BenchEnvironment& environment, const std::string& suffix) {
  const auto text = suffixed(environment, suffix);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars() rejects a leading plus sign, so "+5" is parsed as "5". The error message still
  // quotes the full text.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    throw std::invalid_argument(fmt::format("Invalid integer for {}: \"{}\"", suffix, *text));
  }
  return value;
}

std::int64_t integer(const BenchEnvironment& environment, const std::string& suffix, std::int64_t fallback) {
  return optionalInteger(environment, suffix).value_or(fallback);
}

std::optional<double> number(const BenchEnvironment& environment, const std::string& suffix) {
  const auto text = suffixed(environment, suffix);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    throw std::invalid_argument(fmt::format("Invalid number for {}: \"{}\"", suffix, *text));
  }
  // from_chars() parses "inf" and "nan" as valid doubles, so they have to be rejected separately
  // here.
  if (!std::isfinite(value)) throw BenchConfigurationError("Non-finite " + suffix);
  return value;
}

// Range rules that the readers do not check. The sample interval must be at least 1 because the
// sampler steps its next tick by that amount until it passes the current time, which a zero step
// would never do. An input count of 6 or 8 passes, while 4 and 7 fail.
bool valid(const ViewportBenchConfig& config) {
  return !config.outputDirectory.empty() && config.rounds >= 1 && config.timelineFps >= 1 && config.inputHz >= 1 &&
         config.localSpanFrames >= 1 && config.edgeMarginFrames >= 1 && config.sampleIntervalMs >= 1 &&
         config.inputCount >= 6 && config.inputCount % 2 == 0 && config.localPixelsPerFrame > 0 &&
         (!config.expectedFrames || *config.expectedFrames > 0);
}

// Works only inside a catch handler, where the runtime knows the current exception; elsewhere the
// type is null and the result is "Error".
std::string demangledCurrentType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "Error";
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
  std::string text = status == 0 && name ? name.get() : type->name();
  // Keeps what follows the last scope separator, so "std::runtime_error" becomes "runtime_error".
  if (const auto scope = text.rfind("::"); scope != std::string::npos) text.erase(0, scope + 2);
  return text;
}

}  // namespace

BenchEnvironment processEnvironment() {
  BenchEnvironment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair = *entry;
    // Splits at the first equals sign only, so "A=b=c" gives the name "A" and the value "b=c".
    // Entries without one are skipped.
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  return environment;
}

BenchConfigurationError::BenchConfigurationError(const std::string& message)
    : std::invalid_argument(message), stack_(captureStack()) {}

BenchStateError::BenchStateError(const std::string& message) : std::runtime_error(message), stack_(captureStack()) {}

// The pointer must not be null, as rethrow_exception() requires. Rethrowing makes the exception
// current again, which demangledCurrentType() depends on. An exception not derived from
// std::exception yields its type name alone.
std::string describeBenchFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return demangledCurrentType() + ": " + error.what();
  } catch (...) {
    return demangledCurrentType();
  }
}

// Only the two bench error types carry a stack. A malformed integer, for example, is a plain
// std::invalid_argument and gives an empty string.
std::string benchFailureStack(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BenchStateError& error) {
    return error.stack();
  } catch (const BenchConfigurationError& error) {
    return error.stack();
  } catch (...) {
    return {};
  }
}

void writeBenchFailure(const std::filesystem::path& directory, const std::exception_ptr& failure) {
  std::filesystem::create_directories(directory);
  std::ofstream file(directory / "error.txt", std::ios::binary | std::ios::trunc);
  file << describeBenchFailure(failure) << '\n' << benchFailureStack(failure);
  // Closing flushes the buffer, so the check has to come after it to notice a write that fails
  // only at that point.
  file.close();
  if (!file) throw std::runtime_error("Cannot write " + (directory / "error.txt").string());
}

// Keeps a real recognisable as one in the output: 5 is written as "5.0", while 0.25 and 1e+20
// already show it and stay unchanged. Infinity and NaN get no suffix.
std::string formatBenchReal(double value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

ViewportBenchConfig ViewportBenchConfig::fromEnvironment(const BenchEnvironment& environment) {
  ViewportBenchConfig config;
  // Some variables are looked up by full name and others by the suffix that follows kPrefix. An
  // output variable that is set but empty gets past this lookup and is rejected later by valid().
  const auto output = variable(environment, "VELMOR_FULL_APP_VIEWPORT_BENCH");
  if (!output) throw BenchConfigurationError("VELMOR_FULL_APP_VIEWPORT_BENCH is not set");
  config.outputDirectory = *output;
  config.startGate = variable(environment, "VELMOR_FULL_APP_VIEWPORT_START_GATE");
  config.expectedFrames = number(environment, "EXPECTED_FRAMES");
  config.rounds = integer(environment, "ROUNDS", 5);
  config.paired = flag(environment, "PAIRED", false);
  config.silent = flag(environment, "SILENT", false);
  config.nativeOnly = flag(environment, "NATIVE_ONLY", true);
  config.captureHelper = variable(environment, "VELMOR_FULL_APP_VIEWPORT_CAPTURE_HELPER");
  config.timelineFps = integer(environment, "TIMELINE_FPS", 30);
  config.inputHz = integer(environment, "INPUT_HZ", 60);
  config.inputCount = integer(environment, "INPUT_COUNT", 360);
  config.localStartFrame = optionalInteger(environment, "LOCAL_START_FRAME");
  config.localSpanFrames = integer(environment, "LOCAL_SPAN_FRAMES", 20);
  config.localPixelsPerFrame = number(environment, "LOCAL_PIXELS_PER_FRAME").value_or(4.0);
  config.edgeMarginFrames = integer(environment, "EDGE_MARGIN_FRAMES", 900);
  config.sampleIntervalMs = integer(environment, "SAMPLE_INTERVAL_MS", 16);
  if (!valid(config)) throw BenchConfigurationError("Invalid viewport benchmark configuration");
  // The helper matters only when native-only mode is switched off. It is on by default, so a run
  // without either variable passes.
  if (!config.nativeOnly && (!config.captureHelper || config.captureHelper->empty())) {
    throw BenchConfigurationError("CAPTURE_HELPER is required when NATIVE_ONLY=0");
  }
  return config;
}

// Unset optionals are written as null, so their keys are still present. The output directory and
// start gate are left out.
nlohmann::ordered_json ViewportBenchConfig::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["expectedFrames"] = expectedFrames ? nlohmann::ordered_json(*expectedFrames) : nlohmann::ordered_json();
  json["rounds"] = rounds;
  json["paired"] = paired;
  json["timelineFps"] = timelineFps;
  json["inputHz"] = inputHz;
  json["inputCount"] = inputCount;
  json["localStartFrame"] = localStartFrame ? nlohmann::ordered_json(*localStartFrame) : nlohmann::ordered_json();
  json["localSpanFrames"] = localSpanFrames;
  json["localPixelsPerFrame"] = localPixelsPerFrame;
  json["edgeMarginFrames"] = edgeMarginFrames;
  json["sampleIntervalMs"] = sampleIntervalMs;
  json["nativeOnly"] = nativeOnly;
  json["captureHelper"] = captureHelper ? nlohmann::ordered_json(*captureHelper) : nlohmann::ordered_json();
  json["silent"] = silent;
  return json;
}

}  // namespace velmor::diagnostics::benches
