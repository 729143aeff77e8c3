// Request text in, reply value out: reading, the method lookup and parameter validation must
// answer every input with a value or a finished error object, and the reply must write as
// JSON that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <velmor_ffi/contract_document.hpp>
#include <velmor_ffi/json_text.hpp>
#include <velmor_ffi/parameter_validation.hpp>
#include <velmor_ffi/request_text.hpp>

namespace {

using json = nlohmann::json;

bool is_error_object(const json& error) {
  return error.is_object() && error.size() == 5 && error.at("code").is_string() && error.at("domain").is_string() &&
         error.at("message").is_string() && error.at("platformDetails").is_object() &&
         error.at("retryable").is_boolean();
}

// The parameters of a request: every top-level member but the envelope.
json request_parameters(const json& request) {
  json parameters = json::object();
  for (const auto& [key, value] : request.items()) {
    if (key != "contractVersion" && key != "method" && key != "sessionId") parameters[key] = value;
  }
  return parameters;
}

json answer(const char* text) {
  auto request = velmor::ffi::read_request_text(text);
  if (!request) return json{{"error", std::move(request.error())}};
  if (!request->is_object()) return json{{"value", nullptr}};
  const auto method = request->find("method");
  if (method == request->end() || !method->is_string()) return json{{"value", nullptr}};
  const auto& name = method->get_ref<const std::string&>();
  const json* entry = velmor::ffi::method_entry(name);
  if (entry == nullptr) return json{{"value", nullptr}};
  const auto schema = entry->find("parameters");
  auto checked = velmor::ffi::validate_parameters(request_parameters(*request),
                                                  schema == entry->end() ? json(nullptr) : *schema, name);
  if (!checked) return json{{"error", std::move(checked.error())}};
  return json{{"value", std::move(*checked)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The C interface measures the request up to its NUL, as the copy does here.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const json reply = answer(text.c_str());
  if (reply.contains("error") && !is_error_object(reply.at("error"))) __builtin_trap();
  const std::string written = velmor::ffi::write_json_text(reply);
  const auto reread = velmor::ffi::parse_json_text(written);
  if (!reread) {
    // Only nesting may stop a reply from reading back: the value member adds one level.
    if (velmor::ffi::json_nesting_depth(written) <= velmor::ffi::kMaximumJsonDepth) __builtin_trap();
    return 0;
  }
  if (*reread != reply) __builtin_trap();
  return 0;
}
