#pragma once
// The update state the plug-in reports, as the application keeps it.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <velmor_ui_engine/channel_value.hpp>

namespace velmor::pramol {

enum class UpdatePhase { idle, checking, current, available, downloading, ready, installing };

// The phase's name as the status map carries it.
[[nodiscard]] std::string_view phaseName(UpdatePhase phase) noexcept;

// A value of the status map whose type is not the one its key has.
class UpdateStatusTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Immutable. Release notes, package size and the "supports" flags are checked but not kept.
struct UpdateStatus {
  bool configured = false;
  bool canCheck = false;
  bool automaticChecks = false;
  std::string version;
  std::string build;
  std::string availableVersion;
  std::string error;
  UpdatePhase phase = UpdatePhase::idle;
  std::int64_t progress = 0;

  // Absent (or null) values are false, empty or 0; an unknown phase is idle; a present value of
  // another type throws UpdateStatusTypeError naming the key.
  [[nodiscard]] static UpdateStatus fromMap(const ui_engine::ChannelMap& map);

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

}  // namespace velmor::pramol
