/*
 * Turns project payloads into media bindings and checks the values that describe one execution.
 * The resolve path answers an unusable payload with an empty optional, while the constructors
 * refuse bad values by throwing WireArgumentError, so an object that exists has passed its checks.
 * A resolved EditorMediaBinding keeps raw track numbers, and its selection methods turn them into
 * the track selections that an ExecutionMediaBinding takes. ExecutionInput freezes its fields
 * last, after filling in a default frame duration.
 */
#include <velmor_execution/execution_input.hpp>

#include <cmath>
#include <limits>

namespace velmor::execution {

using native_bridge::WireArgumentError;
using project::Json;

// The media goes behind a shared pointer to const, so copies of a binding share one unchangeable
// reference.
ExecutionMediaBinding::ExecutionMediaBinding(MediaReference media, std::optional<TrackSelection> videoSelection,
                                             std::optional<RenderColorSpace> colorSpace,
                                             std::optional<TrackSelection> audioSelection,
                                             std::optional<MediaTrackTiming> audioTiming, std::string pitchPolicy)
    : media_(std::make_shared<const MediaReference>(std::move(media))),
      videoSelection_(videoSelection),
      colorSpace_(colorSpace),
      audioSelection_(audioSelection),
      audioTiming_(audioTiming),
      pitchPolicy_(std::move(pitchPolicy)) {
  // Tests the member, because the parameter has already been moved from by the initialiser list.
  if (pitchPolicy_ != "preserve" && pitchPolicy_ != "shift") {
    throw WireArgumentError("pitchPolicy", "Must be preserve or shift", pitchPolicy_);
  }
  if (!videoSelection_ && !audioSelection_) throw WireArgumentError("A binding must select at least one stream");
}

namespace {
// The index decides whether the stream is selected at all and the id only refines it: index 2 with
// id 257 selects id 257, index 2 alone selects index 2, and an id alone selects nothing.
std::optional<TrackSelection> selection(const std::optional<std::int64_t>& index,
                                        const std::optional<std::int64_t>& id) {
  if (!index) return std::nullopt;
  if (id) return TrackSelection::id(*id);
  return TrackSelection::index(*index);
}

// A data entry that must be absent, null or an integer in [lo, hi]; false when it is none of them.
bool readInteger(const Json& data, const char* key, std::int64_t lo, std::int64_t hi,
                 std::optional<std::int64_t>& out) {
  const auto it = data.find(key);
  // Absent and null count as success but leave out untouched, so the caller sees an empty
  // optional.
  if (it == data.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // Must come before the signed read: 18446744073709551615 would turn into -1 there and pass as a
  // track id. The cast of hi relies on callers passing a bound that is not negative.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return false;
  const auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Resolves all frames or nothing; one missing or non-file asset rejects the sequence, since
// leaving a frame out would move the later ones to other positions.
std::optional<EditorMediaBinding> resolveSequence(const project::PayloadDocument& payload,
                                                  const std::map<std::string, std::string>& assetUris) {
  const auto& assets = payload.assetIds();
  if (assets.empty() || assets.size() > native_bridge::ImageSequenceSource::maxFrames) return std::nullopt;
  std::vector<std::string> uris;
  uris.reserve(assets.size());
  for (const auto& asset : assets) {
    const auto it = assetUris.find(asset);
    if (it == assetUris.end()) return std::nullopt;
    const auto scheme = native_bridge::uriScheme(it->second);
    if (!scheme || *scheme != "file") return std::nullopt;
    uris.push_back(it->second);
  }
  // Malformed durations and rejected constructor arguments surface as exceptions here, and the
  // handler turns them into the same empty result as the other refusals.
  try {
    const auto& data = payload.data().value();
    const auto fd = data.find("frameDuration");
    if (fd == data.end() || !fd->is_object()) return std::nullopt;
    const auto frameDuration = MediaTime::fromMap(*fd);
    if (frameDuration.numerator() <= 0) return std::nullopt;
    // Copied before the list is moved into the sequence on the next line.
    std::string first = uris.front();
    native_bridge::ImageSequenceSource sequence(frameDuration, std::move(uris));
    // The media carries the payload's id because many assets stand behind it; resolve() uses the
    // id of its single asset instead.
    return EditorMediaBinding{MediaReference(payload.id(), std::move(first), std::move(sequence), true), 0,
                              std::nullopt, std::nullopt, std::nullopt};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<TrackSelection> EditorMediaBinding::videoSelection() const {
  return selection(videoTrackIndex, videoTrackID);
}

std::optional<TrackSelection> EditorMediaBinding::audioSelection() const {
  return selection(audioTrackIndex, audioTrackID);
}

std::optional<EditorMediaBinding> EditorMediaBinding::resolve(const project::PayloadDocument* payload,
                                                              const std::map<std::string, std::string>& assetUris) {
  if (!payload) return std::nullopt;
  const auto& type = payload->type();
  if (type == "imageSequence") return resolveSequence(*payload, assetUris);
  const bool video = type == "video";
  const bool audio = type == "audio";
  const bool image = type == "image";
  if (!video && !audio && !image) return std::nullopt;
  if (payload->assetIds().size() != 1) return std::nullopt;
  const auto uri = assetUris.find(payload->assetIds().front());
  if (uri == assetUris.end()) return std::nullopt;
  const auto& data = payload->data().value();
  // The key has to be present but may be null, which leaves that stream unselected.
  if (video && !data.contains("videoTrackIndex")) return std::nullopt;
  if (audio && !data.contains("audioTrackIndex")) return std::nullopt;

  constexpr std::int64_t idLo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t idHi = std::numeric_limits<std::int32_t>::max();
  std::optional<std::int64_t> videoIndex, audioIndex, videoId, audioId;
  // An audio payload's video index is not read, so a video id on such a payload is refused by the
  // pairing check below.
  if (!audio && !readInteger(data, "videoTrackIndex", 0, 65535, videoIndex)) return std::nullopt;
  // An image without an index falls back to track 0, so it still selects a picture.
  if (image && !videoIndex) videoIndex = 0;
  if (!readInteger(data, "audioTrackIndex", 0, 65535, audioIndex)) return std::nullopt;
  if (!readInteger(data, "videoTrackID", idLo, idHi, videoId)) return std::nullopt;
  if (!readInteger(data, "audioTrackID", idLo, idHi, audioId)) return std::nullopt;
  if (image && videoId) return std::nullopt;
  // An id without its index would be silently ignored by selection(), so it is rejected here.
  if ((videoId && !videoIndex) || (audioId && !audioIndex)) return std::nullopt;
  return EditorMediaBinding{MediaReference(payload->assetIds().front(), uri->second, std::nullopt, image), videoIndex,
                            audioIndex, videoId, audioId};
}

std::string toString(ExecutionMotionTarget target) {
  return target == ExecutionMotionTarget::obscureRegion ? "ExecutionMotionTarget.obscureRegion"
                                                        : "ExecutionMotionTarget.visualTransform";
}

ExecutionMotionBinding::ExecutionMotionBinding(ExecutionMotionBindingFields fields) : f_(std::move(fields)) {
  const auto finite = [](double v) { return std::isfinite(v); };
  // The emptiness test has to precede back(). Comparing just the last sample with validUntilMs is
  // enough, because the loop below proves that the times ascend.
  const bool ok = !f_.sourceMedia.empty() && !f_.samples.empty() && f_.samples.back().sourceTimeMs < f_.validUntilMs &&
                  finite(f_.offsetX) && finite(f_.offsetY) && finite(f_.scaleX) && finite(f_.scaleY) && f_.scaleX > 0 &&
                  f_.scaleY > 0;
  if (!ok) throw WireArgumentError("Invalid execution motion binding");
  std::optional<std::int64_t> previous;
  for (const auto& s : f_.samples) {
    // Rectangles must lie inside the unit square: x 0.75 with width 0.25 passes, x 0.75 with width
    // 0.5 does not. Times must strictly increase, so 0, 40, 40 fails at the third sample.
    const bool sampleOk = s.sourceTimeMs >= 0 && finite(s.x) && finite(s.y) && finite(s.width) && finite(s.height) &&
                          s.x >= 0 && s.y >= 0 && s.width > 0 && s.height > 0 && s.x + s.width <= 1 &&
                          s.y + s.height <= 1 && (!previous || s.sourceTimeMs > *previous);
    if (!sampleOk) throw WireArgumentError("Invalid execution motion sample");
    previous = s.sourceTimeMs;
  }
}

ExecutionInput::ExecutionInput(ExecutionInputFields fields) {
  if (!fields.kernel || !fields.version) throw WireArgumentError("An execution input needs a kernel and a version");
  // Filled in before the positivity check, so a duration taken from the kernel's format is tested
  // like a given one.
  if (!fields.frameDuration) {
    const auto& fd = fields.kernel->format().frameDuration();
    fields.frameDuration = MediaTime(fd.numerator(), fd.denominator());
  }
  (void)fields.kernel->changesBetween(fields.kernel->current(), fields.version);
  if (fields.frameDuration->numerator() < 1) throw WireArgumentError("Frame duration must be positive");
  // Comes last because it empties fields; from here on copies of the input share one const record.
  f_ = std::make_shared<const ExecutionInputFields>(std::move(fields));
}

}  // namespace velmor::execution
