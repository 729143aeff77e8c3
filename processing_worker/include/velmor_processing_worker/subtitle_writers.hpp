#pragma once
// SubRip and WebVTT texts of timed cues.

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::processing_worker {

struct TimedText {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;
};

std::string srtOf(const std::vector<TimedText>& cues);
std::string vttOf(const std::vector<TimedText>& cues);

}  // namespace velmor::processing_worker
