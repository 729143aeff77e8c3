#pragma once
// Small helpers for writer-transaction tests: handles by id, one committed edit.

#include <functional>
#include <string>
#include <vector>

#include "kernel_fixture.hpp"
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::timeline::kernel_test {

inline ElementHandle handleOf(const TimelineVersionRef& v, const std::string& id) {
  return v->sharedQuery().elementById(ElementId(id)).value();
}

inline StorylineHandle storylineOf(const TimelineVersionRef& v, const std::string& id) {
  return *v->roots().storylineIds.find(id);
}

inline const ElementRecord& recordOf(const TimelineVersionRef& v, const std::string& id) {
  return v->sharedQuery().element(handleOf(v, id));
}

// "<code>: <message>" of the model failure f raises, or "no failure".
inline std::string modelFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const TimelineModelException& e) {
    return std::string(memberName(e.code())) + ": " + e.message();
  }
  return "no failure";
}

// The member ids of a storyline of the kernel's current export, in order.
inline std::vector<std::string> members(const TimelineKernel& kernel, const std::string& storyline) {
  const TimelineDto dto = kernel.exportDto();
  for (const StorylineDto& s : dto.storylines()) {
    if (s.id().value() != storyline) continue;
    std::vector<std::string> ids;
    for (const ElementId& id : s.elementIds()) ids.push_back(id.value());
    return ids;
  }
  return {};
}

// A content clip over source [0, duration).
inline ElementDto clipDto(const std::string& id, std::int64_t duration, ElementDtoOptions options = {}) {
  return ElementDto(ElementId(id), ElementStructure::content, TimeRange(T(0), T(duration)), T(duration),
                    std::move(options));
}

// Forks the current version, runs the edit, finishes and publishes.
template <class F>
TimelineVersionRef commitEdit(TimelineKernel& kernel, F&& edit) {
  TimelineTransaction t = kernel.forkVersion(kernel.current());
  edit(t);
  return kernel.publishPreview(t.finishPreview());
}

}  // namespace velmor::timeline::kernel_test
