#pragma once
// The failures of the playback contract's rules and their way into error replies.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include <velmor_base/json.hpp>
#include <velmor_playback_contract/engine_error.hpp>

namespace velmor::playback_contract {

// One broken rule of a plan, a patch or a time. Owns its payload texts.
struct PlaybackContractError {
  struct StaleRevision {
    std::uint64_t current = 0;
    std::uint64_t base = 0;
    std::uint64_t proposed = 0;
    friend bool operator==(const StaleRevision&, const StaleRevision&) = default;
  };
  struct DuplicateIdentity {
    std::string id;
    friend bool operator==(const DuplicateIdentity&, const DuplicateIdentity&) = default;
  };
  // `message` is one of the contract's fixed texts.
  struct InvalidValue {
    std::string message;
    friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
  };
  struct MissingMedia {
    std::string media_id;
    friend bool operator==(const MissingMedia&, const MissingMedia&) = default;
  };

  std::variant<StaleRevision, DuplicateIdentity, InvalidValue, MissingMedia> kind;

  [[nodiscard]] static PlaybackContractError invalid_value(std::string_view message) {
    return {InvalidValue{std::string(message)}};
  }

  friend bool operator==(const PlaybackContractError&, const PlaybackContractError&) = default;
};

// Appends the display text, e.g. "stale playback revision: current 7, base 5, proposed 6".
void fmt_playback_contract_error(const PlaybackContractError& error, std::string& sink);
[[nodiscard]] std::string display_text(const PlaybackContractError& error);

// The request path's error: domain playback, not retryable, the code chosen by the variant.
[[nodiscard]] EngineError runtime_error_from_contract_error(PlaybackContractError&& error);
// The export's error: domain render, not retryable, always invalidArgument.
[[nodiscard]] EngineError engine_error_from_contract(PlaybackContractError&& error);

// The wire text of a code as a JSON string, e.g. "invalidArgument".
[[nodiscard]] nlohmann::json error_code_name(ErrorCode code);

}  // namespace velmor::playback_contract

template <>
struct fmt::formatter<velmor::playback_contract::PlaybackContractError> : fmt::formatter<std::string_view> {
  auto format(const velmor::playback_contract::PlaybackContractError& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velmor::playback_contract::display_text(error), ctx);
  }
};
