/*
 * Decides whether a transcode request can become a Windows proxy, and with which size, tracks and
 * losses. check_proxy_rules does the judging and yields a plan that lists the losses without
 * weighing them against the request. plan_proxy and evaluate_proxy both start from that plan: the
 * first fails when a loss was not allowed, the second reports the same case as a lossy fallback.
 * The checks run in a fixed order, so a request that breaks several rules reports the first one
 * met.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../detail/service_failure.hpp"
#include <velmor_media/proxies.hpp>

namespace velmor::media {
namespace {

using detail::fail;
using Kind = MediaServiceErrorKind;
using windows_media_foundation::TrackKind;

// Attached as the detail of each refusal made through unsupported_profile, next to a readable
// message.
constexpr std::string_view kUnsupportedProfile = "reason=unsupportedProfile;capability=media.proxy";

std::unexpected<MediaServiceError> unsupported_profile(std::string message) {
  return fail(Kind::unsupported, std::move(message), std::string(kUnsupportedProfile));
}

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// The path's components; both slashes separate, empty and "." components are dropped, and a
// leading separator is a root component of its own.
std::vector<std::string_view> path_components(std::string_view path) {
  // The views point into the caller's string, which must outlive them. "/a//./b" gives "/", "a",
  // "b"; a ".." is kept as it stands, not resolved.
  std::vector<std::string_view> components;
  if (!path.empty() && is_separator(path.front())) components.emplace_back("/");
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && is_separator(path[at])) ++at;
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const auto component = path.substr(at, end - at);
    if (!component.empty() && component != ".") components.push_back(component);
    at = end;
  }
  return components;
}

// A normal last component: not empty, not only a root, not the parent or current folder.
bool has_file_name(std::string_view path) {
  // Trailing separators are skipped first, so "out/" is judged by "out" and passes, while "out/.."
  // and "/" fail.
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_separator(path[begin - 1])) --begin;
  const auto last = path.substr(begin, end - begin);
  return !last.empty() && last != "." && last != "..";
}

bool path_exists(const std::string& path) {
  // stat follows symbolic links, so a link to an existing file counts as existing.
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// Puts the working directory before a relative path. A leading slash or backslash marks the path
// as absolute, and it is returned unchanged.
MediaResult<std::string> absolute_destination(const std::string& destination) {
  if (!destination.empty() && is_separator(destination.front())) return destination;
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer was too short, so it doubles from 4096 bytes. The size test bounds
    // the growth: after a failure at 2 MiB the loop gives up, and other errors end it at once.
    if (errno != ERANGE || buffer.size() > (1U << 20)) {
      return fail(Kind::unavailable, "cannot resolve the proxy destination", std::strerror(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data()) + "/" + destination;
}

// Keeps the order of the summary, so front() is the first track of its kind, which the rules below
// treat as the default. The pointers need the summary to stay alive and unchanged.
std::vector<const NativeTrack*> tracks_of(const MediaSummary& summary, TrackKind kind) {
  std::vector<const NativeTrack*> found;
  for (const auto& track : summary.tracks) {
    if (track.kind == kind) found.push_back(&track);
  }
  return found;
}

// A track ID in requests and plans is the stream index, not a position among tracks of one kind.
std::int32_t track_id(const NativeTrack& track) noexcept { return static_cast<std::int32_t>(track.stream_index); }

struct AudioChoice {
  bool include = false;
  std::optional<std::int32_t> track;
};

// Settles whether the proxy carries audio and which source track it comes from. At most one track
// is kept, so "all" gives the same choice as "first"; the tracks left out show up later in
// plan_losses.
MediaResult<AudioChoice> choose_audio(const ProxyAudioSelection& selection,
                                      const std::vector<const NativeTrack*>& audio) {
  using Selection = ProxyAudioSelection::Kind;
  bool include = false;
  switch (selection.kind) {
    case Selection::none:
      break;
    case Selection::first:
    case Selection::all:
      include = !audio.empty();
      break;
    case Selection::trackIDs: {
      const auto& ids = selection.track_ids;
      // Duplicates are looked for before the single-track rule, so the list {1, 1} is an invalid
      // argument and {1, 2} an unsupported profile.
      for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
          if (ids[i] == ids[j])
            return fail(Kind::invalidArgument, "explicit proxy audio track IDs must be nonempty and unique");
        }
      }
      if (ids.empty()) return fail(Kind::invalidArgument, "explicit proxy audio track IDs must be nonempty and unique");
      // The emptiness tests come first because front() on an empty vector is undefined.
      if (ids.size() != 1 || audio.empty() || ids.front() != track_id(*audio.front())) {
        return unsupported_profile("Windows MediaTranscoder can only retain the default audio track");
      }
      include = true;
      break;
    }
  }
  AudioChoice choice{.include = include, .track = std::nullopt};
  // In each branch above, include is true only with at least one audio track, so front() is valid
  // here.
  if (include) choice.track = track_id(*audio.front());
  return choice;
}

// Lists what the source has and the proxy will not carry, whether or not the request allows it.
std::vector<CapabilityLoss> plan_losses(const MediaSummary& summary, const NativeTrack& video,
                                        const std::vector<const NativeTrack*>& videos,
                                        const std::vector<const NativeTrack*>& audio,
                                        const ProxyAudioSelection& selection, bool include_audio) {
  std::vector<CapabilityLoss> losses;
  if (video.hdr) losses.push_back(CapabilityLoss::hdr);
  if (video.has_alpha) losses.push_back(CapabilityLoss::alpha);
  // Two audio tracks with audio included give 2 > 1, a loss. One track with audio included gives 1
  // > 1, no loss, and one track with selection "none" is a loss.
  const bool dropped_audio =
      selection.kind == ProxyAudioSelection::Kind::none ? !audio.empty() : audio.size() > (include_audio ? 1U : 0U);
  bool other_kind = false;
  for (const auto& track : summary.tracks) {
    other_kind = other_kind || (track.kind != TrackKind::Video && track.kind != TrackKind::Audio);
  }
  // Extra video, dropped audio and tracks of other kinds share one loss value, which is added at
  // most once.
  if (videos.size() > 1 || dropped_audio || other_kind) losses.push_back(CapabilityLoss::additionalTracks);
  return losses;
}

// Two losses read as "[Hdr, Alpha]" in the refusal message.
std::string loss_list(const std::vector<CapabilityLoss>& losses) {
  std::string text = "[";
  for (std::size_t i = 0; i < losses.size(); ++i) {
    if (i > 0) text += ", ";
    text += capability_loss_display_name(losses[i]);
  }
  return text + "]";
}

bool allowed(const TranscodeRequest& request, CapabilityLoss loss) {
  return std::find(request.allowed_losses.begin(), request.allowed_losses.end(), loss) != request.allowed_losses.end();
}

// Keeps the order of the given losses; an empty result means the request accepts them all.
std::vector<CapabilityLoss> unallowed_losses(const TranscodeRequest& request,
                                             const std::vector<CapabilityLoss>& losses) {
  std::vector<CapabilityLoss> left;
  for (auto loss : losses) {
    if (!allowed(request, loss)) left.push_back(loss);
  }
  return left;
}

}  // namespace

std::string_view capability_loss_display_name(CapabilityLoss loss) noexcept {
  switch (loss) {
    case CapabilityLoss::hdr:
      return "Hdr";
    case CapabilityLoss::alpha:
      return "Alpha";
    case CapabilityLoss::colorMetadata:
      return "ColorMetadata";
    case CapabilityLoss::additionalTracks:
      return "AdditionalTracks";
  }
  // Reached only by a value outside the enumeration.
  return "Hdr";
}

// Scales one side to an even number of at least 2. 1079 at 0.5 is 539.5 and rounds to 540; 5 at
// 1.0 stays 5 and is raised to 6; 1 at 0.1 rounds to 0 and becomes 2.
MediaResult<std::uint32_t> scale_proxy_dimension(std::uint32_t dimension, double scale) {
  double v = std::round(static_cast<double>(dimension) * scale);  // halves away from zero
  v = std::max(v, 2.0);
  // The limit is the largest even 32-bit value, so the increment below cannot wrap. The negated
  // comparison also refuses NaN, which passes through std::max unchanged; converting either to an
  // integer would be undefined.
  if (!(v <= 4'294'967'294.0)) return fail(Kind::invalidArgument, "scaled proxy dimensions exceed native limits");
  auto scaled = static_cast<std::uint32_t>(v);
  if (scaled % 2 != 0) ++scaled;
  return scaled;
}

// Checks the request itself first, then the source file, then its tracks. The result carries the
// losses unjudged, and callers must compare them with the allowed ones.
MediaResult<ProxyPlan> check_proxy_rules(const TranscodeRequest& request, const ProxyContext& context) {
  const double scale = request.profile.scale;
  // Scale may only shrink or keep the size: 1.0 passes, while 0, negative, infinite and NaN values
  // are refused.
  if (!std::isfinite(scale) || !(scale > 0.0) || scale > 1.0) {
    return fail(Kind::invalidArgument, "proxy scale must be in (0, 1]");
  }
  if (!has_file_name(request.destination)) {
    return fail(Kind::invalidArgument, "proxy destination must include a file name");
  }
  if (path_exists(request.destination)) return fail(Kind::invalidArgument, "proxy destination already exists");
  auto source = resolve_media_source(request.source);
  if (!source) return std::unexpected(std::move(source.error()));
  auto destination = absolute_destination(request.destination);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // Compares components, not raw text, so "/a//b.mp4" and "/a/./b.mp4" count as the same path. The
  // destination must be absolute by now for the comparison to mean anything.
  if (path_components(source->native()) == path_components(*destination)) {
    return fail(Kind::invalidArgument, "proxy destination must differ from its source");
  }
  auto summary = lookup_backend_assessment(context.assessment_registry, *source, [] { return false; });
  if (!summary) return std::unexpected(service_error_from_media_error(summary.error()));

  for (const auto& track : summary->tracks) {
    // One software-decoded track refuses the whole source, even if that track was not selected.
    if (track.software) {
      return unsupported_profile("This container requires FFmpeg decoding; native proxy transcoding is unavailable");
    }
  }
  if (summary->is_protected) return unsupported_profile("protected media cannot be used as a Windows proxy source");
  const auto videos = tracks_of(*summary, TrackKind::Video);
  const NativeTrack* video = nullptr;
  if (request.video_track_id) {
    for (const auto* candidate : videos) {
      if (track_id(*candidate) == *request.video_track_id) {
        video = candidate;
        break;
      }
    }
    if (video == nullptr) return fail(Kind::invalidArgument, "selected proxy video track does not exist");
  } else {
    // Without an explicit ID the first video track is used. Either branch leaves video non-null
    // and videos non-empty, which the next test depends on.
    if (videos.empty()) return fail(Kind::missingTrack, "media source has no video track");
    video = videos.front();
  }
  // Compares the tracks by value, not by address. A later track can be named by ID, but it is
  // refused here unless it equals the first.
  if (!(*video == *videos.front())) {
    return unsupported_profile("Windows MediaTranscoder can only select the default video track");
  }
  if (request.profile.codec == ProxyCodec::proRes422Proxy) {
    return unsupported_profile("Windows MediaTranscoder has no ProRes 422 Proxy profile");
  }
  // A missing width and a width of zero are treated alike; the value is dereferenced below only
  // after this test.
  if (video->display_width.value_or(0) == 0) {
    return fail(Kind::invalidArgument, "proxy source does not declare a video width");
  }
  if (video->display_height.value_or(0) == 0) {
    return fail(Kind::invalidArgument, "proxy source does not declare a video height");
  }
  auto width = scale_proxy_dimension(*video->display_width, scale);
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = scale_proxy_dimension(*video->display_height, scale);
  if (!height) return std::unexpected(std::move(height.error()));
  // Tested on the scaled size: 1280x720 at 1.0 passes because 720 is 45 times 16, while 1920x1080
  // at 0.5 gives 960x540 and fails because 540 leaves 12.
  if (request.profile.codec == ProxyCodec::hevc && (*width % 16 != 0 || *height % 16 != 0)) {
    return unsupported_profile("the Windows HEVC profile requires 16-pixel-aligned proxy dimensions");
  }
  const auto audio = tracks_of(*summary, TrackKind::Audio);
  auto choice = choose_audio(request.profile.audio_selection, audio);
  if (!choice) return std::unexpected(std::move(choice.error()));

  // Moving the source path out is fine here: the track pointers used by the other fields refer to
  // the summary, not to the path.
  return ProxyPlan{
      .source = std::move(*source),
      .losses = plan_losses(*summary, *video, videos, audio, request.profile.audio_selection, choice->include),
      .audio_track = choice->track,
      .video_track = track_id(*video),
      .width = *width,
      .height = *height,
      .codec = request.profile.codec,
      .include_audio = choice->include,
      .source_is_hdr = video->hdr};
}

// The strict form used before work starts: a loss the request did not allow becomes an error that
// names it.
MediaResult<ProxyPlan> plan_proxy(const TranscodeRequest& request, const ProxyContext& context) {
  auto plan = check_proxy_rules(request, context);
  if (!plan) return plan;
  if (const auto left = unallowed_losses(request, plan->losses); !left.empty()) {
    return unsupported_profile(fmt::format("proxy would lose unapproved capabilities: {}", loss_list(left)));
  }
  return plan;
}

// Answers without failing: a broken rule becomes "unsupported" with the error's message as its
// reason. The lossy fallback lists only the losses not yet allowed, so a request that allows its
// losses is "preferred".
BackendDecision evaluate_proxy(const ProxyContext& context, const TranscodeRequest& request) {
  auto plan = check_proxy_rules(request, context);
  if (!plan) {
    return BackendDecision{
        .kind = BackendDecision::Kind::unsupported, .reason = std::move(plan.error().message), .losses = {}};
  }
  auto left = unallowed_losses(request, plan->losses);
  if (left.empty()) return BackendDecision{.kind = BackendDecision::Kind::preferred, .reason = {}, .losses = {}};
  return BackendDecision{.kind = BackendDecision::Kind::lossyFallback, .reason = {}, .losses = std::move(left)};
}

}  // namespace velmor::media
