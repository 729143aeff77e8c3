#pragma once
// The inputs' one asynchronous step: asking the owner to apply a value.

#include <functional>

#include <velmor_async/task.hpp>

namespace velmor::features::properties::detail {

// Awaits `submit` and hands its answer to `onAnswer` (true: applied). A submit that throws is a
// refusal; its failure goes to the uncaught-error hook, as nobody else can receive it.
async::Task<void> awaitAnswer(std::function<async::Task<bool>()> submit, std::function<void(bool)> onAnswer);

}  // namespace velmor::features::properties::detail
