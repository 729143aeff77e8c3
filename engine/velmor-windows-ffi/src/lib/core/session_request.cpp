#include <cstring>
#include <string>
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/json_text.hpp>
#include <velmor_ffi/lib/request_dispatch.hpp>
#include <velmor_ffi/lib/session_request.hpp>
#include <velmor_ffi/request_text.hpp>

namespace velmor::ffi {
namespace {

DispatchOutcome answer(const SessionRegistry& registry, std::uint64_t session_id, const char* request) {
  try {
    auto value = read_request_text(request);
    if (!value) return std::unexpected(std::move(value.error()));
    return dispatch_request(registry, session_id, std::move(*value));
  } catch (...) {
    // The fault's payload is not kept; a lock it unwound through is broken by now.
    return std::unexpected(error_object(ErrorCode::failed, "Native request panicked"));
  }
}

char* reply_text(DispatchOutcome&& outcome) {
  auto wrapped =
      outcome ? nlohmann::json{{"value", std::move(*outcome)}} : nlohmann::json{{"error", std::move(outcome.error())}};
  // The compact text never holds a NUL: control characters are escaped.
  return write_json_buffer(wrapped).release();
}

}  // namespace

char* session_request(const SessionRegistry& registry, std::uint64_t session_id, const char* request) noexcept {
  try {
    return reply_text(answer(registry, session_id, request));
  } catch (...) {
    return nullptr;  // only running out of memory gets here
  }
}

void free_reply(char* reply) noexcept {
  if (reply == nullptr) return;
  reply[0] = '\0';
  delete[] reply;
}

}  // namespace velmor::ffi
