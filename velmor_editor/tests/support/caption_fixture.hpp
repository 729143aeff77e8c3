#pragma once
// Sequences with a caption track for the caption tests, and a session over a real project folder
// that reads them back through the caption operations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_timeline/model/rational_time.hpp>

namespace velmor::editor::testing {

// A cue of the track: its offset in the track and its length, in seconds.
struct FixtureCue {
  std::string id;
  timeline::RationalTime offset;
  timeline::RationalTime duration;
  std::string text;
};

// Track "role" (payload "role-doc") connected above the primary clip "a" at `start`; its cue
// storyline "cues" holds the extent gap "extent" of `length` (unless `withGap` is false) and the
// cues, whose payloads are "<payloadPrefix><id>". A serial track holds the cues one after another.
struct FixtureTrack {
  timeline::RationalTime start = timeline::RationalTime::zero();
  timeline::RationalTime length = timeline::RationalTime(60, 1);
  std::vector<FixtureCue> cues{};
  std::string language = "en";
  bool serial = false;
  bool withGap = true;
  std::string payloadPrefix = "doc-";
};

// "sequence-1" with the primary clip "a" of `primary` (none for 0) and the track when given.
[[nodiscard]] project::TimelineDocument captionDocument(std::optional<FixtureTrack> track,
                                                        timeline::RationalTime primary = timeline::RationalTime(60, 1),
                                                        project::Json settings = project::Json::object());

[[nodiscard]] inline std::int64_t ticks(std::int64_t numerator, std::int64_t denominator = 1) {
  return numerator * kTicksPerSecond / denominator;
}

inline const SequenceId kCaptionSequence("sequence-1");

// Reads of the fixture's sequence.
class CaptionReads {
 public:
  explicit CaptionReads(EditorSession& session) : session(session) {}
  EditorSession& session;

  [[nodiscard]] const timeline::TimelineQuery& query() const;
  [[nodiscard]] timeline::ElementHandle handle(const std::string& id) const;
  [[nodiscard]] bool exists(const std::string& id) const;
  [[nodiscard]] std::int64_t start(const std::string& id) const;
  [[nodiscard]] std::int64_t duration(const std::string& id) const;
  [[nodiscard]] std::int64_t offset(const std::string& id) const;
  [[nodiscard]] std::string text(const std::string& id) const;
  // The ids of the track's cues in start order, read through listCaptions.
  [[nodiscard]] std::vector<std::string> cueIds(const std::string& roleId) const;

 private:
  mutable timeline::TimelineVersionRef version_;
};

}  // namespace velmor::editor::testing
