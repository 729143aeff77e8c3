#pragma once
// PreviewTransformSession: the live transform values of the preview canvas and its one active
// edit.
//
// A gesture calls `begin`, then `update` any number of times, then `end` (commit once) or
// `cancel`. Values go to the native preview only once the native context is open (`ready`); the
// values requested before then go out when it opens, the last per element. `requested` is what
// the canvas is asked to show (read by `project` and `valueFor`), `displayed` what the native
// preview has acknowledged, `committed` what this context has written to the timeline. Every
// result of an older `generation` (raised by `cancelAll` and `dispose`) is dropped.
//
// The session is a change notifier (its listeners hear of every change; `_changed` tells the
// controller first); `displayedRevision` is notified whenever a displayed value changes. UI
// thread only; the controller that binds the host outlives the session.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_preview/preview_geometry.hpp>
#include <velmor_providers/change_notifier.hpp>

namespace velmor::preview {

using timeline::ElementId;

// The controller's operations the session is bound to.
struct PreviewTransformHost {
  std::function<bool()> canEdit;
  std::function<void(const ElementId&)> selectVisual;
  // Opens the native context on a frozen frame; false when it cannot.
  std::function<async::Task<bool>()> beginTransform;
  // Sends a live value; `applied` runs once the native preview shows it. Throws when it cannot.
  std::function<void(const ElementId&, const ClipTransform&, std::function<void()> applied)> updateTransform;
  // Writes the value to the timeline; throws when it cannot.
  std::function<void(const ElementId&, const ClipTransform&)> commitTransform;
  std::function<void()> cancelNativeTransform;
  std::function<void(std::exception_ptr)> fail;
  std::function<void()> notify;
};

// Element to transform, in insertion order (a few entries at a time).
class PreviewTransformValues {
 public:
  [[nodiscard]] const ClipTransform* find(const ElementId& id) const noexcept;
  void set(const ElementId& id, const ClipTransform& value);
  void clear() noexcept { entries_.clear(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::vector<std::pair<ElementId, ClipTransform>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<ElementId, ClipTransform>> entries_;
};

// Equal in all eighteen values.
[[nodiscard]] bool sameTransform(const ClipTransform& a, const ClipTransform& b) noexcept;

class PreviewTransformSession;

class PreviewTransformEdit {
 public:
  PreviewTransformEdit(PreviewTransformSession& session, PreviewVisual visual, std::shared_ptr<bool> alive);

  // Ignored unless active; ArgumentFailure "Invalid canvas transform".
  void update(const ClipTransform& value);
  // Commits the latest value; the completion future. A failed commit leaves its `error`, cancels
  // the edit and is reported through the controller.
  async::SharedFuture<> end();
  void cancel();

  [[nodiscard]] bool released() const noexcept { return done_.isCompleted(); }
  [[nodiscard]] async::SharedFuture<> done() const { return done_.future(); }
  [[nodiscard]] bool cancelled() const noexcept { return cancelled_; }
  [[nodiscard]] const std::exception_ptr& error() const noexcept { return error_; }
  [[nodiscard]] const PreviewVisual& visual() const noexcept { return visual_; }
  [[nodiscard]] const ClipTransform& value() const noexcept { return value_; }

 private:
  friend class PreviewTransformSession;
  void finish(bool cancelled);

  PreviewTransformSession& session_;
  PreviewVisual visual_;
  ClipTransform value_;
  async::Completer<> done_;
  bool cancelled_ = false;
  std::exception_ptr error_;
  std::shared_ptr<bool> alive_;
};

class PreviewTransformSession : public providers::ChangeNotifier {
 public:
  explicit PreviewTransformSession(PreviewTransformHost host);
  PreviewTransformSession(const PreviewTransformSession&) = delete;
  PreviewTransformSession& operator=(const PreviewTransformSession&) = delete;
  ~PreviewTransformSession() override;

  // None while an edit is active or editing is not possible; begin also selects the visual.
  std::shared_ptr<PreviewTransformEdit> begin(const PreviewVisual& visual);
  // Whether the native context is open; starts its preparation when none runs.
  async::SharedFuture<bool> ensureContext();
  // ArgumentFailure "Invalid preview transform" when any value is invalid (nothing applied).
  void previewValues(const std::vector<std::pair<ElementId, ClipTransform>>& values);
  // Each visual with a requested value moved to it.
  [[nodiscard]] std::vector<PreviewVisual> project(std::vector<PreviewVisual> visuals, CanvasSize canvas) const;
  [[nodiscard]] std::optional<ClipTransform> valueFor(const ElementId& id) const;
  [[nodiscard]] std::optional<ClipTransform> displayedValueFor(const ElementId& id) const;
  // Completes when the pending preparation, if any, has completed (never fails).
  [[nodiscard]] async::SharedFuture<> settled() const;
  void cancelAll();
  void dispose();

  [[nodiscard]] const std::shared_ptr<PreviewTransformEdit>& active() const noexcept { return active_; }
  [[nodiscard]] bool hasContext() const noexcept { return context_.has_value(); }
  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] std::int64_t generation() const noexcept { return generation_; }
  [[nodiscard]] std::int64_t displayedRevision() const noexcept { return displayedRevision_; }
  [[nodiscard]] providers::ChangeNotifier& displayedRevisionNotifier() noexcept { return displayedNotifier_; }

 private:
  friend class PreviewTransformEdit;
  void startContext();
  async::Task<bool> prepare(std::int64_t generation);
  void publish(const ElementId& id, const ClipTransform& value);
  void changed();
  void updateEdit(PreviewTransformEdit& edit, const ClipTransform& value);
  void endEdit(PreviewTransformEdit& edit);
  void cancelEdit(PreviewTransformEdit& edit);
  [[nodiscard]] bool isActive(const PreviewTransformEdit& edit) const noexcept { return active_.get() == &edit; }

  PreviewTransformHost host_;
  PreviewTransformValues requested_;
  PreviewTransformValues displayed_;
  PreviewTransformValues committed_;
  std::int64_t displayedRevision_ = 0;
  providers::ChangeNotifier displayedNotifier_;
  std::shared_ptr<PreviewTransformEdit> active_;
  std::optional<async::SharedFuture<bool>> context_;
  bool ready_ = false;
  bool disposed_ = false;
  std::int64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::preview
