// Media preparation of one sequence version for the render plan.

#include <velmor_editor/session/media_preparation.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include <velmor_base/checked.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_execution/editor_execution.hpp>
#include <velmor_execution/execution_compiler.hpp>
#include <velmor_native_bridge/model/wire_error.hpp>

namespace velmor::editor {

namespace {

using execution::EditorExecutionMedia;
using execution::EditorMediaBinding;
using execution::ExecutionMediaBinding;
using native_bridge::MediaInfo;
using native_bridge::RenderColorSpace;
using native_bridge::TrackSelection;
using native_bridge::TrackSelectionKind;
using timeline::PayloadRef;

// The position the selection names among the probed tracks; invalidTrack outside them.
std::size_t locateTrack(const TrackSelection& selection, const std::vector<std::optional<std::int64_t>>& trackIds,
                        const std::string& mediaId) {
  // Stays empty when an id is not found, which the check at the end turns into invalidTrack.
  std::optional<std::size_t> position;
  switch (selection.kind()) {
    case TrackSelectionKind::defaultTrack:
      position = 0;
      break;
    case TrackSelectionKind::id:
      // The wanted id is wrapped in an optional because a probed track may have none; such a track
      // cannot match.
      if (const auto it = std::find(trackIds.begin(), trackIds.end(), std::optional<std::int64_t>(selection.value()));
          it != trackIds.end()) {
        position = static_cast<std::size_t>(it - trackIds.begin());
      }
      break;
    case TrackSelectionKind::ordinal:
      // A negative ordinal becomes a huge unsigned number here and so fails the range check below.
      position = static_cast<std::size_t>(selection.value());
      break;
  }
  // With no probed tracks even the default selection is refused, since position 0 is already
  // outside an empty list.
  if (!position || *position >= trackIds.size()) {
    throw EditorMediaException(EditorMediaError::invalidTrack, mediaId);
  }
  return *position;
}

// The selection of a track index (by id when one is known), or none without an index.
std::optional<TrackSelection> selection(const std::optional<std::int64_t>& index, const std::optional<std::int64_t>& id,
                                        const std::string& mediaId) {
  if (!index) return std::nullopt;
  try {
    // The id is preferred over the index. A value the selection type refuses is rethrown as
    // invalidTrack, so callers get the media id with it.
    return id ? TrackSelection::id(*id) : TrackSelection::index(*index);
  } catch (const native_bridge::WireArgumentError&) {
    throw EditorMediaException(EditorMediaError::invalidTrack, mediaId);
  }
}

// A payload the session does not hold names no asset and counts as available.
bool namesUnavailableAsset(const project::PayloadDocument* payload, const std::set<std::string>& unavailable) {
  if (payload == nullptr) return false;
  return std::any_of(payload->assetIds().begin(), payload->assetIds().end(),
                     [&](const std::string& asset) { return unavailable.contains(asset); });
}

// What the session says about one payload, gathered before the first probe so that the probing
// loop does not read the session again after a suspension.
struct PendingBinding {
  PayloadRef payload;
  EditorMediaBinding binding;
  std::optional<RenderColorSpace> chosenColor;
};

}  // namespace

const char* name(EditorMediaError error) noexcept {
  return error == EditorMediaError::invalidTrack ? "invalidTrack" : "unsupportedColorInterpretation";
}

// The base class is built first, so the message reads mediaId before it is moved into the member.
EditorMediaException::EditorMediaException(EditorMediaError error, std::string mediaId)
    : std::runtime_error("EditorMediaException(" + std::string(name(error)) + ", " + mediaId + ")"),
      error_(error),
      mediaId_(std::move(mediaId)) {}

// The track's length in whole milliseconds, rounded up so that the tail is not cut: 100100/30000 s
// is 3336.67 ms and gives 3337. None for an index outside the timings or a length that is not
// positive.
std::optional<std::int64_t> PreparedEditorMedia::audioTrackDurationMs(std::int64_t trackIndex) const {
  // The sign is tested first, since the cast would turn a negative index into a large one.
  if (trackIndex < 0 || static_cast<std::uint64_t>(trackIndex) >= audioTrackTimings.size()) return std::nullopt;
  const native_bridge::MediaTime& duration = audioTrackTimings[static_cast<std::size_t>(trackIndex)].duration;
  if (duration.numerator() <= 0) return std::nullopt;
  // ceil(n * 1000 / d) is exact on 128 bits (n < 2^63, d < 2^32).
  const checked::i128 scaled = static_cast<checked::i128>(duration.numerator()) * 1000;
  const checked::i128 d = duration.denominator();
  // Adding d - 1 before the division rounds up. A large numerator over a small denominator can
  // exceed 64 bits, hence the saturation.
  return checked::saturate((scaled + d - 1) / d);
}

// Works in two passes: the first collects bindings from the session without suspending, the second
// probes them one after another. A required payload ends up bound, listed as unavailable, or in
// neither when it has no binding or no selected stream. A bad track or colour choice throws and
// ends the whole preparation.
async::Task<EditorExecutionMedia> prepareEditorMedia(EditorMediaProbe probe, timeline::SequenceId sequence,
                                                     const EditorSession& session, bool imageProbingAllowed,
                                                     std::set<std::string> unavailableAssetIds,
                                                     timeline::TimelineVersionRef version,
                                                     std::shared_ptr<EditorMediaMemo> memo) {
  std::vector<PayloadRef> required;
  const auto& kernel = session.timeline(sequence);
  // The memo's last answer is offered to the compiler and then replaced by the new one. The
  // payloads are taken out before the answer is moved into the memo.
  if (memo) {
    auto answer =
        execution::ExecutionCompiler::requiredMedia(kernel, version, memo->required ? &*memo->required : nullptr);
    required = answer.payloads();
    memo->required = std::move(answer);
  } else {
    required = execution::ExecutionCompiler::requiredMedia(kernel, version);
  }

  std::vector<PendingBinding> pending;
  std::unordered_set<PayloadRef> unavailable;
  for (const PayloadRef& payload : required) {
    // Marked before the binding is looked up, so the payload is reported as unavailable even when
    // it has no binding.
    if (namesUnavailableAsset(session.payloadFor(payload.value()).get(), unavailableAssetIds)) {
      unavailable.insert(payload);
    }
    std::optional<EditorMediaBinding> binding = session.mediaBinding(payload.value());
    // A binding that selects no stream has nothing to play.
    if (!binding || (!binding->videoTrackIndex && !binding->audioTrackIndex)) continue;
    std::optional<RenderColorSpace> chosen;
    if (binding->videoTrackIndex)
      chosen = session.mediaColorInterpretation(binding->media.id(), *binding->videoTrackIndex);
    pending.push_back({payload, std::move(*binding), chosen});
  }

  EditorExecutionMedia media;
  for (PendingBinding& entry : pending) {
    // Skipped before the probe, so no file is opened for a payload already known to be missing.
    if (unavailable.contains(entry.payload)) continue;
    const EditorMediaBinding& binding = entry.binding;
    const std::string& mediaId = binding.media.id();
    const std::optional<TrackSelection> video = selection(binding.videoTrackIndex, binding.videoTrackID, mediaId);
    const std::optional<TrackSelection> audio = selection(binding.audioTrackIndex, binding.audioTrackID, mediaId);
    const bool image = binding.media.isImage();
    // A probe is needed for audio, for video that is not an image, and for a still when image
    // probing is allowed. Other images are bound from the selection alone, without colour or
    // timing.
    const bool probed = audio || (!image && video) || (binding.media.isStill() && imageProbingAllowed);

    std::optional<RenderColorSpace> color;
    std::optional<native_bridge::MediaTrackTiming> timing;
    if (probed) {
      const std::optional<MediaInfo> info = co_await probe(binding.media);
      // A probe without an answer costs just this payload, and the rest go on.
      if (!info) {
        unavailable.insert(entry.payload);
        continue;
      }
      if (!image && video) {
        const std::size_t track = locateTrack(*video, info->videoTrackIds, mediaId);
        // The colour list can be indexed by track position when it is as long as the id list; with
        // 2 tracks and 1 colour it says nothing about either track.
        const bool perTrack = info->videoColorSpaces.size() == info->videoTrackIds.size();
        // A chosen colour wins over the probed one but needs the per-track list. Without a choice,
        // rec709 fills in for a track whose colour is unknown, and a known colour leaves the field
        // empty.
        if (entry.chosenColor) {
          if (!perTrack) throw EditorMediaException(EditorMediaError::unsupportedColorInterpretation, mediaId);
          color = entry.chosenColor;
        } else if (perTrack && !info->videoColorSpaces[track]) {
          color = RenderColorSpace::rec709;
        }
      }
      if (audio) {
        const std::size_t track = locateTrack(*audio, info->audioTrackIds, mediaId);
        // The position was found in the id list, while the timing comes from a separate list that
        // may be shorter.
        if (track >= info->audioTracks.size()) {
          throw EditorMediaException(EditorMediaError::invalidTrack, mediaId);
        }
        timing = info->audioTracks[track];
      }
    }
    media.mediaBindings[entry.payload] =
        std::make_shared<const ExecutionMediaBinding>(binding.media, video, color, audio, timing);
  }
  // Moved out last, because the loop both reads this set and adds to it.
  media.unavailable = std::move(unavailable);
  co_return media;
}

}  // namespace velmor::editor
