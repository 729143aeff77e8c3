/*
 * Parses the contract JSON compiled into the binary on first use and answers per-method questions
 * from that one shared document. Both method queries go through method_entry, whose null for an
 * unknown method becomes a fallback: the method's own name as capability, or false for global
 * scope. Pointers it hands out point into the static document, so callers never free them.
 */
#include <velmor_ffi/contract_document.hpp>

#include <stdexcept>

#include "runtime_contract/contract_text.hpp"

namespace velmor::ffi {
namespace {

nlohmann::json parse_contract_document(std::string_view text) {
  auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error arrives here as a discarded value. Throwing leaves the
  // static in contract_document uninitialised, so the next call parses again.
  if (document.is_discarded() || !document.is_object()) throw std::logic_error("generated contract schema");
  return document;
}

}  // namespace

std::string_view contract_text() noexcept { return detail::runtime_contract_bytes(); }

const nlohmann::json& contract_document() {
  // A function-local static: one thread parses, racing first users wait for it.
  static const nlohmann::json document = parse_contract_document(contract_text());
  return document;
}

const nlohmann::json* method_entry(std::string_view method) {
  const auto& document = contract_document();
  const auto methods = document.find("methods");
  if (methods == document.end()) return nullptr;
  const auto found = methods->find(method);
  if (found == methods->end() || found->is_null()) return nullptr;
  return &*found;
}

std::string method_capability(std::string_view method) {
  if (const auto* entry = method_entry(method)) {
    if (const auto found = entry->find("capability"); found != entry->end() && found->is_string()) {
      return found->get<std::string>();
    }
  }
  return std::string(method);
}

bool method_is_global(std::string_view method) {
  const auto* entry = method_entry(method);
  if (entry == nullptr) return false;
  const auto found = entry->find("scope");
  // The string test must precede get_ref, which throws on another type.
  return found != entry->end() && found->is_string() && found->get_ref<const std::string&>() == "global";
}

}  // namespace velmor::ffi
