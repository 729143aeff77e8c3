#pragma once
// The engine's messenger: the two ends of velmor_ui_engine/binary_messenger.hpp over one posting
// function (the Qt loop in the application, a virtual-clock executor in tests).
//
// Created with one reference, held by the engine; `shutdown` (the engine's teardown) answers
// every outstanding reply, drops all handlers, makes the ends unavailable and gives the engine's
// reference back. The object lives until the last reference is released.

#include <functional>

#include <velmor_ui_engine/binary_messenger.hpp>

namespace velmor::ui_engine {

using PostFunction = std::function<void(std::function<void()> job)>;

class EngineMessenger {
 public:
  // The returned messenger carries one reference, released by `shutdown`.
  [[nodiscard]] static EngineMessenger* create(PostFunction post);

  [[nodiscard]] virtual BinaryMessenger& platformEnd() noexcept = 0;
  [[nodiscard]] virtual BinaryMessenger& appEnd() noexcept = 0;
  virtual void shutdown() noexcept = 0;

 protected:
  virtual ~EngineMessenger() = default;
};

}  // namespace velmor::ui_engine
