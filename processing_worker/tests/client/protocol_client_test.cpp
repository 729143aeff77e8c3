// Task lines the worker cannot take, through the application's processing client.

#include <gtest/gtest.h>

#include "support/worker_harness.hpp"

namespace velmor::processing_worker::testing {
namespace {

namespace nb = native_bridge;

// A request whose task line is given as it stands.
class LiteralTaskRequest final : public nb::NativeProcessingRequest {
 public:
  explicit LiteralTaskRequest(nb::WireMap map) : map_(std::move(map)) {}
  // Handing the map over unchanged lets a test send members and types that a typed request would
  // not produce.
  [[nodiscard]] nb::WireMap toNativeJson() const override { return map_; }

 private:
  nb::WireMap map_;
};

// The cases fail at different depths: in the outer task check, in the choice of engine, and in the
// engine's own member check.
TEST(WorkerProtocolTest, TaskLinesItCannotTakeFailWithTheirReason) {
  WorkerHarness harness;
  const std::string destination = (harness.scratch / "out").string();
  struct TaskCase {
    const char* name;
    nb::WireMap line;
    Outcome outcome;
  };
  // The separateVocals cases also lack members such as source and model, so they expect the
  // unknown member to be named ahead of what is missing.
  for (const TaskCase& c : std::vector<TaskCase>{
           {"unknown operation",
            {{"taskId", 1}, {"operation", {{"type", "frobnicate"}, {"destination", destination}}}},
            Outcome{{"invalidRequest", "Unknown operation \"frobnicate\""}}},
           {"unknown task member",
            {{"taskId", 1}, {"operation", {{"type", "separateVocals"}}}, {"extra", true}},
            Outcome{{"invalidRequest", "Unknown task member \"extra\""}}},
           {"unknown operation member",
            {{"taskId", 1}, {"operation", {{"type", "separateVocals"}, {"destination", destination}, {"pitch", 2}}}},
            Outcome{{"invalidRequest", "Unknown operation member \"pitch\""}}},
           {"operation without a type",
            {{"taskId", 1}, {"operation", {{"destination", destination}}}},
            Outcome{{"invalidRequest", "Task operation has no type"}}}}) {
    // Names the case in a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    auto task = harness.client->execute(LiteralTaskRequest(c.line));
    EXPECT_EQ(harness.failure(task), c.outcome);
  }
  // Checked once after the loop, because one harness and one destination path serve all the cases.
  EXPECT_TRUE(harness.leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(destination));
}

}  // namespace
}  // namespace velmor::processing_worker::testing
