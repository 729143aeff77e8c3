/*
 * Turns a captured exception into a JSON object with a type name and a message, plus extra fields
 * for the bridge's own exceptions. The exception is rethrown so that the catch clauses can sort it
 * by type, and the type name is read while it is being handled.
 */
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include <velmor/diagnostics/app_diagnostics.hpp>
#include <velmor_base/json.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/model/wire_error.hpp>
#include <velmor_native_bridge/platform/runtime_exception.hpp>

namespace velmor::diagnostics {

namespace {

// The unqualified name of the exception being handled ("RuntimeException", "invalid_argument").
std::string currentExceptionTypeName() {
  // Returns null outside a catch clause, so this function is to be called from within one.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type->name();
  const auto template_start = name.find('<');
  // Searching back from the first '<' skips scopes inside template arguments: "a::B<c::D>" becomes
  // "B<c::D>".
  const auto last_scope = name.rfind("::", template_start);
  if (last_scope != std::string::npos) name.erase(0, last_scope + 2);
  return name;
}

DiagnosticValue errorObject(std::string type, std::string message) {
  DiagnosticValue object = DiagnosticValue::object();
  object["type"] = std::move(type);
  object["message"] = std::move(message);
  return object;
}

DiagnosticValue argumentError(std::string type, const std::string& name, const std::string& message) {
  return errorObject(std::move(type), "ArgumentError(" + name + "): " + message);
}

}  // namespace

DiagnosticValue diagnosticErrorObject(const std::exception_ptr& error) {
  try {
    // The first matching clause wins, so std::exception has to stay below the specific types, or
    // it would take the standard and parse errors before them.
    std::rethrow_exception(error);
  } catch (const native_bridge::RuntimeException& e) {
    DiagnosticValue object = errorObject(currentExceptionTypeName(), e.what());
    object["code"] = e.code();
    object["domain"] = e.domain();
    object["retryable"] = e.retryable();
    object["nativeDetails"] = e.nativeDetails();
    return object;
  } catch (const native_bridge::ProcessingException& e) {
    DiagnosticValue object = errorObject(currentExceptionTypeName(), e.what());
    object["code"] = e.code();
    // The backend key is present even without a value, as null.
    object["backend"] = e.backend() ? DiagnosticValue(*e.backend()) : DiagnosticValue(nullptr);
    return object;
  } catch (const native_bridge::WireArgumentError& e) {
    // An argument without a name reads "ArgumentError(null): ..." like the standard exceptions
    // below.
    return argumentError(currentExceptionTypeName(), e.name().value_or("null"), e.message());
  } catch (const nlohmann::ordered_json::parse_error& e) {
    return errorObject(currentExceptionTypeName(), std::string("FormatException: ") + e.what());
  } catch (const std::invalid_argument& e) {
    return argumentError(currentExceptionTypeName(), "null", e.what());
  } catch (const std::out_of_range& e) {
    return argumentError(currentExceptionTypeName(), "null", e.what());
  } catch (const std::exception& e) {
    return errorObject(currentExceptionTypeName(), e.what());
  } catch (...) {
    return errorObject(currentExceptionTypeName(), "unknown error");
  }
}

}  // namespace velmor::diagnostics
