// The exchange form as the kernel takes and gives it: a stored sequence read back imports into a
// kernel whose export writes the same text.
#include <gtest/gtest.h>

#include "support/sequence_object.hpp"
#include "support/timeline_fixture.hpp"
#include <velmor_project/persistence/timeline_codec.hpp>
#include <velmor_timeline/engine/kernel.hpp>

namespace velmor::project {
namespace {

using timeline::TimelineKernel;

TEST(CodecAndKernel, AReadSequenceImportsAndExportsToTheSameText) {
  const std::string stored = writeJson(testing::sequenceObject(testing::fixtureSequence()));
  const timeline::TimelineDto read = decodeTimelineDto(readJson(stored));
  const TimelineKernel kernel = TimelineKernel::importDto(read);
  EXPECT_TRUE(kernel.matchesDto(read));
  EXPECT_EQ(writeJson(testing::sequenceObject(kernel.exportDto())), stored);
}

}  // namespace
}  // namespace velmor::project
