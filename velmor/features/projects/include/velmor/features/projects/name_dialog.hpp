#pragma once
// The one dialog that asks for a name (`askName`): projects, conversations and timelines are named
// through it. It is an application dialog 420 wide on the window's modal stack, opened without a
// nested event loop: the caller awaits its result.
//
// The field takes at most 80 UTF-16 code units and never keeps half of a surrogate pair; a longer
// paste is cut. On submit (Enter or the submit button) the text is checked, first match wins:
// empty or white space → "Enter a name"; "/", "\", U+0000 … U+001F, or a trimmed "." or ".." →
// the invalid-name sentence; else the last message of the optional name check. The name check runs
// with the trimmed name; while it runs the field is read-only and submit is off, Cancel still
// works. Typing while a check's message shows clears it and checks again at once. The result is
// the trimmed name, or none when cancelled or dismissed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QString>

#include <velmor_async/task.hpp>

class QWidget;

namespace velmor::features::projects {

struct NameRequest {
  std::string hint{};
  std::string title{};
  std::optional<std::string> description{};
  std::string initialValue{};
  std::optional<std::string> submitLabel{};  // none: "Create"
  // Given the trimmed name: an error message, or none.
  std::function<async::Task<std::optional<std::string>>(std::string name)> validateName{};
};

[[nodiscard]] async::Task<std::optional<std::string>> askName(QWidget* context, NameRequest request);

inline constexpr int kNameLengthLimit = 80;

enum class NameProblem { empty, invalid };
// The field's own rules (the name check aside).
[[nodiscard]] std::optional<NameProblem> checkName(const QString& text);
// The text cut to `limit` UTF-16 code units, one less where the cut would split a surrogate pair.
[[nodiscard]] QString limitNameLength(const QString& text, int limit = kNameLengthLimit);
// Leading and trailing white space removed.
[[nodiscard]] std::string trimmedName(std::string_view text);

}  // namespace velmor::features::projects
