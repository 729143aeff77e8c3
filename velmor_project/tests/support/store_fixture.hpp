#pragma once
// Shared by the store's repository, project and save-session tests: a timeline document over the
// fixture sequence with every payload it refers to, and ways to read what a failure said.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_project/model/documents.hpp>
#include <velmor_project/project_exception.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>

namespace velmor::project::testing {

// The payloads the fixture sequence names ("payload-a", "payload-b", "payload-title",
// "payload-dissolve", "payload-wipe").
[[nodiscard]] std::vector<PayloadDocument> fixturePayloads();

struct DocumentShape {
  std::string id = "timeline-1";
  std::string name = "Main";
  std::int64_t revision = 0;
  std::vector<PayloadDocument> payloads = fixturePayloads();
  Json settings = Json{{"renderSize", Json::array({1920, 1080})}};
};

// One fixture sequence ("sequence-1"), the default sequence.
[[nodiscard]] TimelineDocument fixtureDocument(const DocumentShape& shape = {});
[[nodiscard]] TimelineDocument withSequences(const TimelineDocument& document,
                                             std::vector<timeline::TimelineDto> sequences);
[[nodiscard]] TimelineDocument atRevision(const TimelineDocument& document, std::int64_t revision);

// The text form ("ProjectFileException(conflict): ...") of what fn threw, or "" when it threw
// nothing.
[[nodiscard]] std::string failureText(const std::function<void()>& fn);

// The live element of the kernel's current version with that id.
[[nodiscard]] timeline::ElementHandle handleOf(const timeline::TimelineKernel& kernel, const char* id);
// One writer transaction on the current version, published.
void commit(timeline::TimelineKernel& kernel, const std::function<void(timeline::TimelineTransaction&)>& edit);
// One parameter edit of "clip-a": its opacity curve becomes a single key of `value`.
void setOpacity(timeline::TimelineKernel& kernel, double value);

}  // namespace velmor::project::testing
