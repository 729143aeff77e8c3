#pragma once
// The execution input of one sequence of an editor session: what the session has prepared
// (media bindings, unavailable payloads) with the project's settings, captions, titles, motion
// bindings and transitions.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <velmor_execution/execution_input.hpp>
#include <velmor_native_bridge/model/render_plan.hpp>
#include <velmor_project/json.hpp>
#include <velmor_project/model/documents.hpp>

namespace velmor::execution {

// The project's canvas: "renderSize" {"width", "height"} when both are finite numbers above 0,
// else 1920 by 1080.
// Values that are not whole or exceed the limit are read as they stand; only writers demand a
// valid canvas.
struct ProjectCanvas {
  static constexpr double kMaximumDimension = 16384;
  double width = 1920;
  double height = 1080;
  [[nodiscard]] static ProjectCanvas fromSettings(const project::Json& settings);
  // Finite, whole and within 1..16384.
  [[nodiscard]] static bool isValidDimension(double value) noexcept;
  [[nodiscard]] bool isValid() const noexcept { return isValidDimension(width) && isValidDimension(height); }
  // {"width", "height"}, both written as reals.
  [[nodiscard]] project::Json toJson() const;
  friend bool operator==(const ProjectCanvas&, const ProjectCanvas&) noexcept = default;
};

// What the session's media preparation yields for one version.
struct EditorExecutionMedia {
  MediaBindings mediaBindings;
  std::unordered_set<PayloadRef> unavailable;
  std::map<ElementId, ExecutionVisualBinding> visualBindings;
};

// A change listener of a session, registered and removed by identity.
using ExecutionSessionListener = std::shared_ptr<const std::function<void()>>;

// What the execution input and the execution binding read of an editor session; the editor
// session implements it.
class ExecutionEditorSession {
 public:
  virtual ~ExecutionEditorSession() = default;
  // Changes whenever the editing state changes; equal texts mean an unchanged state.
  [[nodiscard]] virtual std::string version() const = 0;
  virtual void addListener(ExecutionSessionListener listener) = 0;
  virtual void removeListener(const ExecutionSessionListener& listener) = 0;
  // The diagnostic context of the edit behind the latest change (an object; empty outside edits).
  [[nodiscard]] virtual const project::Json& lastEditContext() const noexcept = 0;
  [[nodiscard]] virtual bool disposed() const noexcept = 0;
  [[nodiscard]] virtual bool closing() const noexcept = 0;
  // Reports a diagnostic event of component "editor" with the context and "timelineId".
  virtual void reportFailure(const std::string& operation, const std::exception_ptr& error,
                             const std::string& stackTrace, const project::Json& context) = 0;
  // The sequence's kernel; WireArgumentError naming "id", "Unknown sequence", when there is none.
  [[nodiscard]] virtual const timeline::TimelineKernel& timeline(const timeline::SequenceId& id) const = 0;
  [[nodiscard]] virtual const project::Json& timelineSettings() const = 0;
  // Stored payloads without a pending replacement, then the pending ones.
  [[nodiscard]] virtual std::vector<project::PayloadDocument> payloads() const = 0;
  [[nodiscard]] virtual std::map<std::string, std::string> assetUris() const = 0;
  [[nodiscard]] virtual ProjectCanvas canvas() const { return ProjectCanvas::fromSettings(timelineSettings()); }
  // The rendered text of a caption or title payload for the canvas; fails on malformed data.
  [[nodiscard]] virtual native_bridge::RenderText renderCaption(const project::PayloadDocument& payload,
                                                                const ProjectCanvas& canvas) const = 0;
  [[nodiscard]] virtual native_bridge::RenderText renderTitle(const project::PayloadDocument& payload,
                                                              const ProjectCanvas& canvas) const = 0;
};

// Built-in editor parameter to renderer target table.
[[nodiscard]] const std::map<std::string, std::string>& builtInParameterTargets();

// Fails on a malformed motion payload anywhere in the session, a missing motion track
// (ExecutionStateError "Motion track <id> is missing"), a motion source without a selected video
// track, a settings entry of the wrong form, an invalid headroom, an unknown sequence, or any
// constructor check of the input.
[[nodiscard]] ExecutionInput editorExecutionInput(const ExecutionEditorSession& session,
                                                  const timeline::SequenceId& sequenceId,
                                                  const timeline::TimelineVersionRef& version,
                                                  const EditorExecutionMedia& media, const ProjectCanvas& canvas,
                                                  const native_bridge::RenderToneMapping& defaultToneMapping,
                                                  const std::vector<project::PayloadDocument>& payloads,
                                                  const project::Json& settings);

}  // namespace velmor::execution
