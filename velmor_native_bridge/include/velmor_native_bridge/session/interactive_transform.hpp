#pragma once
// One live transform of layers on the preview while the user drags: each update is checked,
// only the newest values per layer are kept, and they stream to the engine with at most one
// "updateInteractiveTransform" in flight. Every call carries the newest values of every layer
// touched since the transform began, in the order the layers were first touched; after each
// acknowledged call the newest callback of every layer runs once. `close` ends the engine's
// transform (unless the session has closed), drops what is pending and runs no more callbacks.
// UI thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_async/shared_future.hpp>
#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::native_bridge {

class NativeRuntimeSession;

// A layer's transform relative to the frozen frame; radii, distortion, mask and obscure values
// are absolute.
struct InteractiveTransformValues {
  std::string layerId;
  double x = 0;
  double y = 0;
  double scale = 1;
  double scaleY = 1;
  double rotation = 0;
  std::vector<double> distortion = std::vector<double>(8, 0.0);
  double cornerRadius = 0;
  std::vector<double> cornerRadii = std::vector<double>(4, 0.0);
  std::map<std::string, double> mask{};
  std::map<std::string, double> obscure{};
};

// The layer transform map, keys in wire order; an all-zero distortion is written as null.
[[nodiscard]] WireMap interactiveTransformMap(const InteractiveTransformValues& values);
// The first failed check's WireArgumentError ("Invalid distortion", "Invalid independent corner
// radii", "Invalid corner radius", "Invalid interactive obscuration", "Invalid interactive mask",
// "Invalid interactive transform"), or nothing.
void checkInteractiveTransform(const InteractiveTransformValues& values);

class RuntimeInteractiveTransform : public std::enable_shared_from_this<RuntimeInteractiveTransform> {
 public:
  RuntimeInteractiveTransform(std::shared_ptr<NativeRuntimeSession> session, std::string token)
      : session_(std::move(session)), token_(std::move(token)) {}

  [[nodiscard]] const std::string& token() const noexcept { return token_; }
  // Completes when the call that carries these values (or newer ones) is acknowledged. A closed
  // transform fails with std::logic_error "Transform is closed".
  [[nodiscard]] async::SharedFuture<> update(InteractiveTransformValues values,
                                             std::function<void()> acknowledged = {});
  [[nodiscard]] async::SharedFuture<> close();

 private:
  static async::Task<void> drain(std::shared_ptr<RuntimeInteractiveTransform> self, async::Completer<> done);
  static async::Task<void> closeOn(std::shared_ptr<RuntimeInteractiveTransform> self, async::Completer<> done);

  std::shared_ptr<NativeRuntimeSession> session_;
  std::string token_;
  std::vector<std::pair<std::string, WireMap>> layers_;
  std::map<std::string, std::function<void()>> callbacks_;
  std::optional<WireMap> pending_;
  std::optional<async::SharedFuture<>> drain_;
  bool closed_ = false;
  std::optional<async::SharedFuture<>> closing_;
};

}  // namespace velmor::native_bridge
