/*
 * Forwards static calls to members of a PreviewController and holds no state of its own. Display
 * sizes, track ids, layer positions and text geometry come back as non-const references into the
 * controller, so what a test writes there is what the controller reads next. visualsAt and the
 * mask and obscure values are returned as copies that later changes leave alone. No returned
 * reference may be used after the controller is gone.
 */
#pragma once
// The tests' way into the preview controller's private steps: the visual evaluation itself, the
// canvas editing mode no control enters, and the caches and probed data the tests inspect.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <velmor_preview/preview_controller.hpp>

namespace velmor::preview::testing {

struct PreviewControllerAccess {
  // Copies the list out of the controller's shared result, so identity can't be checked on it;
  // sharedVisualsAt keeps the pointer for tests that compare two answers.
  static std::vector<PreviewVisual> visualsAt(PreviewController& c, std::optional<std::int64_t> atTick = std::nullopt,
                                              bool clampToClip = true, const ElementId* element = nullptr) {
    return *c.visualsAt(atTick, clampToClip, element);
  }
  // The controller's own answer, shared.
  static std::shared_ptr<const std::vector<PreviewVisual>> sharedVisualsAt(PreviewController& c) {
    return c.visualsAt();
  }
  static void setCanvasEditing(PreviewController& c, PreviewCanvasEditMode mode,
                               const std::optional<ElementId>& element, const void* owner = nullptr) {
    c.setCanvasEditing(mode, element, owner, false);
  }
  // Empty when the controller holds no cache key, as right after forgetVisuals.
  static std::optional<std::int64_t> cachedTick(const PreviewController& c) {
    return c.visualCacheKey_ ? std::optional(c.visualCacheKey_->tick) : std::nullopt;
  }
  static std::map<std::string, std::vector<CanvasSize>>& displaySizes(PreviewController& c) {
    return c.videoDisplaySizes_;
  }
  static std::map<std::string, std::vector<std::optional<std::int64_t>>>& trackIds(PreviewController& c) {
    return c.videoTrackIds_;
  }
  // Positions of the element's layers among the applied plan's.
  static std::vector<std::size_t>& layersOf(PreviewController& c, const ElementId& element) {
    // The subscript adds an empty list for an element that has no entry yet, so even a read can
    // grow the map.
    return c.layersByElement_[element.value()];
  }
  // Drops the key alone and leaves other cached data in place; cachedTick is empty until a key is
  // set again.
  static void forgetVisuals(PreviewController& c) { c.visualCacheKey_.reset(); }
  static async::Task<std::optional<native_bridge::MediaInfo>> probe(PreviewController& c,
                                                                    native_bridge::MediaReference media) {
    return c.probeMedia(std::move(media));
  }
  static bool nativeTransformOpen(const PreviewController& c) { return c.nativeTransform_ != nullptr; }
  // Refers to the controller's own pointer and so follows its changes; copy the shared_ptr to keep
  // hold of one transform.
  static const std::shared_ptr<native_bridge::RuntimeInteractiveTransform>& nativeTransform(
      const PreviewController& c) {
    return c.nativeTransform_;
  }
  // Judged by the stored version alone, independently of whether nativeTransformOpen holds.
  static bool frozen(const PreviewController& c) { return c.nativeTransformVersion_ != nullptr; }
  static std::map<std::string, double> maskValues(PreviewController& c, const ElementId& element) {
    return c.maskValuesFor(element);
  }
  static std::map<std::string, double> obscureValues(PreviewController& c, const ElementId& element) {
    return c.obscureValuesFor(element);
  }
  static PreviewTextGeometry& textGeometry(PreviewController& c) { return c.textGeometry_; }
  static bool fontsListening(const PreviewController& c) { return c.fontsListening_; }
};

}  // namespace velmor::preview::testing
