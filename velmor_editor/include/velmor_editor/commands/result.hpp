#pragma once
// The values every editor command shares: the tool-facing time, the frozen JSON that commands and
// results carry, the rejection by which a command is refused, the enumerations of the command set
// and the tool-level result with its JSON form.
//
// Frozen JSON here is the command side's own: any JSON value (not only an object), at most 64
// levels deep, finite numbers only. A frozen value is a deep copy behind a shared const pointer:
// copies share it and nobody can change it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <velmor_project/json.hpp>

namespace velmor::editor {

using Json = project::Json;
using FrozenJsonValue = std::shared_ptr<const Json>;

// ArgumentFailure "JSON nesting is too deep or cyclic" past depth 64 (the value itself is depth 0),
// "Expected finite JSON data" for NaN, an infinity, a binary or a discarded value.
[[nodiscard]] FrozenJsonValue freezeJson(const Json& value);

// The refusal of a command or a session operation: a code of the rejection vocabulary and a text.
class CommandRejected : public std::runtime_error {
 public:
  CommandRejected(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  ~CommandRejected() override;  // the key function: the vtable is compiled once, in result.cpp
  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] std::string message() const { return what(); }

 private:
  std::string code_;
};

// A JSON document that does not have the shape a reader requires.
class EditorFormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A nonnegative rational time as tools pass it; not reduced.
class CommandTime {
 public:
  static constexpr std::int64_t kMaximumDenominator = 4'294'967'295;
  // ArgumentFailure "Invalid nonnegative time" unless 0 <= numerator and 1 <= denominator <= 2^32-1.
  CommandTime(std::int64_t numerator, std::int64_t denominator);
  [[nodiscard]] std::int64_t numerator() const noexcept { return numerator_; }
  [[nodiscard]] std::int64_t denominator() const noexcept { return denominator_; }
  // {"numerator": decimal text, "denominator": integer}.
  [[nodiscard]] Json toJson() const;
  // Equal fields, not equal values: 1/2 and 2/4 differ.
  friend bool operator==(const CommandTime&, const CommandTime&) noexcept = default;

 private:
  std::int64_t numerator_;
  std::int64_t denominator_;
};

// Enumerations: each value's JSON and tool form is its name; toString gives "<Enum>.<name>".
template <class E>
struct EnumNames;

#define VELMOR_EDITOR_ENUM(Type, ...)                      \
  enum class Type : std::uint8_t { __VA_ARGS__ };          \
  template <>                                              \
  struct EnumNames<Type> {                                 \
    static constexpr std::string_view type = #Type;        \
    static constexpr std::string_view list = #__VA_ARGS__; \
  };

VELMOR_EDITOR_ENUM(EditorOperation, capabilities, verifyOutcomes, startBackgroundRemoval, queryBackgroundRemoval,
                   cancelBackgroundRemoval, queryTimeline, analyzeAudio, planBeatCuts, queryMedia, insert, delete_,
                   move, trim, undo, redo, setTransform, setAudio, setSpeed, editMask, editKeyframe, split, place,
                   setCanvas, setColor, importMedia, export_, startTranscription, queryTranscription,
                   cancelTranscription, startSubtitleTranslation, querySubtitleTranslation, cancelSubtitleTranslation,
                   applySubtitleTranslation, applyTranscription, startVocalSeparation, queryVocalSeparation,
                   cancelVocalSeparation, applyVocalSeparation, listCaptions, createCaptionTrack,
                   addCaptionTranslations, addCaptions, queryCaption, setCaption, splitCaption, mergeCaptions,
                   importCaptions, exportCaptions, querySelection, setSelection, renameMedia, removeMedia, deleteMany,
                   splitMany, queryPreview, playPreview, pausePreview, seekPreview, retryPreview, editKeyframes,
                   alignClip, saveTimeline, queryProjects, createProject, openProject, listTimelines, createTimeline,
                   openTimeline, selectSequence, querySource, openSource, closeSource, playSource, pauseSource,
                   seekSource)
VELMOR_EDITOR_ENUM(PreviewAction, play, pause, seek, retry)
VELMOR_EDITOR_ENUM(SourcePreviewAction, query, open, close, play, pause, seek)
VELMOR_EDITOR_ENUM(ClipPlacement, primary, above, below)
VELMOR_EDITOR_ENUM(CanvasAlignment, left, horizontalCenter, right, top, verticalCenter, bottom)
VELMOR_EDITOR_ENUM(MaskAction, add, set, setEnabled, remove, reorder)
VELMOR_EDITOR_ENUM(MaskShape, rectangle, ellipse)
VELMOR_EDITOR_ENUM(MaskMode, add, intersect, subtract)
VELMOR_EDITOR_ENUM(KeyframeAction, set, remove, move, clear)
VELMOR_EDITOR_ENUM(KeyInterpolation, linear, hold, easeIn, easeOut, easeInOut, bezier)
VELMOR_EDITOR_ENUM(MediaColorSpace, rec709, sRGB, displayP3, rec2020HLG, rec2020PQ, linearRec2020)
VELMOR_EDITOR_ENUM(VocalStem, vocals, instrumental)
VELMOR_EDITOR_ENUM(EditorCaptionFileFormat, srt, itt, cea608)
VELMOR_EDITOR_ENUM(CommandStatus, succeeded, rejected, unknown)
VELMOR_EDITOR_ENUM(EditOutcome, notApplicable, notCommitted, committed, unknown)
VELMOR_EDITOR_ENUM(PreviewOutcome, notRequested, pending, synchronized, superseded, failed)

#undef VELMOR_EDITOR_ENUM

namespace detail {
// The names of a comma-separated enumerator list; a trailing underscore (a C++ keyword spelled
// apart) is not part of the name.
template <std::size_t N>
constexpr std::array<std::string_view, N> splitNames(std::string_view list) {
  std::array<std::string_view, N> names{};
  std::size_t n = 0;
  while (!list.empty() && n < N) {
    while (list.front() == ' ' || list.front() == ',' || list.front() == '\n') list.remove_prefix(1);
    std::size_t end = 0;
    while (end < list.size() && list[end] != ',') ++end;
    std::string_view name = list.substr(0, end);
    while (!name.empty() && (name.back() == ' ' || name.back() == '_')) name.remove_suffix(1);
    names[n++] = name;
    list.remove_prefix(end);
  }
  return names;
}
template <class E>
constexpr std::size_t enumCount() {
  std::size_t count = 1;
  for (const char c : EnumNames<E>::list) count += c == ',' ? 1 : 0;
  return count;
}
template <class E>
inline constexpr auto kEnumNames = splitNames<enumCount<E>()>(EnumNames<E>::list);
}  // namespace detail

template <class E>
[[nodiscard]] constexpr std::size_t enumSize() noexcept {
  return detail::enumCount<E>();
}
template <class E>
[[nodiscard]] constexpr std::string_view name(E value) noexcept {
  return detail::kEnumNames<E>[static_cast<std::size_t>(value)];
}
template <class E>
[[nodiscard]] constexpr std::optional<E> parseName(std::string_view text) noexcept {
  for (std::size_t i = 0; i < detail::kEnumNames<E>.size(); ++i) {
    if (detail::kEnumNames<E>[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
template <class E>
[[nodiscard]] std::string toString(E value) {
  // Appended in place: g++ 12 reports a false out-of-bounds copy in the chain of temporaries where
  // a large translation unit inlines it.
  std::string text(EnumNames<E>::type);
  text += '.';
  text += name(value);
  return text;
}

static_assert(enumSize<EditorOperation>() == 75);
static_assert(name(EditorOperation::delete_) == "delete" && name(EditorOperation::export_) == "export");

struct CommandResultOptions {
  EditOutcome edit = EditOutcome::notApplicable;
  PreviewOutcome preview = PreviewOutcome::notRequested;
  std::optional<std::string> version{};
  std::optional<std::string> code{};
  Json data = Json::object();
};

// The tool-level result of any command.
class CommandResult {
 public:
  // The data is frozen: ArgumentFailure as freezeJson, and
  // EditorFormatException "Result data must be a JSON object" for another value.
  CommandResult(CommandStatus status, std::string message, const CommandResultOptions& options = {});

  [[nodiscard]] CommandStatus status() const noexcept { return status_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] EditOutcome edit() const noexcept { return edit_; }
  [[nodiscard]] PreviewOutcome preview() const noexcept { return preview_; }
  [[nodiscard]] const std::optional<std::string>& version() const noexcept { return version_; }
  [[nodiscard]] const std::optional<std::string>& code() const noexcept { return code_; }
  [[nodiscard]] const Json& data() const noexcept { return *data_; }

  // Keys "status", "message", "edit", "preview", then "version" and "code" when present, "data".
  [[nodiscard]] Json toJson() const;
  // EditorFormatException for a missing required key, a wrong type or an unknown value name.
  [[nodiscard]] static CommandResult fromJson(const Json& json);

  // Out of line: comparing JSON values is a heavy instantiation for every reader of this header.
  friend bool operator==(const CommandResult& a, const CommandResult& b);

 private:
  CommandStatus status_;
  std::string message_;
  EditOutcome edit_;
  PreviewOutcome preview_;
  std::optional<std::string> version_;
  std::optional<std::string> code_;
  FrozenJsonValue data_;
};

// An outcome contract checked by outcome verification: the frozen object it was read from.
class EditorExpectation {
 public:
  // EditorFormatException "Invalid editor expectation" (unknown "kind" or no text "workspaceId"),
  // "Incomplete editor expectation" (the kind's keys missing or mistyped); freezing failures pass.
  [[nodiscard]] static EditorExpectation fromJson(const Json& json);
  [[nodiscard]] const Json& json() const noexcept { return *json_; }
  [[nodiscard]] std::string workspaceId() const { return json_->at("workspaceId").get<std::string>(); }

 private:
  explicit EditorExpectation(FrozenJsonValue json) noexcept : json_(std::move(json)) {}
  FrozenJsonValue json_;
};

}  // namespace velmor::editor
