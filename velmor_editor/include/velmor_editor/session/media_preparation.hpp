#pragma once
// Media preparation of one sequence version: which file, which tracks and which colour each
// payload that the plan needs plays, and which payloads cannot be played.
//
// A pure function of the session's payload tables, the probe's answers and the version; it keeps
// nothing. Probes run one after another, in payload order. The session may change while a probe
// waits: the caller discards a stale answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <velmor_async/task.hpp>
#include <velmor_execution/editor_execution_input.hpp>
#include <velmor_execution/execution_compiler.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_native_bridge/model/media_info.hpp>

namespace velmor::editor {

class EditorSession;

enum class EditorMediaError : std::uint8_t { invalidTrack, unsupportedColorInterpretation };
[[nodiscard]] const char* name(EditorMediaError error) noexcept;

// A payload's track choice or colour interpretation that its medium cannot honour.
class EditorMediaException : public std::runtime_error {
 public:
  EditorMediaException(EditorMediaError error, std::string mediaId);
  [[nodiscard]] EditorMediaError error() const noexcept { return error_; }
  [[nodiscard]] const std::string& mediaId() const noexcept { return mediaId_; }

 private:
  EditorMediaError error_;
  std::string mediaId_;
};

// The last required-media answer of one preview's preparations: the next preparation follows the
// kernel's change set from it instead of walking the whole version.
struct EditorMediaMemo {
  std::optional<execution::RequiredMedia> required;
};

// None when the medium cannot be played.
using EditorMediaProbe =
    std::function<async::Task<std::optional<native_bridge::MediaInfo>>(native_bridge::MediaReference)>;

// Missing or unresolvable payloads are skipped; payloads naming an unavailable asset, or whose
// probe answers none, are listed as unavailable without a binding. EditorMediaException for a
// track outside the probed tracks or a chosen colour the probe cannot place; other probe failures
// pass unchanged. With a memo, the payloads the plan needs follow from its last answer, which it
// then holds.
async::Task<execution::EditorExecutionMedia> prepareEditorMedia(EditorMediaProbe probe, timeline::SequenceId sequence,
                                                                const EditorSession& session, bool imageProbingAllowed,
                                                                std::set<std::string> unavailableAssetIds,
                                                                timeline::TimelineVersionRef version,
                                                                std::shared_ptr<EditorMediaMemo> memo = nullptr);

}  // namespace velmor::editor
