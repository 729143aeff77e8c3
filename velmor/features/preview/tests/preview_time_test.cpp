// The preview tool bars' tick arithmetic: the read-outs, the seek's landing and the two steps.
#include <velmor/features/preview/preview_time.hpp>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace velmor::features::preview::detail {
namespace {

using timeline::RationalTime;

constexpr std::int64_t kSecond = kTicksPerSecond;
constexpr std::int64_t kFrame30 = kSecond / 30;

TEST(PreviewTimeTest, TheToolBarReadsHoursMinutesSecondsAndFrames) {
  // Negative ticks read as zero, fields round down (one tick short of a second is still frame 29),
  // and the hours may outgrow two digits. The last case counts frames, not clock time: 5 s in
  // frames of 2.5 s is 2 frames, and at one frame a second that reads as 2 seconds.
  const struct {
    std::int64_t ticks;
    RationalTime frame;
    const char* text;
  } cases[] = {
      {0, RationalTime(1, 30), "00:00:00:00"},
      {-5, RationalTime(1, 30), "00:00:00:00"},
      {kSecond, RationalTime(1, 30), "00:00:01:00"},
      {kSecond - 1, RationalTime(1, 30), "00:00:00:29"},
      {3600 * kSecond, RationalTime(1, 30), "01:00:00:00"},
      {100 * 3600 * kSecond, RationalTime(1, 24), "100:00:00:00"},
      // 1001/30000 rounds to 30 frames a second: the frame field counts 0 … 29.
      {29 * (kSecond * 1001 / 30000), RationalTime(1001, 30000), "00:00:00:29"},
      {30 * (kSecond * 1001 / 30000), RationalTime(1001, 30000), "00:00:01:00"},
      // A frame of 2.5 s still counts at least one frame a second.
      {5 * kSecond, RationalTime(5, 2), "00:00:02:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolbarTime(c.ticks, c.frame), c.text)
        << c.ticks << " at " << c.frame.numerator() << "/" << c.frame.denominator();
  }
  EXPECT_EQ(frameTicks(RationalTime(1, 30)), kFrame30);
  EXPECT_EQ(frameTicks(RationalTime(0, 1)), kFrame30) << "no frame falls back to 30 fps";
}

TEST(PreviewTimeTest, TheFullScreenBarReadsMinutesUntilAnHour) {
  EXPECT_EQ(fullscreenTime(0), "00:00");
  // One second below the switch to hours. The hour is not padded, so 3600 s reads 1:00:00, while
  // minutes and seconds keep two digits.
  EXPECT_EQ(fullscreenTime(3599 * kSecond), "59:59");
  EXPECT_EQ(fullscreenTime(3600 * kSecond), "1:00:00");
  EXPECT_EQ(fullscreenTime(36000 * kSecond), "10:00:00");
  EXPECT_EQ(fullscreenTime(kSecond - 1), "00:00") << "frames are not shown";
}

TEST(PreviewTimeTest, SeeksLandWithinTheTimelineAndStepsKeepOrSnapTheirOffset) {
  // Ten frames, numbered 0 to 9. The duration itself is already one past the last frame's start,
  // so seeking exactly there is pulled back to 9 frames as well.
  const std::int64_t duration = 10 * kFrame30;
  EXPECT_EQ(seekTarget(duration * 2, duration, kFrame30), 9 * kFrame30) << "past the end: the last frame's start";
  EXPECT_EQ(seekTarget(duration, duration, kFrame30), 9 * kFrame30);
  EXPECT_EQ(seekTarget(-1, duration, kFrame30), 0);
  EXPECT_EQ(seekTarget(5, 0, kFrame30), 0) << "nothing to land on";

  // The tool bar keeps the offset within the frame; the full-screen bar snaps to frame starts.
  EXPECT_EQ(toolbarStepTarget(kFrame30 + 7, kFrame30, 1), 2 * kFrame30 + 7);
  EXPECT_EQ(toolbarStepTarget(kFrame30 + 7, kFrame30, -1), 7);
  // Adding a frame to the largest value would overflow a signed integer, so the step stays at the
  // maximum.
  EXPECT_EQ(toolbarStepTarget(std::numeric_limits<std::int64_t>::max(), kFrame30, 1),
            std::numeric_limits<std::int64_t>::max());
  // From a position off the frame starts, back gives 0 and forward 94,080,000; the offset is
  // dropped both ways, where toolbarStepTarget would carry it along.
  EXPECT_EQ(frameBoundaryStep(50'000'000, kFrame30, duration, -1), 0);
  EXPECT_EQ(frameBoundaryStep(50'000'000, kFrame30, duration, 1), 94'080'000);
  // A step forward may rest on the duration itself, unlike seekTarget, which stops at the last
  // frame's start.
  EXPECT_EQ(frameBoundaryStep(duration, kFrame30, duration, 1), duration) << "held within the duration";
  EXPECT_EQ(frameBoundaryStep(0, kFrame30, duration, -1), 0);
}

}  // namespace
}  // namespace velmor::features::preview::detail
