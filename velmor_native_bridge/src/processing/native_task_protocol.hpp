#pragma once
// The worker's side of one run as the client reads it: line framing of its standard output and
// the rules of its events. No I/O here: the run feeds the bytes in and acts on what comes out.
//
// Framing: LF ends a line (a CR before it stays in the line); a line holds at most 1,048,575
// bytes, checked as the bytes arrive, so a worker that never sends LF cannot grow the buffer
// past 1 MiB. Events are handled one at a time in arrival order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/model/processing/processing_values.hpp>

namespace velmor::native_bridge::detail {

inline constexpr std::size_t maximumNativeLineBytes = 1'048'575;  // before its LF

[[nodiscard]] inline ProcessingException invalidResponse(const char* message) {
  return ProcessingException("invalidResponse", message);
}

class NativeLineFramer {
 public:
  // Takes the next bytes of standard output; call `next` until it gives none before appending more.
  void append(const char* data, std::size_t size);
  // The next complete line without its LF, valid until the next call; none when more bytes are
  // needed. Throws invalidResponse "Native event is too large".
  std::optional<std::string_view> next();
  // The end of standard output: invalidResponse "Truncated native event" inside a line.
  void finish() const;

 private:
  std::string chunk_;
  std::size_t offset_ = 0;
  std::string partial_;
  bool partialTaken_ = false;
};

enum class NativeEventEffect : std::uint8_t { none, ready };

class NativeTaskProtocol {
 public:
  using Progress = std::function<void(const std::string& stage, std::int64_t completed, std::int64_t total)>;
  using Update = std::function<void(const nlohmann::json& update)>;

  // `destinationPath` is where an "artifact" output must be published; `outputKind` is
  // "artifact", "metadata" or "analysis". An empty `onUpdate` refuses "update" events.
  NativeTaskProtocol(std::optional<std::string> destinationPath, std::string outputKind, Progress progress,
                     Update onUpdate);

  // One line of standard output. Throws the ProcessingException of the rule it breaks (or what a
  // callback throws).
  NativeEventEffect handle(std::string_view line);

  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] bool accepted() const noexcept { return accepted_; }
  // A terminal event was seen.
  [[nodiscard]] bool finished() const noexcept { return finished_; }
  [[nodiscard]] const std::optional<ProcessingException>& pendingFailure() const noexcept { return pendingFailure_; }
  [[nodiscard]] std::optional<ProcessingResult>& result() noexcept { return result_; }

 private:
  void requireAccepted() const;
  void handleProgress(const nlohmann::json& event);
  void handleCompleted(const nlohmann::json& event);

  std::optional<std::string> destinationPath_;
  std::string outputKind_;
  Progress progress_;
  Update onUpdate_;
  bool ready_ = false;
  bool accepted_ = false;
  bool finished_ = false;
  // Few stages per task: a flat list beats a hash map here.
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> progressByStage_;
  std::optional<ProcessingException> pendingFailure_;
  std::optional<ProcessingResult> result_;
};

// The "error" member of a "failed" event as the failure it reports; invalidResponse "Invalid
// native error" for one outside the table.
[[nodiscard]] ProcessingException nativeFailure(const nlohmann::json& error);

// Both paths name one place: absolute, dot segments removed, trailing "/" stripped, then equal
// byte for byte (letter case counts).
[[nodiscard]] bool samePath(std::string_view a, std::string_view b);

}  // namespace velmor::native_bridge::detail
