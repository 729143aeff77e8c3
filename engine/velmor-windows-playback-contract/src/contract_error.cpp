/*
 * Turns a playback contract error into display text and into the engine error sent as a reply.
 * Both steps visit the error's variant, one visitor writing the message and the other choosing a
 * code. Two public conversions share one reply builder and differ in the domain and in whether the
 * code depends on the kind of error.
 */
#include <velmor_playback_contract/contract_error.hpp>

#include <iterator>

namespace velmor::playback_contract {
namespace {

// There is one overload per alternative and no catch-all, so a new alternative in kind fails to
// compile until it gets its text here. The sink is held by reference and must outlive the writer.
struct DisplayWriter {
  std::string& sink;

  void operator()(const PlaybackContractError::StaleRevision& e) const {
    fmt::format_to(std::back_inserter(sink), "stale playback revision: current {}, base {}, proposed {}", e.current,
                   e.base, e.proposed);
  }
  void operator()(const PlaybackContractError::DuplicateIdentity& e) const {
    fmt::format_to(std::back_inserter(sink), "duplicate playback identity: {}", e.id);
  }
  void operator()(const PlaybackContractError::InvalidValue& e) const {
    fmt::format_to(std::back_inserter(sink), "invalid playback value: {}", e.message);
  }
  void operator()(const PlaybackContractError::MissingMedia& e) const {
    fmt::format_to(std::back_inserter(sink), "missing playback media: {}", e.media_id);
  }
};

struct RequestCode {
  ErrorCode operator()(const PlaybackContractError::StaleRevision&) const noexcept { return ErrorCode::staleRevision; }
  ErrorCode operator()(const PlaybackContractError::DuplicateIdentity&) const noexcept {
    return ErrorCode::malformedData;
  }
  ErrorCode operator()(const PlaybackContractError::InvalidValue&) const noexcept { return ErrorCode::invalidArgument; }
  ErrorCode operator()(const PlaybackContractError::MissingMedia&) const noexcept { return ErrorCode::resourceMissing; }
};

EngineError contract_reply(const PlaybackContractError& error, ErrorDomain domain, ErrorCode code) {
  EngineError reply;
  reply.message = display_text(error);
  reply.retryable = false;
  reply.domain = domain;
  reply.code = code;
  return reply;
}

}  // namespace

// Text is appended, so whatever the sink already holds stays in front.
void fmt_playback_contract_error(const PlaybackContractError& error, std::string& sink) {
  std::visit(DisplayWriter{sink}, error.kind);
}

std::string display_text(const PlaybackContractError& error) {
  std::string text;
  fmt_playback_contract_error(error, text);
  return text;
}

EngineError runtime_error_from_contract_error(PlaybackContractError&& error) {
  return contract_reply(error, ErrorDomain::playback, std::visit(RequestCode{}, error.kind));
}

// The kind of error survives only in the message here: a stale revision is reported as
// render/invalidArgument, while runtime_error_from_contract_error reports it as
// playback/staleRevision.
EngineError engine_error_from_contract(PlaybackContractError&& error) {
  return contract_reply(error, ErrorDomain::render, ErrorCode::invalidArgument);
}

nlohmann::json error_code_name(ErrorCode code) { return nlohmann::json(error_code_text(code)); }

}  // namespace velmor::playback_contract
