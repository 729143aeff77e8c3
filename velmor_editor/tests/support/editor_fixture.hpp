#pragma once
// Small sequences for the editor's tests, written in the exchange form.

#include <cstdint>
#include <string>
#include <vector>

#include <velmor_editor/commands/result.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_timeline/engine/kernel.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor::testing {

inline constexpr std::int64_t kTicksPerSecond = 1'411'200'000;

// The failure's message ("<code>: <message>" for a rejection), or "no failure".
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const timeline::TimelineFailure& e) {
    return e.message();
  } catch (const CommandRejected& e) {
    return e.code() + ": " + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// A keyframe at a source second: {seconds, value, interpolation}.
struct Key {
  timeline::RationalTime at;
  double value;
  timeline::ParameterInterpolation interpolation = timeline::ParameterInterpolation::linear;
};

[[nodiscard]] timeline::ParameterCurveDto curve(const std::string& id, double value, std::vector<Key> keys = {},
                                                double bound = 1'000'000);

// One content clip of `seconds` on a primary storyline, with the given curves and retime segments.
[[nodiscard]] timeline::TimelineKernel clipKernel(std::int64_t seconds, std::vector<timeline::ParameterCurveDto> curves,
                                                  std::vector<timeline::RetimeSegmentDto> retime = {});

// "sequence-1": primary storyline "primary" of clips "a" and "b" (two seconds each, payloads
// "payload-a" and "payload-b" of type video), clip "c" connected above "a"; frames of 1/25 s.
[[nodiscard]] timeline::TimelineDto editorSequence(const std::string& id = "sequence-1");
// Timeline "timeline-1" of those sequences (by default the one above) with its payloads and settings.
[[nodiscard]] project::TimelineDocument editorDocument(project::Json settings = project::Json::object(),
                                                       std::vector<timeline::TimelineDto> sequences = {});

}  // namespace velmor::editor::testing
