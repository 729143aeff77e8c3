/*
 * Turns JSON requests about proxies and media tasks into calls on the session's media services,
 * and their results back into JSON. The proxy handlers all decode through
 * decode_transcode_request, so a malformed request is refused before the services see it. The task
 * handlers search the session entry's export registry first and ask the media services only when
 * the id is not there, so an export wins if both know the same id. Failures travel as returned
 * JSON error values.
 */
#include "handler_support.hpp"
#include "session_handlers.hpp"
#include <velmor_ffi/lib/media_parameters.hpp>

namespace velmor::ffi::detail {
namespace {

using media::CapabilityLoss;
using media::ProxyAudioSelection;
using media::ProxyCodec;
using nlohmann::json;

// Both bounds are inclusive: 2147483647 passes and 2147483648 gives nullopt, as does a value that
// signed_integer does not accept. The range test has to come before the cast, which would
// otherwise change the number silently.
std::optional<std::int32_t> int32_value(const json& value) {
  const auto integer = signed_integer(value);
  if (!integer || *integer < INT32_MIN || *integer > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*integer);
}

// A missing selection gives the default-constructed value, the same one that "all" gives. An
// object must carry a trackIDs array; an empty array is accepted and yields the trackIDs kind with
// no tracks, which is a different kind from "none".
std::expected<ProxyAudioSelection, json> decode_proxy_audio_selection(const json& profile) {
  if (!has_parameter(profile, "audioSelection")) return ProxyAudioSelection{};
  const json& value = parameter(profile, "audioSelection");
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "none") return ProxyAudioSelection{.kind = ProxyAudioSelection::Kind::none, .track_ids = {}};
    if (text == "first") return ProxyAudioSelection{.kind = ProxyAudioSelection::Kind::first, .track_ids = {}};
    if (text == "all") return ProxyAudioSelection{};
    return invalid_argument("Unknown proxy audio selection");
  }
  if (!value.is_object()) return invalid_argument("Invalid proxy audio selection");
  const json& ids = parameter(value, "trackIDs");
  if (!ids.is_array()) return invalid_argument("Invalid proxy audio track selection");
  ProxyAudioSelection selection{.kind = ProxyAudioSelection::Kind::trackIDs, .track_ids = {}};
  // One bad ID refuses the whole selection, so a caller never gets a partial list. Order and
  // duplicates are kept: [2, 1, 2] decodes to three entries.
  for (const json& id : ids) {
    auto track = int32_value(id);
    if (!track) return invalid_argument("Proxy audio track ID is out of range");
    selection.track_ids.push_back(*track);
  }
  return selection;
}

// Checks run in a fixed order and the first failure becomes the reply, so a request lacking both
// source and codec is told about the source. The decoded value leaves this function only when
// every check has passed.
std::expected<media::TranscodeRequest, json> decode_transcode_request(const json& parameters) {
  const json& request = parameter(parameters, "request");
  if (!request.is_object()) return invalid_argument("Missing proxy request");
  const json& profile = parameter(request, "profile");
  if (!profile.is_object()) return invalid_argument("Missing proxy profile");
  // The type test must come first, because get_ref throws when the value is not a string.
  const auto nonempty = [](const json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
  };
  const json& source = parameter(request, "source");
  if (!nonempty(source)) return invalid_argument("Missing proxy source");
  const json& destination = parameter(request, "destination");
  if (!nonempty(destination)) return invalid_argument("Missing proxy destination");
  media::TranscodeRequest decoded;
  const json& codec = parameter(profile, "codec");
  if (string_is(codec, "h264")) {
    decoded.profile.codec = ProxyCodec::h264;
  } else if (string_is(codec, "hevc")) {
    decoded.profile.codec = ProxyCodec::hevc;
  } else if (string_is(codec, "proRes422Proxy")) {
    decoded.profile.codec = ProxyCodec::proRes422Proxy;
  } else {
    return invalid_argument("Proxy codec must be h264, hevc, or proRes422Proxy");
  }
  auto audio = decode_proxy_audio_selection(profile);
  if (!audio) return std::unexpected(std::move(audio.error()));
  decoded.profile.audio_selection = std::move(*audio);
  // A null track ID is not an error: video_track_id then keeps the value it was constructed with.
  if (const json& track = parameter(request, "videoTrackID"); !track.is_null()) {
    auto id = int32_value(track);
    if (!id) return invalid_argument("Proxy video track ID is out of range");
    decoded.video_track_id = *id;
  }
  if (has_parameter(request, "allowedLosses")) {
    const json& losses = parameter(request, "allowedLosses");
    if (!losses.is_array()) return invalid_argument("Proxy allowedLosses must be an array");
    // These spellings must stay in step with loss_name, which writes the same losses into replies.
    constexpr std::pair<std::string_view, CapabilityLoss> names[] = {
        {"hdr", CapabilityLoss::hdr},
        {"alpha", CapabilityLoss::alpha},
        {"colorMetadata", CapabilityLoss::colorMetadata},
        {"additionalTracks", CapabilityLoss::additionalTracks}};
    // Losses are appended in request order without removing repeats, so ["hdr", "hdr"] gives two
    // entries. A single unknown name refuses the request.
    for (const json& loss : losses) {
      const auto* row =
          std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return string_is(loss, n.first); });
      if (row == std::end(names)) return invalid_argument("Unknown proxy capability loss");
      decoded.allowed_losses.push_back(row->second);
    }
  }
  // Both values were checked as nonempty strings above, so these conversions cannot throw.
  decoded.source = source.get<std::string>();
  decoded.destination = destination.get<std::string>();
  const json& scale = parameter(profile, "scale");
  // Any JSON number, integer or fractional, is accepted and converted to double; its range is not
  // judged at this point.
  if (!scale.is_number()) return invalid_argument("Missing proxy scale");
  decoded.profile.scale = scale.get<double>();
  return decoded;
}

// Inverse of the name table in decode_transcode_request. The return after the switch covers a
// value outside the listed enumerators, since control must not run off the end.
std::string_view loss_name(CapabilityLoss loss) {
  switch (loss) {
    case CapabilityLoss::hdr:
      return "hdr";
    case CapabilityLoss::alpha:
      return "alpha";
    case CapabilityLoss::colorMetadata:
      return "colorMetadata";
    case CapabilityLoss::additionalTracks:
      return "additionalTracks";
  }
  return "hdr";
}

// Uses the spellings that decode_transcode_request accepts, so a codec read from a reply can be
// sent back in a request.
std::string_view codec_name(ProxyCodec codec) {
  switch (codec) {
    case ProxyCodec::h264:
      return "h264";
    case ProxyCodec::hevc:
      return "hevc";
    case ProxyCodec::proRes422Proxy:
      return "proRes422Proxy";
  }
  return "h264";
}

// The keys depend on the kind: a reason comes only with "unsupported" and losses only with
// "lossyFallback". Losses of hdr and alpha give {"kind": "lossyFallback", "losses": ["hdr",
// "alpha"]}. A kind outside the enumerators is reported as unsupported.
json decision_value(const media::BackendDecision& decision) {
  using Kind = media::BackendDecision::Kind;
  switch (decision.kind) {
    case Kind::preferred:
      return json{{"kind", "preferred"}};
    case Kind::supported:
      return json{{"kind", "supported"}};
    case Kind::unsupported:
      return json{{"kind", "unsupported"}, {"reason", decision.reason}};
    case Kind::lossyFallback: {
      json losses = json::array();
      for (auto loss : decision.losses) losses.push_back(loss_name(loss));
      return json{{"kind", "lossyFallback"}, {"losses", std::move(losses)}};
    }
  }
  return json{{"kind", "unsupported"}, {"reason", decision.reason}};
}

json representation_value(const media::MediaRepresentation& proxy) {
  json mapping = json::object();
  // JSON object keys are strings, so the source track is turned into text while the target stays a
  // number: source 3 mapped to target 1 becomes "3": 1. The byte count is sent as text too, which
  // keeps its digits exact in a reader that holds numbers as doubles.
  for (const auto& [source, target] : proxy.track_mapping) mapping[std::to_string(source)] = target;
  // A path is bytes; the reply carries it as text with invalid sequences replaced.
  return json{{"byteCount", std::to_string(proxy.byte_count)},
              {"codec", codec_name(proxy.codec)},
              {"duration", media_time_value(proxy.duration)},
              {"height", proxy.height},
              {"path", proxy.path},
              {"trackMapping", std::move(mapping)},
              {"url", proxy.path},
              {"width", proxy.width}};
}

std::string_view task_kind_name(media::MediaTaskKind kind) {
  // Indexed by the enumerator's value, so the order must match MediaTaskKind, and a new kind needs
  // its name at the same position.
  constexpr std::string_view names[] = {"probe", "thumbnail", "waveform", "proxy", "tracking"};
  return names[static_cast<std::size_t>(kind)];
}

json media_task_value(const media::MediaTaskSnapshot& task) {
  // Both tables are indexed by enumerator value and must follow the order of their enums.
  constexpr std::string_view states[] = {"queued", "running", "completed", "cancelled", "failed"};
  constexpr std::string_view failures[] = {"invalidArgument",   "unsupported", "missingTrack", "unavailable",
                                           "resourceExhausted", "cancelled",   "failed"};
  // The failure field is read only in the failed state; in other states errorCode is null.
  const bool failed = task.state == media::MediaTaskState::failed;
  return json{{"errorCode", failed ? json(failures[static_cast<std::size_t>(task.failure)]) : json(nullptr)},
              {"id", task.id},
              {"kind", task_kind_name(task.kind)},
              {"progress", task.progress},
              {"state", states[static_cast<std::size_t>(task.state)]}};
}

std::expected<std::string, json> task_id(const json& request) {
  const json& id = parameter(request, "id");
  if (!id.is_string()) return invalid_argument("Missing media task ID");
  return id.get<std::string>();
}

// Gives an export the same five keys as media_task_value, so a client reads both kinds of task
// alike. Here errorCode depends on whether a code is stored, not on the state. The caller still
// holds the registry lock, so the order is registry first, then status.
DispatchOutcome export_task_snapshot_json(const std::string& id, const ExportTaskEntry& entry) {
  auto status = entry.status->lock();
  if (!status) return failure(ErrorCode::failed, "Export task unavailable");
  const auto& code = (*status)->error_code;
  return json{{"errorCode", code ? json(playback_contract::error_code_text(*code)) : json(nullptr)},
              {"id", id},
              {"kind", "renderExport"},
              {"progress", (*status)->progress},
              {"state", (*status)->state}};
}

// Dereferences the context and its services directly, so handlers that use it need a session that
// has both.
media::MediaServices& services_of(SessionCall& call) { return *call.native().media_context->services; }

}  // namespace

DispatchOutcome evaluate_proxy(SessionCall& call, json& request) {
  auto decoded = decode_transcode_request(request);
  if (!decoded) return failure(std::move(decoded.error()));
  // A proxy that cannot be made is still a successful reply, with the kind "unsupported"; only a
  // request that fails to decode is an error here.
  return decision_value(services_of(call).evaluate_proxy(*decoded));
}

DispatchOutcome create_proxy(SessionCall& call, json& request) {
  auto decoded = decode_transcode_request(request);
  if (!decoded) return failure(std::move(decoded.error()));
  // Runs under the session lock that the dispatcher holds, and replies with the finished
  // representation, where start_proxy replies with an id alone.
  auto proxy = services_of(call).create_proxy(*decoded);
  if (!proxy) return media_failure(std::move(proxy.error()));
  return representation_value(*proxy);
}

DispatchOutcome start_proxy(SessionCall& call, json& request) {
  auto decoded = decode_transcode_request(request);
  if (!decoded) return failure(std::move(decoded.error()));
  auto id = services_of(call).run_proxy_task_queue(*decoded);
  if (!id) return media_failure(std::move(id.error()));
  return json{{"id", std::move(*id)}};
}

DispatchOutcome media_task(SessionCall& call, json& request) {
  auto id = task_id(request);
  if (!id) return failure(std::move(id.error()));
  {
    // The block ends the registry lock before the media services are asked, so that call does not
    // keep other users of the registry waiting.
    auto registry = call.entry.export_tasks.lock();
    if (!registry) return failure(ErrorCode::failed, "Export registry unavailable");
    if (auto found = (*registry)->tasks.find(*id); found != (*registry)->tasks.end()) {
      return export_task_snapshot_json(*id, found->second);
    }
  }
  auto task = services_of(call).media_task_snapshot(*id);
  if (!task) return media_failure(std::move(task.error()));
  // An id that neither side knows is answered with null, not with an error.
  if (!*task) return json();
  return media_task_value(**task);
}

DispatchOutcome cancel_media_task(SessionCall& call, json& request) {
  auto id = task_id(request);
  if (!id) return failure(std::move(id.error()));
  {
    auto registry = call.entry.export_tasks.lock();
    if (!registry) return failure(ErrorCode::failed, "Export registry unavailable");
    if (auto found = (*registry)->tasks.find(*id); found != (*registry)->tasks.end()) {
      auto slot = found->second.cancel_slot->lock();
      if (!slot) return failure(ErrorCode::failed, "Export task unavailable");
      // Raises the export's flag and replies at once, without waiting for the export to stop. An
      // empty slot has no flag to raise and still gets the null reply. With release order, a
      // thread that sees the flag through an acquire load also sees the writes made before it.
      if (**slot) (***slot)->store(true, std::memory_order_release);
      return json();
    }
  }
  auto cancelled = services_of(call).cancel_media_task(*id);
  if (!cancelled) return media_failure(std::move(cancelled.error()));
  return json();
}

}  // namespace velmor::ffi::detail
