#pragma once
// Whether declared outcomes hold, from the project state alone: a clip's name and static
// parameter values (and optionally the unchanged layout), a translation that kept its source's
// cue timings over an unreplaced source, a beat-cut plan carried out. Structural only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <velmor_async/task.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

// What one expectation is checked against.
struct EditorOutcomeEvidence {
  Json timeline;                 // a timeline query result with parameters
  std::optional<Json> captions;  // the caption listing without a role
  std::vector<Json> sourceCues;  // every cue of the source role, in listing order
  std::vector<Json> targetCues;  // every cue of the target role
};

// The issues of one expectation ("clip", "translation", "beatCuts", "beatSequence"), in detection
// order; EditorTypeException or EditorFormatException for an expectation of the wrong shape.
[[nodiscard]] std::vector<Json> verifyEditorOutcome(const EditorExpectation& expectation,
                                                    const EditorOutcomeEvidence& evidence);

class EditorSession;

// The VerifyEditorOutcomes command: the saved timeline (query with parameters) and, for each
// translation, the caption listing and every cue of its two roles, all read through the session's
// commands under one session version; then each expectation checked. The report: {"version",
// "issues" (a "saveState" issue first when the timeline is not saved), "verified",
// "semanticQuality": "unverified", "artifactHash"}. CommandRejected "staleVersion" "State changed
// during verification" when the version moved during a read or before the report; "limit",
// "invalidCursor" or "incomplete" from reading cues.
[[nodiscard]] async::Task<Json> verifyCurrentEditorOutcomes(EditorSession& session, timeline::SequenceId sequence,
                                                            std::vector<EditorExpectation> expectations);

// Lowercase hexadecimal SHA-256 of the value's compact JSON text.
[[nodiscard]] std::string editorEvidenceHash(const Json& value);
// {"primaryClipIds", "clips": [{"clipId", "structure", "start", "duration", "sourceRange",
// "connection"}]}, values as given.
[[nodiscard]] Json editorLayout(const Json& timeline);
// The "roleId" of every track of a caption listing, sorted.
[[nodiscard]] Json editorTrackIds(const Json& captions);

namespace detail {

// Every cue of one role, read in pages of 100 from offset 0 by `readPage` (a caption listing page:
// "cues", "total", "nextOffset"). CommandRejected "limit" "Caption verification limit" past 20,000
// cues, "invalidCursor" "Invalid caption cursor" for a cursor that does not advance or follows an
// empty page, "incomplete" "Incomplete captions" when the cues read are not the last total.
[[nodiscard]] async::Task<std::vector<Json>> collectRoleCues(
    std::function<async::Task<Json>(std::int64_t offset, std::int64_t limit)> readPage);

// The JSON text of [start, duration] of every cue, sorted.
[[nodiscard]] std::vector<std::string> cueTimings(const std::vector<Json>& cues);
// The elements of `a` without a partner in `b`, counting repeats, in the order of `a`.
[[nodiscard]] std::vector<std::string> timingDifference(const std::vector<std::string>& a,
                                                        const std::vector<std::string>& b);

}  // namespace detail

}  // namespace velmor::editor
