#pragma once
// Runs `f` and gives the message of the E it throws, or "no failure".

#include <string>

namespace velmor::timeline::testing {

template <class E, class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  return "no failure";
}

}  // namespace velmor::timeline::testing
