/*
 * Converts two job status enums to and from their wire words through one shared name table. The
 * numeric value of a status is its index in that table, so both enums and the table must keep the
 * same order. Parsing goes the other way, from word to index to enum, and gives no value for an
 * unknown word.
 */
#include <velmor_native_bridge/model/processing/processing_values.hpp>

#include <array>

namespace velmor::native_bridge {
namespace {

constexpr std::array<std::string_view, 7> statusNames{"queued", "running",   "cancelling", "succeeded",
                                                      "failed", "cancelled", "interrupted"};

std::optional<std::size_t> statusIndex(std::string_view name) noexcept {
  for (std::size_t i = 0; i < statusNames.size(); ++i) {
    if (statusNames[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

bool operator==(const ProcessingJsonResult&, const ProcessingJsonResult&) = default;

// The index isn't range checked: a status cast from a number outside 0 to 6 would read past the
// table.
std::string_view name(TranscriptionStatus status) noexcept { return statusNames[static_cast<std::size_t>(status)]; }
std::string_view name(VocalSeparationStatus status) noexcept { return statusNames[static_cast<std::size_t>(status)]; }

std::string toString(TranscriptionStatus status) { return "TranscriptionStatus." + std::string(name(status)); }
std::string toString(VocalSeparationStatus status) { return "VocalSeparationStatus." + std::string(name(status)); }

std::optional<TranscriptionStatus> parseTranscriptionStatus(std::string_view name) noexcept {
  const auto index = statusIndex(name);
  if (!index) return std::nullopt;
  return static_cast<TranscriptionStatus>(*index);
}

std::optional<VocalSeparationStatus> parseVocalSeparationStatus(std::string_view name) noexcept {
  const auto index = statusIndex(name);
  if (!index) return std::nullopt;
  return static_cast<VocalSeparationStatus>(*index);
}

// Depends on the order: succeeded is index 3, so failed, cancelled and interrupted count as
// terminal, while cancelling at 2 doesn't.
bool isTerminal(TranscriptionStatus status) noexcept { return status >= TranscriptionStatus::succeeded; }
bool isTerminal(VocalSeparationStatus status) noexcept { return status >= VocalSeparationStatus::succeeded; }

}  // namespace velmor::native_bridge
