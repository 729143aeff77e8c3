#pragma once
// EditorPropertyCommands: the property and clip edit commands that a session serves directly, and
// the steps they share (the clip and its start, exact tick conversion, property publication).
//
// Every command begins with the session's open check; each publishes one commit or nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velmor_editor/commands/clip_effect.hpp>
#include <velmor_editor/commands/clip_mask.hpp>
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::editor {

class DeleteClip;
class EditCommand;
class EditKeyframe;
class MoveClip;
class SetClipTransform;
class TrimClip;

// The property commands of the command set that this session serves directly.
class EditorPropertyCommands {
 public:
  explicit EditorPropertyCommands(EditorSession& session) : session_(session) {}
  // CommandRejected "invalidCanvas" "Invalid canvas dimensions".
  void setCanvas(const ProjectCanvas& canvas);
  // CommandRejected "invalidMedia" "Invalid media color target".
  void setMediaColor(const std::string& assetId, std::int64_t trackIndex, std::optional<MediaColorSpace> colorSpace);

  // Runs a property edit command, observed under the command's operation name.
  void applyEdit(const SequenceId& sequence, const EditCommand& command);
  // The transform at the playhead changed by `edit`, keyed where its channel is animated.
  void setTransform(const std::function<ClipTransform(const ClipTransform&)>& edit, const std::string& clipId,
                    const SequenceId& sequence, std::int64_t playheadTick);
  // 1 to 64 keyframe edits on one clip, published as one curve per parameter id.
  void editKeyframes(const SequenceId& sequence, const std::vector<EditKeyframe>& edits);
  // The inspector's key button: without an action, removes the keys at the playhead when every id
  // has one, else keys each id at its current value.
  void editKeyframeChannel(const std::string& clipId, const std::vector<std::string>& parameterIds,
                           const SequenceId& sequence, std::int64_t playheadTick,
                           std::optional<KeyframeAction> action = std::nullopt,
                           std::optional<KeyInterpolation> interpolation = std::nullopt);
  // Gain (keyed at the tick when the gain is animated) and mute; unmuting a detached clip takes
  // its sound back.
  void setAudio(const std::string& clipId, std::optional<bool> muted, const SequenceId& sequence,
                std::optional<double> db = std::nullopt, std::optional<std::int64_t> tick = std::nullopt);

  // Masks.
  void setMask(const std::string& clipId, const std::string& maskId, const SequenceId& sequence,
               std::int64_t playheadTick, const ClipMask& mask);
  void addMask(const std::string& clipId, const std::string& maskId, const SequenceId& sequence, ClipMaskShape shape,
               std::int64_t playheadTick);

  // Effects and strokes; every one resolves the clip and the playhead first.
  void addEffect(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                 const std::string& effectId, ClipEffectType type);
  void setEffect(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                 const std::string& effectId, const ParameterValues& changes);
  void removeEffect(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                    const std::string& effectId);
  void configureEffects(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                        const std::optional<std::string>& effectId, std::optional<bool> enabled,
                        const std::optional<std::vector<std::string>>& order);
  void changeEffectType(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                        const std::string& effectId, ClipEffectType type);
  void addStroke(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                 const std::string& strokeId);
  void setStroke(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                 const std::string& strokeId, const ParameterValues& changes);
  void removeStroke(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                    const std::string& strokeId);
  void configureStrokes(const std::string& clipId, const SequenceId& sequence, std::int64_t playheadTick,
                        const std::optional<std::string>& strokeId, std::optional<bool> enabled,
                        const std::optional<std::vector<std::string>>& order);
  // Timeline clip commands; each publishes one layout edit or nothing. CommandRejected
  // "missingClip"; planning failures become "invalidEdit".
  void deleteClip(const SequenceId& sequence, const DeleteClip& command);
  // CommandRejected "invalidIndex" unless the clip is in the primary storyline and the index is
  // within it.
  void moveClip(const SequenceId& sequence, const MoveClip& command);
  // CommandRejected "sourceRange" for a duration the clip's media cannot give.
  void trimClip(const SequenceId& sequence, const TrimClip& command);
  // 1 to 1024 distinct clips split at `at`, or deleted without it.
  void editClips(const SequenceId& sequence, const std::vector<std::string>& clipIds,
                 const std::optional<CommandTime>& at = std::nullopt);
  // The clip cut at the absolute tick; planning failures pass through.
  void splitClip(const SequenceId& sequence, const timeline::ElementId& clip, std::int64_t tick);
  // The clip dropped into the primary storyline at the tick, or hung above or below it starting
  // there; nothing when it is already there. CommandRejected "invalidTime" "Placement exceeds
  // timeline bounds"; planning failures pass through.
  void placeClip(const SequenceId& sequence, const timeline::ElementId& clip, std::int64_t tick, ClipPlacement side);

  // A random version-4 UUID for new effects, strokes and masks.
  [[nodiscard]] static std::string newEffectId();

  // Steps shared by the property commands.
  struct ClipContext {
    timeline::ElementHandle handle;
    timeline::ElementRecord record;
    std::int64_t start = 0;
  };
  // CommandRejected "missingClip", "invalidClip" (with `visual`), "ambiguousOccurrence".
  [[nodiscard]] ClipContext clipContext(const SequenceId& sequence, const timeline::ElementId& clip, bool visual);
  // The clip-local tick of the time; CommandRejected "invalidTime" "Time is outside clip".
  [[nodiscard]] static std::int64_t localTime(const ClipContext& context, const CommandTime& time);
  // Exact tick conversion; the clock's failures for a time that is no whole number of ticks.
  [[nodiscard]] static std::int64_t ticks(const CommandTime& time);
  [[nodiscard]] static CommandTime commandTime(std::int64_t ticks);
  // Nothing when both lists are empty.
  void publishProperties(const SequenceId& sequence, const timeline::ElementId& clip,
                         const std::vector<ParameterCurveDto>& curves, const std::vector<std::string>& remove = {},
                         const std::map<std::string, std::string>& targets = {});

 private:
  // CommandRejected "staleVersion" "Edit context has changed".
  void checkVersion(const std::optional<std::string>& expected) const;
  void dispatch(const SequenceId& sequence, const EditCommand& command);
  void setClipTransform(const SequenceId& sequence, const SetClipTransform& command);
  void editKeyframesNow(const SequenceId& sequence, const std::vector<EditKeyframe>& edits);
  void setAudioNow(const std::string& clipId, std::optional<bool> muted, const SequenceId& sequence,
                   std::optional<double> db, std::optional<std::int64_t> tick);
  void editMask(const SequenceId& sequence, const class EditMask& command);
  [[nodiscard]] ParameterCurveDto keyframeCurve(const ClipContext& context, const EditKeyframe& edit,
                                                const std::map<std::string, ParameterCurveDto>& produced);
  void validateDistortion(const timeline::ElementRecord& element, const std::vector<ParameterCurveDto>& curves) const;
  // An effect or stroke command observed as `operation`: the visual clip and the local playhead
  // resolved, then `body` gives the curves and removals to publish.
  void layerCommand(const char* operation, const SequenceId& sequence, const std::string& clipId,
                    std::int64_t playheadTick, bool observeTick,
                    const std::function<std::pair<std::vector<ParameterCurveDto>, std::vector<std::string>>(
                        const ClipContext&, std::int64_t)>& body);

  EditorSession& session_;
};

}  // namespace velmor::editor
