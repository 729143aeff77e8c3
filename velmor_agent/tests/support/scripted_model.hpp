#pragma once
// A model adapter that plays scripted turns: events, failures, a stall until the request's token
// trips, or a gate the test opens. It keeps every request it was given.

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <velmor_agent/model/model_adapter.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::agent::testing {

struct Stall {};
// Waits until the test completes the completer.
struct Gate {
  std::shared_ptr<async::Completer<>> opens;
};

using ScriptStep = std::variant<ModelEvent, std::exception_ptr, Stall, Gate>;
using ScriptedTurn = std::vector<ScriptStep>;

inline ScriptStep text(std::string value) { return ModelEvent(TextDelta{std::move(value)}); }
inline ScriptStep respond(ModelResponse response) { return ModelEvent(std::move(response)); }
template <class E>
ScriptStep failWith(E error) {
  return std::make_exception_ptr(std::move(error));
}

class ScriptedModelAdapter final : public ModelAdapter {
 public:
  void push(ScriptedTurn turn) { turns_->push_back(std::move(turn)); }
  [[nodiscard]] const std::vector<ModelRequest>& requests() const noexcept { return *requests_; }
  [[nodiscard]] std::size_t turnsLeft() const noexcept { return turns_->size(); }

  // A request without a scripted turn fails with a plain runtime_error.
  [[nodiscard]] ModelEventStream stream(ModelRequest request, CancellationToken token) const override;

 private:
  std::shared_ptr<std::deque<ScriptedTurn>> turns_ = std::make_shared<std::deque<ScriptedTurn>>();
  std::shared_ptr<std::vector<ModelRequest>> requests_ = std::make_shared<std::vector<ModelRequest>>();
};

}  // namespace velmor::agent::testing
