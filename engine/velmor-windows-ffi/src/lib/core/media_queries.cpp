/*
 * Answers media queries that need no canvas session: probing a file, making thumbnails and
 * computing a waveform. handle_media_query resolves the media URI to a local path and picks the
 * query. Thumbnail and waveform requests are then decoded from a copy of the parameters with that
 * path as the source, checked against fixed limits and passed to the media services. The value
 * functions at the end turn the results into JSON.
 */
#include <velmor_ffi/lib/media_queries.hpp>

#include <cmath>
#include <mutex>

#include "handler_support.hpp"
#include <velmor_ffi/error_object.hpp>
#include <velmor_ffi/lib/media_parameters.hpp>
#include <velmor_playback_contract/base64.hpp>
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_playback_contract/file_url.hpp>

namespace velmor::ffi {
namespace {

using detail::failure;
using detail::media_failure;
using detail::parameter;
using media::MediaTrackKind;
using nlohmann::json;

// These limits are inclusive: 128 times pass and 129 are refused. They bound the work one request
// can ask for, and are checked before the services are called.
constexpr std::size_t kThumbnailTimeLimit = 128;
constexpr std::uint32_t kThumbnailSizeLimit = 2048;
constexpr std::uint32_t kWaveformBucketLimit = 32768;
constexpr std::uint32_t kWaveformLevelLimit = 16;

// The media reference's "uri" as a local path.
std::expected<std::string, json> media_path(const json& parameters) {
  // The nested lookup needs no check in between: parameter() reads a missing "media" as null and
  // then "uri" of null as null, so both cases end in the same error.
  const json& uri = parameter(parameter(parameters, "media"), "uri");
  if (!uri.is_string()) return detail::invalid_argument("Missing media URI");
  auto path = playback_contract::local_path_from_file_url(uri.get_ref<const std::string&>());
  if (path) return std::move(*path);
  // A malformed URL is the caller's mistake, while a well-formed one that gives no local path is
  // reported as unsupported.
  if (path.error() == playback_contract::FileUrlError::invalidUrl) {
    return detail::invalid_argument("Invalid media URI");
  }
  return detail::refusal(ErrorCode::unsupported, "Media requires a local file URI");
}

// Both values must match one row exactly. bt2020 with hlg gives rec2020HLG, while bt709 with hlg,
// or a track lacking either value, gives null instead of a guess.
json color_space_name(const media::MediaTrack& track) {
  struct Row {
    std::string_view primaries, transfer, name;
  };
  constexpr Row rows[] = {
      {"bt709", "bt709", "rec709"},    {"bt709", "srgb", "sRGB"},         {"display-p3", "srgb", "displayP3"},
      {"bt2020", "hlg", "rec2020HLG"}, {"bt2020", "st2084", "rec2020PQ"}, {"bt2020", "linear", "linearRec2020"},
  };
  if (!track.color_primaries || !track.transfer_function) return nullptr;
  for (const Row& row : rows) {
    if (*track.color_primaries == row.primaries && *track.transfer_function == row.transfer) return row.name;
  }
  return nullptr;
}

json optional_number(const std::optional<std::uint32_t>& value) { return value ? json(*value) : json(nullptr); }

// The video arrays run in parallel: entry i of the ids, color spaces, sizes and rotations
// describes the same video track. Each gets one push per track, with null for unknown values, so
// that the positions stay aligned. Tracks of other kinds are skipped.
json media_info(const media::MediaInfo& probed) {
  json video_ids = json::array(), audio_ids = json::array(), spaces = json::array(), sizes = json::array(),
       rotations = json::array(), audio_tracks = json::array();
  const bool image = probed.container == "image";
  for (const auto& track : probed.tracks) {
    if (track.kind == MediaTrackKind::video) {
      // A still image still counts as a video track, but its id is reported as null.
      video_ids.push_back(image ? json(nullptr) : json(track.id));
      spaces.push_back(color_space_name(track));
      sizes.push_back({{"height", optional_number(track.height)}, {"width", optional_number(track.width)}});
      // The sizes are already upright; the turn beside them says how the coded picture was stored.
      rotations.push_back(track.rotation);
    } else if (track.kind == MediaTrackKind::audio) {
      audio_ids.push_back(track.id);
      audio_tracks.push_back(
          {{"duration", media_time_value(track.duration)}, {"start", media_time_value(track.start)}});
    }
  }
  // Each count stands before the entry that moves its array away. Braced lists are evaluated left
  // to right, so swapping the two would read the size of a moved-from value.
  return json{{"audioTrackCount", audio_ids.size()},
              {"audioTrackIds", std::move(audio_ids)},
              {"audioTracks", std::move(audio_tracks)},
              {"duration", media_time_value(probed.duration)},
              {"isProtected", probed.is_protected},
              {"videoColorSpaces", std::move(spaces)},
              {"videoDisplayRotations", std::move(rotations)},
              {"videoDisplaySizes", std::move(sizes)},
              {"videoTrackCount", video_ids.size()},
              {"videoTrackIds", std::move(video_ids)}};
}

DispatchOutcome probe(media::MediaServices& services, const std::string& path) {
  auto probed = services.probe_image(path);
  if (!probed) return media_failure(std::move(probed.error()));
  return media_info(*probed);
}

// Serves both "thumbnail" and "thumbnails". The single form is rewritten as a list of one, so that
// both share the same decoding, limits and service call, and is unwrapped again at the end.
DispatchOutcome thumbnails(media::MediaServices& services, std::string_view method, const json& parameters,
                           std::string path) {
  json copy = parameters;
  // The decoder reads its path from "source", so the resolved path replaces anything the caller
  // sent under that name.
  copy["source"] = std::move(path);
  const bool single = method == "thumbnail";
  // A missing "time" becomes a null element, which the decoder refuses for its missing numerator.
  if (single) copy["times"] = json::array({parameter(parameters, "time")});
  auto decoded = decode_thumbnail_parameters(copy);
  if (!decoded) return failure(std::move(decoded.error()));
  // Zero sizes were already refused while decoding, so only the upper limits and the empty list
  // are left to check.
  if (decoded->times.empty() || decoded->times.size() > kThumbnailTimeLimit ||
      decoded->maximum_width > kThumbnailSizeLimit || decoded->maximum_height > kThumbnailSizeLimit) {
    return failure(ErrorCode::invalidArgument, "Thumbnail request exceeds budget");
  }
  auto results = services.request_thumbnails(std::move(*decoded));
  if (!results) return media_failure(std::move(results.error()));
  // Checked over all results before any is encoded, so one thumbnail without an actual time fails
  // the whole request.
  for (const auto& result : *results) {
    if (!result.actual_time) return failure(ErrorCode::malformedData, "Thumbnail has no actual frame time");
  }
  if (!single) return thumbnails_value(std::move(*results));
  if (results->empty()) return failure(ErrorCode::failed, "No thumbnail");
  return thumbnail_value(results->front());
}

DispatchOutcome waveform(media::MediaServices& services, const json& parameters, std::string path) {
  json copy = parameters;
  copy["source"] = std::move(path);
  auto decoded = decode_waveform_parameters(copy);
  if (!decoded) return failure(std::move(decoded.error()));
  // Decoding has already ensured that both counts are at least 1, so accepted requests have 1 to
  // 32768 buckets and 1 to 16 levels.
  if (decoded->base_bucket_count > kWaveformBucketLimit || decoded->level_count > kWaveformLevelLimit) {
    return failure(ErrorCode::invalidArgument, "Waveform exceeds runtime limits");
  }
  auto data = services.compute_waveform(std::move(*decoded));
  if (!data) return media_failure(std::move(data.error()));
  return waveform_value(*data);
}

// JSON has no NaN or infinity, so such values become null and the bucket keeps its three
// positions.
json bucket_number(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr); }

}  // namespace

// Callers should ask this before handle_media_query, which does not refuse unknown names. A new
// query has to be added in both places.
bool is_media_query(std::string_view method) noexcept {
  return method == "probe" || method == "thumbnail" || method == "thumbnails" || method == "waveform";
}

// The path is resolved first, so a bad URI fails the same way for every query. Any method other
// than "probe" and "waveform" is treated as a thumbnail request.
DispatchOutcome handle_media_query(media::MediaServices& services, std::string_view method, const json& parameters) {
  auto path = media_path(parameters);
  if (!path) return failure(std::move(path.error()));
  if (method == "probe") return probe(services, *path);
  if (method == "waveform") return waveform(services, parameters, std::move(*path));
  return thumbnails(services, method, parameters, std::move(*path));
}

// Created on the first call and shared by all later ones. C++ runs the initialisation of a local
// static once, even when several threads arrive together.
media::MediaServices& global_media_services() {
  static const std::shared_ptr<media::MediaServices> services =
      media::create_media_services(media::new_media_service_store());
  return *services;
}

// The image bytes travel as base64 text because JSON has no binary type. A missing actual time is
// written as null here, though thumbnails() refuses such results beforehand.
json thumbnail_value(const media::ThumbnailResult& thumbnail) {
  return json{
      {"actualTime", thumbnail.actual_time ? media_time_value(*thumbnail.actual_time) : json(nullptr)},
      {"data", playback_contract::base64_encode(thumbnail.data)},
      {"format", thumbnail.format == media::ThumbnailFormat::png ? "png" : "jpeg"},
      {"height", thumbnail.height},
      {"requestedTime", media_time_value(thumbnail.requested_time)},
      {"width", thumbnail.width},
  };
}

// Keeps the order of the results. The caller's vector is empty afterwards, since the encoded
// copies replace it.
json thumbnails_value(std::vector<media::ThumbnailResult>&& thumbnails) {
  json array = json::array();
  for (const auto& thumbnail : thumbnails) array.push_back(thumbnail_value(thumbnail));
  thumbnails.clear();
  return array;
}

json waveform_value(const media::WaveformData& waveform) {
  json levels = json::array();
  for (const auto& level : waveform.levels) {
    json channels = json::array();
    for (const auto& buckets : level.channels) {
      // Buckets are flattened into triples of minimum, maximum and rms: bucket i starts at index 3
      // * i, so two buckets give six numbers and the second starts at index 3.
      json flat = json::array();
      for (const auto& bucket : buckets) {
        flat.push_back(bucket_number(bucket.minimum));
        flat.push_back(bucket_number(bucket.maximum));
        flat.push_back(bucket_number(bucket.rms));
      }
      channels.push_back(std::move(flat));
    }
    levels.push_back({{"channels", std::move(channels)}, {"samplesPerBucket", level.samples_per_bucket}});
  }
  // The start is converted from ticks to seconds. The cast to double comes before the division so
  // that the fraction survives: a start of half kTicksPerSecond gives 0.5.
  return json{{"channelCount", waveform.channel_count},
              {"frameCount", waveform.frame_count},
              {"levels", std::move(levels)},
              {"sampleRate", waveform.sample_rate},
              {"sourceStartSeconds", static_cast<double>(waveform.source_start) / playback_contract::kTicksPerSecond},
              {"trackId", waveform.track_id}};
}

}  // namespace velmor::ffi
