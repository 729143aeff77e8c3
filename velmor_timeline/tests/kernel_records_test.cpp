#include <velmor_timeline/engine/kernel_records.hpp>

#include <gtest/gtest.h>

namespace velmor::timeline {
namespace {

TEST(KernelRecordsTest, ConnectionCopyWithKeepsIdAndTarget) {
  const ConnectionRecord record(ConnectionId("c"), ElementHandle(1, 1), ElementHandle(2, 1), 10, 3);
  const ConnectionRecord moved = record.copyWith({.anchor = ElementHandle(4, 2), .targetTime = 0});
  EXPECT_EQ(moved.id(), ConnectionId("c"));
  EXPECT_EQ(moved.target(), ElementHandle(2, 1));
  EXPECT_EQ(moved.anchor(), ElementHandle(4, 2));
  EXPECT_EQ(moved.anchorTime(), 10);
  EXPECT_EQ(moved.targetTime(), 0);
  const ConnectionRecord same = record.copyWith({});
  EXPECT_EQ(same.anchor(), record.anchor());
  EXPECT_EQ(same.anchorTime(), 10);
  EXPECT_EQ(same.targetTime(), 3);
}

}  // namespace
}  // namespace velmor::timeline
