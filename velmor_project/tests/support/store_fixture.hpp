#pragma once
// Shared by the store's repository, project and save-session tests: a timeline document over the
// fixture sequence with every payload it refers to, and ways to read what a failure said.

#include <velmor_project/model/documents.hpp>
#include <velmor_project/project_exception.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace velmor::project::testing
