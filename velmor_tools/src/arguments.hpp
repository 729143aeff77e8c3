#pragma once
// Checks of tool arguments: the schema validator and the readers of single arguments. Every
// refusal is a CommandRejected with the code "invalidArguments".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmor_editor/commands/commands.hpp>
#include <velmor_native_bridge/model/clip_distortion.hpp>
#include <velmor_tools/tool_definitions.hpp>

namespace velmor::tools::detail {

using editor::CommandTime;

[[noreturn]] void refuse(const std::string& message);

// The common checks of a call to `definition`, then (when the tool is validated in full) each
// argument against its property schema. Gives the expected version.
[[nodiscard]] std::optional<std::string> checkArguments(const EditorToolDefinition& definition, const Json& arguments);

// One value against one property schema.
void validateProperty(const Json& value, const Json& schema);

// Length in UTF-16 code units of UTF-8 text.
[[nodiscard]] std::size_t utf16Length(std::string_view text) noexcept;

// The readers over one argument object; names are the argument names used in the messages.
class Arguments {
 public:
  explicit Arguments(const Json& values) : values_(values) {}

  [[nodiscard]] const Json& values() const noexcept { return values_; }
  // The member, or null when absent.
  [[nodiscard]] const Json* find(std::string_view name) const noexcept;
  // Present and not null.
  [[nodiscard]] bool given(std::string_view name) const noexcept;

  // A non-empty text, else "Invalid <name>".
  [[nodiscard]] std::string text(std::string_view name) const;
  // None when absent or null; a text; else "Invalid <name>".
  [[nodiscard]] std::optional<std::string> optionalText(std::string_view name) const;
  // None when absent; at most 256 non-empty texts; else "Invalid <name>".
  [[nodiscard]] std::optional<std::vector<std::string>> optionalIds(std::string_view name) const;
  // The member's texts, in order (the schema has proven the shape); empty when absent.
  [[nodiscard]] std::vector<std::string> texts(std::string_view name) const;
  // "Invalid <name> time" or "Invalid <name> rational time".
  [[nodiscard]] CommandTime time(std::string_view name, bool positive = false) const;
  [[nodiscard]] std::optional<CommandTime> optionalTime(std::string_view name, bool positive = false) const;
  // None when absent; a finite number within the bounds given; else "Invalid <name>".
  [[nodiscard]] std::optional<double> number(std::string_view name, std::optional<double> minimum = std::nullopt,
                                             std::optional<double> maximum = std::nullopt) const;
  // The member as an integer, or `fallback` when absent or null ("Invalid <name>" otherwise).
  [[nodiscard]] std::int64_t integer(std::string_view name, std::int64_t fallback) const;
  [[nodiscard]] std::optional<std::int64_t> optionalInteger(std::string_view name) const;
  // The member as a real, or `fallback` when absent or null ("Invalid <name>" otherwise).
  [[nodiscard]] double real(std::string_view name, double fallback) const;
  [[nodiscard]] std::optional<double> optionalReal(std::string_view name) const;
  // The member as a boolean, or `fallback` when absent or null ("Invalid <name>" otherwise).
  [[nodiscard]] bool flag(std::string_view name, bool fallback) const;
  [[nodiscard]] std::optional<bool> optionalFlag(std::string_view name) const;
  // "distortion": none when absent or null; "Expected eight finite corner offsets",
  // "Corners must remain convex".
  [[nodiscard]] std::optional<native_bridge::ClipDistortion> distortion() const;

 private:
  const Json& values_;
};

// A text as the enumeration value of that exact name; timeline::ArgumentFailure otherwise.
template <class E>
[[nodiscard]] E valueNamed(const std::string& text);

[[nodiscard]] std::optional<double> realOf(const Json& value) noexcept;

}  // namespace velmor::tools::detail

#include <velmor_timeline/model/failures.hpp>

namespace velmor::tools::detail {

template <class E>
E valueNamed(const std::string& text) {
  const std::optional<E> value = editor::parseName<E>(text);
  if (!value) {
    throw timeline::ArgumentFailure("name", "No enum value with that name", text);
  }
  return *value;
}

}  // namespace velmor::tools::detail
