/*
 * Checks live transform values and streams them to the session under one token, with at most one
 * update call in flight. update stores the newest map of its layer and rebuilds a single pending
 * request from all layers; one drain coroutine sends until nothing is pending, so changes made
 * during a call merge into the next request. Updates made while it runs share its future. close
 * drops what is pending, ends the transform in the session and waits for the drain to finish.
 */
#include <velmor_native_bridge/session/interactive_transform.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include <velmor_native_bridge/model/automation.hpp>
#include <velmor_native_bridge/model/clip_distortion.hpp>
#include <velmor_native_bridge/session/native_runtime_session.hpp>

namespace velmor::native_bridge {

namespace {

// One-entry map; g++ 12 cannot take a braced map straight as a coroutine's call argument.
WireMap entry(const char* key, WireMap value) {
  WireMap map = WireMap::object();
  map[key] = std::move(value);
  return map;
}

constexpr double kLimit = 1'000'000;
constexpr std::array<std::string_view, 7> kObscureKeys{"obscure.enabled",  "obscure.style",    "obscure.strength",
                                                       "obscure.center.x", "obscure.center.y", "obscure.width",
                                                       "obscure.height"};

// The finiteness test turns away NaN and infinities; the limit applies to both signs.
bool bounded(double value) { return std::isfinite(value) && std::fabs(value) <= kLimit; }
bool radius(double value) { return std::isfinite(value) && value >= 0 && value <= kLimit; }

WireMap numbers(const std::vector<double>& values) {
  WireMap list = WireMap::array();
  for (const double value : values) list.push_back(value);
  return list;
}

WireMap entries(const std::map<std::string, double>& values) {
  WireMap map = WireMap::object();
  for (const auto& [key, value] : values) map[key] = value;
  return map;
}

}  // namespace

void checkInteractiveTransform(const InteractiveTransformValues& v) {
  // The count is tested first, so fromValues is given exactly eight numbers.
  if (v.distortion.size() != 8 || !ClipDistortion::fromValues(v.distortion).isValid()) {
    throw WireArgumentError("Invalid distortion");
  }
  if (v.cornerRadii.size() != 4 || !std::all_of(v.cornerRadii.begin(), v.cornerRadii.end(), radius)) {
    throw WireArgumentError("Invalid independent corner radii");
  }
  if (!radius(v.cornerRadius)) throw WireArgumentError("Invalid corner radius");
  for (const auto& [key, value] : v.obscure) {
    if (std::find(kObscureKeys.begin(), kObscureKeys.end(), key) == kObscureKeys.end() || !bounded(value)) {
      throw WireArgumentError("Invalid interactive obscuration");
    }
  }
  for (const auto& [key, value] : v.mask) {
    if (!RenderMaskTarget::parse(key) || !bounded(value)) throw WireArgumentError("Invalid interactive mask");
  }
  // Both scales must be above zero, which also refuses NaN; bounded adds the upper limit.
  const bool valid = !v.layerId.empty() && v.scale > 0 && v.scaleY > 0 && bounded(v.x) && bounded(v.y) &&
                     bounded(v.scale) && bounded(v.scaleY) && bounded(v.rotation);
  if (!valid) throw WireArgumentError("Invalid interactive transform");
}

WireMap interactiveTransformMap(const InteractiveTransformValues& v) {
  WireMap map = WireMap::object();
  map["layerId"] = v.layerId;
  map["x"] = v.x;
  map["y"] = v.y;
  map["scale"] = v.scale;
  map["scaleY"] = v.scaleY;
  map["rotation"] = v.rotation;
  // The undistorted frame goes out as null, which every engine reads as no distortion; an engine
  // without live distortion refuses numbers here.
  const bool distorted = std::any_of(v.distortion.begin(), v.distortion.end(), [](double d) { return d != 0; });
  // Eight zeros become null; a single non-zero value sends all eight numbers.
  map["distortion"] = distorted ? numbers(v.distortion) : WireMap(nullptr);
  map["cornerRadius"] = v.cornerRadius;
  map["cornerRadii"] = numbers(v.cornerRadii);
  map["mask"] = entries(v.mask);
  map["obscure"] = entries(v.obscure);
  return map;
}

async::SharedFuture<> RuntimeInteractiveTransform::update(InteractiveTransformValues values,
                                                          std::function<void()> acknowledged) {
  const auto refuse = [](std::exception_ptr failure) { return async::SharedFuture<>::failed(std::move(failure)); };
  if (closed_) return refuse(std::make_exception_ptr(std::logic_error("Transform is closed")));
  try {
    checkInteractiveTransform(values);
  } catch (...) {
    return refuse(std::current_exception());
  }
  // Built after the check and before any member changes, so a refused update leaves the stored
  // layers as they were.
  WireMap map = interactiveTransformMap(values);
  const auto layer =
      std::find_if(layers_.begin(), layers_.end(), [&](const auto& entry) { return entry.first == values.layerId; });
  if (layer == layers_.end()) {
    layers_.emplace_back(values.layerId, std::move(map));
  } else {
    layer->second = std::move(map);
  }
  // Replaces the layer's earlier callback: an update overtaken before it was sent is not
  // acknowledged separately.
  callbacks_[values.layerId] = std::move(acknowledged);

  WireMap transforms = WireMap::array();
  for (const auto& entry : layers_) transforms.push_back(entry.second);
  // Overwriting an unsent request loses nothing, because the new one holds the latest map of every
  // layer.
  pending_ = WireMap{{"token", token_}, {"transforms", std::move(transforms)}};
  if (drain_) return *drain_;
  async::Completer<> done;
  auto future = done.future();
  drain_ = future;
  drain(shared_from_this(), std::move(done)).detach();
  // Returns the local copy, as drain resets drain_ when it ends.
  return future;
}

async::Task<void> RuntimeInteractiveTransform::drain(std::shared_ptr<RuntimeInteractiveTransform> self,
                                                     async::Completer<> done) {
  std::exception_ptr failure;
  try {
    while (self->pending_ && !self->closed_) {
      // Gathered in the same step that takes the request, so an update arriving during the call is
      // not acknowledged by this answer.
      std::vector<std::function<void()>> callbacks;
      for (const auto& [layerId, map] : self->layers_) {
        if (const auto it = self->callbacks_.find(layerId); it != self->callbacks_.end() && it->second) {
          callbacks.push_back(it->second);
        }
      }
      WireMap request = std::move(*std::exchange(self->pending_, std::nullopt));
      (void)co_await self->session_->call("updateInteractiveTransform", std::move(request));
      // After a close, the callbacks of the request in flight are not run.
      if (self->closed_) break;
      for (const auto& callback : callbacks) callback();
    }
  } catch (...) {
    failure = std::current_exception();
    self->pending_.reset();
  }
  // Reset before the future settles, so a waiter that calls update again starts a new drain
  // instead of getting the finished one.
  self->drain_.reset();
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

async::SharedFuture<> RuntimeInteractiveTransform::close() {
  // Repeated calls share one future, so the end call is sent once.
  if (closing_) return *closing_;
  async::Completer<> done;
  closing_ = done.future();
  closeOn(shared_from_this(), std::move(done)).detach();
  return *closing_;
}

async::Task<void> RuntimeInteractiveTransform::closeOn(std::shared_ptr<RuntimeInteractiveTransform> self,
                                                       async::Completer<> done) {
  self->closed_ = true;
  self->pending_.reset();
  self->layers_.clear();
  self->callbacks_.clear();
  // Copied because drain clears the member when it ends, possibly during the call below.
  const auto inFlight = self->drain_;
  std::exception_ptr failure;
  if (!self->session_->isClosed()) {
    try {
      (void)co_await self->session_->call("endInteractiveTransform", entry("token", self->token_));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (inFlight) {
    try {
      // A failed update already reaches the holders of that future; close reports just the failure
      // of its own end call.
      co_await *inFlight;
    } catch (...) {}
  }
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

}  // namespace velmor::native_bridge
