/*
 * Turns timed cues into SubRip and WebVTT text. Both writers share the clock format and the text
 * clean-up; they differ in the decimal mark, the cue numbers and the header.
 */
#include <velmor_processing_worker/subtitle_writers.hpp>

#include <fmt/format.h>

namespace velmor::processing_worker {
namespace {

// 3,725,042 ms with a comma gives 01:02:05,042. Two digits are a minimum, so hours from 100 on
// take more.
std::string clock(std::int64_t ms, char separator) {
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1'000 % 60, separator,
                     ms % 1'000);
}

// A blank line would end the cue early in both formats.
std::string withoutBlankLines(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    // A line feed is kept only after other text: "a\n\nb" becomes "a\nb".
    if (c == '\n' && (out.empty() || out.back() == '\n')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::string srtOf(const std::vector<TimedText>& cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, clock(cues[i].startMs, ','), clock(cues[i].endMs, ','),
                       withoutBlankLines(cues[i].text));
  }
  return out;
}

std::string vttOf(const std::vector<TimedText>& cues) {
  std::string out = "WEBVTT\n\n";
  for (const TimedText& cue : cues) {
    // Each search restarts at the beginning, since a replacement can form a new arrow: "--->"
    // becomes "-->" and then "->". Every pass shortens the text, so the loop ends.
    std::string text = withoutBlankLines(cue.text);
    // "-->" inside a cue text would read as a timing line.
    for (std::size_t at; (at = text.find("-->")) != std::string::npos;) text.replace(at, 3, "->");
    out += fmt::format("{} --> {}\n{}\n\n", clock(cue.startMs, '.'), clock(cue.endMs, '.'), text);
  }
  return out;
}

}  // namespace velmor::processing_worker
