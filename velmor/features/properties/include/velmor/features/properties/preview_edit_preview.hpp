#pragma once
// The program preview as the inspector's edits see it: whether a canvas gesture holds a live
// transform edit, and the pause that every edit waits for before it runs.

#include <velmor/features/properties/property_edit_session.hpp>

namespace velmor::preview {
class PreviewController;
}  // namespace velmor::preview

namespace velmor::features::properties {

// Over one preview controller, which must outlive it.
class PreviewEditPreview final : public PropertyEditPreview {
 public:
  explicit PreviewEditPreview(preview::PreviewController& controller) : controller_(controller) {}

  // The preview's transform session holds an edit (a drag on the canvas or a scrub of the inspector).
  [[nodiscard]] bool hasLiveTransformEdit() const override;
  // The pause a canvas gesture takes: shared with every caller, at once when nothing plays; a failure
  // is recorded by the preview and passed on.
  [[nodiscard]] async::SharedFuture<> pausePlayback() override;
  [[nodiscard]] preview::PreviewController& controller() const noexcept { return controller_; }

 private:
  preview::PreviewController& controller_;
};

}  // namespace velmor::features::properties
