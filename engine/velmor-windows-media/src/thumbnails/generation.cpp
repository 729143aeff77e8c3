/*
 * Turns a thumbnail request into encoded pictures, one result per requested time in the request's
 * order. generate_thumbnails validates the request, resolves the source and tries it as a still
 * image; only if it is none does the video path run. That path selects a track, gathers the
 * distinct times in a sorted map and has one VideoThumbnailer decode them in ascending order. The
 * thumbnailer must be opened before its first frame; it reads through FFmpeg, a GPU preview reader
 * or Media Foundation's RGB reader, and may change road when one fails. An error at any time ends
 * the whole call without partial results.
 */
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "../detail/service_failure.hpp"
#include <velmor_base/wide_integer.hpp>
#include <velmor_graphics/canvas.hpp>
#include <velmor_graphics/color_pass.hpp>
#include <velmor_graphics/image_upload.hpp>
#include <velmor_graphics/output_composition.hpp>
#include <velmor_graphics/video_import.hpp>
#include <velmor_media/assessed_decoders.hpp>
#include <velmor_media/still_image.hpp>
#include <velmor_media/thumbnail_pictures.hpp>
#include <velmor_media/thumbnails.hpp>
#include <velmor_media/track_mapping.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>
#include <velmor_windows_media_foundation/preview_reader.hpp>
#include <velmor_windows_media_foundation/rgb_frames.hpp>
#include <velmor_windows_media_foundation/runtime.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::media {
namespace {

using detail::fail;
using detail::service_failure;
using Kind = MediaServiceErrorKind;
namespace wmf = windows_media_foundation;
namespace gfx = graphics;

// Used for both the main FFmpeg reader and the fallback one, so the two seek by the same rule.
constexpr std::uint64_t kForwardSeekThreshold = 20'000'000;

// Sorts the map of times by media time, so walking it goes forward through the video and equal
// times share one slot.
struct RationalLess {
  bool operator()(const MediaRational& a, const MediaRational& b) const noexcept { return media_time_less(a, b); }
};

// Tightly tied to the encoder call: the pixels must match this width and height, which can come
// from the reader and not from the request.
struct Frame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t actual = 0;  // ticks
};

// Canvas failures count as an invalid argument unless the caller names another kind, as
// VideoThumbnailer::open does for the Dolby Vision canvas.
MediaServiceError canvas_error(const com::WindowsError& error, Kind kind = Kind::invalidArgument) {
  return service_failure(kind, playback_contract::windows_error_text(error));
}

MediaServiceError reader_error(std::string text) { return service_failure(Kind::failed, std::move(text)); }

// The FFmpeg video stream that carries the track, among FFmpeg's video streams.
MediaResult<std::uint16_t> ffmpeg_video_ordinal(const AssessedMedia& media, const NativeTrack& track) {
  auto ordinal = resolve_ffmpeg_video_ordinal(media, track.stream_index);
  if (!ordinal) return std::unexpected(service_error_from_media_error(ordinal.error()));
  return *ordinal;
}

// A decoded frame of any form drawn at W × H on the canvas and read back.
MediaResult<Frame> convert_gpu_frame_to_rgba(gfx::Canvas& canvas, const ffmpeg::VideoFrameOutput& output,
                                             const NativeTrack& track, std::uint32_t width, std::uint32_t height) {
  std::uint32_t w = 0, h = 0;
  // Starts as an error because the type needs some value; each branch below replaces it.
  gfx::WinResult<gfx::CanvasTexture> texture = std::unexpected(com::WindowsError{});
  // Each branch sets w and h to the decoded size, which the scale further down divides by.
  if (const auto* slice = std::get_if<ffmpeg::TextureFrame>(&output)) {
    w = static_cast<std::uint32_t>(slice->width);
    h = static_cast<std::uint32_t>(slice->height);
    texture = slice->p010 ? gfx::import_p010_slice(canvas, slice->texture, slice->slice, w, h, slice->full_range)
                          : gfx::import_video_texture(canvas, gfx::VideoImport{slice->texture, slice->slice, w, h,
                                                                               slice->bt709, slice->full_range});
  } else if (const auto* rgba = std::get_if<ffmpeg::RgbaFrame>(&output)) {
    w = rgba->width;
    h = rgba->height;
    texture = gfx::upload_rgba_image(canvas, w, h, rgba->pixels);
  } else {
    // Whatever is neither a texture nor RGBA is taken as Dolby Vision input; std::get would throw
    // on another form.
    const auto& dovi = std::get<ffmpeg::DolbyVisionInput>(output);
    w = dovi.width;
    h = dovi.height;
    gfx::DolbyVisionBlock block;
    block.rpu = dovi.reconstruction.values;
    texture = gfx::upload_p010_planes(canvas, w, h, dovi.luma, dovi.chroma, block);
  }
  if (!texture) return std::unexpected(canvas_error(texture.error()));
  // HDR pictures pass through a colour conversion before they are drawn. Only "hlg" selects the
  // HLG curve; every other transfer value of an HDR track is treated as PQ.
  if (track.hdr) {
    const auto code = track.transfer == "hlg" ? gfx::ColorCode::rec2020HLG : gfx::ColorCode::rec2020PQ;
    texture = gfx::convert_texture_color(canvas, *texture, w, h, static_cast<std::uint32_t>(code), 0, 0);
    if (!texture) return std::unexpected(canvas_error(texture.error()));
  }
  gfx::BitmapDrawItem item;
  // Scales from decoded to output size: a 1920-wide frame drawn at 480 gets m11 = 0.25. The two
  // axes are scaled separately, so the frame fills the output even if rounding changed its aspect
  // ratio a little.
  item.transform.m11 = static_cast<float>(width) / static_cast<float>(w);
  item.transform.m22 = static_cast<float>(height) / static_cast<float>(h);
  item.picture = std::move(*texture);
  auto frame = gfx::compose_output_frame(canvas, width, height, std::span(&item, 1));
  if (!frame) return std::unexpected(canvas_error(frame.error()));
  auto pixels = gfx::read_frame_rgba(*frame->block);
  if (!pixels) return std::unexpected(canvas_error(pixels.error()));
  // Takes the frame's own start time, which may differ from the time asked for. gpu_frame replaces
  // it with the preview reader's time.
  return Frame{std::move(*pixels), width, height, ffmpeg::output_start(output)};
}

// Members are destroyed in reverse order, so the reader goes before the canvas whose device it
// decodes on. Keep the canvas first.
struct GpuPreview {
  std::unique_ptr<gfx::Canvas> canvas;
  wmf::PreviewReader reader;
};

MediaResult<GpuPreview> open_gpu_preview(const AssessedMedia& media, std::uint16_t ordinal) {
  auto canvas = gfx::create_default_canvas();
  if (!canvas) return std::unexpected(canvas_error(canvas.error()));
  // The decoder is given the canvas's own device, so decoded textures can be drawn there; a
  // texture of another device could not be used directly.
  auto manager = wmf::create_decode_device_manager((*canvas)->device);
  if (!manager) return std::unexpected(service_error_from_media_error(manager.error()));
  // The table is filled from the assessment's summary, so the track list here is the one the
  // ordinal was counted in.
  wmf::NativeTrackTable table;
  table.probe.path = media.summary.source.string();
  table.probe.container = media.summary.container;
  table.probe.tracks = media.summary.tracks;
  table.probe.duration = media.summary.duration;
  auto selected = wmf::select_native_video_track(table, ordinal);
  if (!selected) return std::unexpected(service_error_from_media_error(selected.error()));
  auto reader = wmf::open_preview_source(*selected, *manager);
  if (!reader) return std::unexpected(service_error_from_media_error(reader.error()));
  return GpuPreview{std::move(*canvas), std::move(*reader)};
}

// The still-image road: one picture for every time.
MediaResult<std::vector<ThumbnailResult>> still_thumbnails(const ThumbnailParameters& request, StillImage image) {
  const auto* index = std::get_if<WireSelection::Index>(&request.track_selection.kind);
  // Only the default selection and index 0 name the image; any track id is refused, even id 0.
  if (!request.track_selection.is_default() && (index == nullptr || index->value != 0)) {
    return fail(Kind::invalidArgument, "images have only a default virtual video track");
  }
  const auto [w, h] = fit_thumbnail_size(image.width, image.height, request.maximum_width, request.maximum_height);
  if (w != image.width || h != image.height) image.rgba = resize_rgba(image.rgba, image.width, image.height, w, h);
  // Encoded once, since every result shows the same picture; each result then gets its own copy of
  // the bytes. The times are not checked against a duration, as an image has none.
  auto encoded = encode_thumbnail(image.rgba, w, h, request.format, request.quality);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::vector<ThumbnailResult> results;
  for (const MediaRational& time : request.times) {
    results.push_back(ThumbnailResult{.actual_time = MediaRational(),
                                      .requested_time = time,
                                      .width = w,
                                      .height = h,
                                      .format = request.format,
                                      .data = *encoded});
  }
  return results;
}

// What one generation call holds for its video track.
class VideoThumbnailer {
 public:
  VideoThumbnailer(const std::filesystem::path& path, const AssessedMedia& media, const NativeTrack& track,
                   std::uint16_t ordinal, std::uint32_t width, std::uint32_t height)
      : path_(path), media_(media), track_(track), ordinal_(ordinal), width_(width), height_(height) {}

  // Chooses the road for the whole call. FFmpeg is used when the assessment asks for it, and the
  // GPU preview for HDR or for at least two distinct times. A single SDR time opens nothing here
  // and goes to native_frame.
  MediaResult<void> open(bool use_ffmpeg, std::size_t distinct_times) {
    if (use_ffmpeg) {
      auto ordinal = ffmpeg_video_ordinal(media_, track_);
      if (!ordinal) return std::unexpected(std::move(ordinal.error()));
      auto reader = ffmpeg::open_scaled_software_video_reader(path_, *ordinal, width_, height_);
      if (!reader) return std::unexpected(reader_error(std::move(reader.error())));
      ffmpeg_reader_ = std::move(*reader);
    } else if (distinct_times >= 2 || track_.hdr) {
      auto preview = open_gpu_preview(media_, ordinal_);
      if (preview) {
        gpu_ = std::move(*preview);
      } else if (track_.hdr) {
        return std::unexpected(std::move(preview.error()));
      }
    }
    // frame_at draws Dolby Vision output of the FFmpeg reader on this canvas, so it must exist
    // before the first frame is read.
    if (track_.dolby_vision) {
      auto canvas = gfx::create_default_canvas();
      if (!canvas) return std::unexpected(canvas_error(canvas.error(), Kind::failed));
      dolby_vision_canvas_ = std::move(*canvas);
    }
    return {};
  }

  // Asks the FFmpeg reader first, then the GPU preview, then the native road. Call it after open
  // has succeeded.
  MediaResult<Frame> frame_at(std::uint64_t ticks) {
    if (ffmpeg_reader_) {
      auto output = ffmpeg::seek_video_reader(*ffmpeg_reader_, ticks, true, kForwardSeekThreshold, width_, height_);
      if (!output) return std::unexpected(reader_error(std::move(output.error())));
      // These pixels already come from the scaled software reader, so they skip the canvas and
      // keep the size the reader reports.
      if (auto* rgba = std::get_if<ffmpeg::RgbaFrame>(&*output)) {
        return Frame{std::move(rgba->pixels), rgba->width, rgba->height, rgba->start};
      }
      if (std::holds_alternative<ffmpeg::DolbyVisionInput>(*output)) {
        if (!dolby_vision_canvas_) return fail(Kind::failed, "missing Dolby Vision renderer");
        return convert_gpu_frame_to_rgba(*dolby_vision_canvas_, *output, track_, width_, height_);
      }
      // A software reader should not yield a texture, and there is no canvas on this road tied to
      // such a surface's device.
      return fail(Kind::failed, "software thumbnail reader returned a hardware surface");
    }
    if (gpu_) {
      auto frame = gpu_frame(ticks);
      // An HDR error is returned as it is; only an SDR track may change to the native road after a
      // failed frame.
      if (frame || track_.hdr) return frame;
      gpu_.reset();  // for good: this and every later time take the native road
    }
    return native_frame(ticks);
  }

 private:
  MediaResult<Frame> gpu_frame(std::uint64_t ticks) {
    auto decoded = wmf::decode_preview_frame_at(gpu_->reader, static_cast<std::int64_t>(ticks));
    if (!decoded) return std::unexpected(service_error_from_media_error(decoded.error()));
    const wmf::PreviewFrame& preview = decoded->get();
    auto frame = convert_gpu_frame_to_rgba(*gpu_->canvas, preview.frame, track_, width_, height_);
    // A negative preview time would become a huge number as unsigned, so it is raised to 0.
    if (frame) frame->actual = preview.time > 0 ? static_cast<std::uint64_t>(preview.time) : 0;
    return frame;
  }

  // Needs fallback_reader_ to be set, which native_frame sees to before each call. It passes the
  // reader's own output size back to it, so the size stays the one chosen at opening.
  MediaResult<Frame> sdr_read(std::uint64_t ticks) {
    auto output = ffmpeg::seek_video_reader(*fallback_reader_, ticks, true, kForwardSeekThreshold,
                                            fallback_reader_->output_width, fallback_reader_->output_height);
    if (!output) return std::unexpected(reader_error(std::move(output.error())));
    auto* rgba = std::get_if<ffmpeg::RgbaFrame>(&*output);
    // The fallback has no drawing step, so anything but plain RGBA is an error.
    if (rgba == nullptr) return fail(Kind::failed, "SDR fallback returned Dolby Vision pixels");
    return Frame{std::move(rgba->pixels), rgba->width, rgba->height, rgba->start};
  }

  MediaResult<Frame> native_frame(std::uint64_t ticks) {
    // Once the fallback has delivered a frame, later times go straight to it and do not try Media
    // Foundation again.
    if (fallback_reader_) return sdr_read(ticks);
    auto read = wmf::read_rgb_frame_at(path_, track_.stream_index, static_cast<std::int64_t>(ticks), width_, height_);
    if (read) {
      return Frame{std::move(read->rgba), read->width, read->height,
                   read->actual_time_100ns > 0 ? static_cast<std::uint64_t>(read->actual_time_100ns) : 0};
    }
    const MediaError& native = read.error();
    // FFmpeg is tried only for errors that is_native_fallback_error accepts, and not for protected
    // tracks or for HDR without Dolby Vision. In the other cases the caller gets the native error
    // unchanged.
    if (track_.is_protected || (track_.hdr && !track_.dolby_vision) || !wmf::is_native_fallback_error(native)) {
      return std::unexpected(service_error_from_media_error(native));
    }
    // FFmpeg numbers video streams in its own way, so the ordinal is resolved from the stream
    // index and ordinal_ is not reused.
    auto ordinal = ffmpeg_video_ordinal(media_, track_);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    auto reader = ffmpeg::open_scaled_software_video_reader(path_, *ordinal, width_, height_);
    if (!reader) {
      // Both failures go into the reported error, because the native one is what led to the
      // fallback.
      return std::unexpected(thumbnail_fallback_error(std::unexpected(native), std::move(reader.error())));
    }
    fallback_reader_ = std::move(*reader);
    auto frame = sdr_read(ticks);
    // A reader whose first read fails is dropped, so a set fallback_reader_ means that it has
    // worked at least once.
    if (!frame) fallback_reader_.reset();
    return frame;
  }

  // These three are references, so the path, the assessment and the track must outlive the object;
  // video_thumbnails keeps them alive for its whole run.
  const std::filesystem::path& path_;
  const AssessedMedia& media_;
  const NativeTrack& track_;
  // Position among the assessment's video tracks, used to open the GPU preview.
  std::uint16_t ordinal_;
  std::uint32_t width_, height_;
  // After open at most one of ffmpeg_reader_ and gpu_ is set. fallback_reader_ is filled only in
  // native_frame, which runs when both are empty.
  std::optional<ffmpeg::VideoReader> ffmpeg_reader_;
  std::optional<GpuPreview> gpu_;
  std::optional<ffmpeg::VideoReader> fallback_reader_;
  std::unique_ptr<gfx::Canvas> dolby_vision_canvas_;
};

MediaResult<std::vector<ThumbnailResult>> video_thumbnails(const AssessmentRegistryRef& registry,
                                                           const ThumbnailParameters& request,
                                                           const std::filesystem::path& path) {
  auto assessed = request_backend_assessment(registry, path, [] { return false; });
  if (!assessed) return std::unexpected(service_error_from_media_error(assessed.error()));
  const AssessedMedia& media = **assessed;
  const auto& tracks = media.summary.tracks;
  const auto [found, ordinal] = select_video_ordinal(request.track_selection, tracks);
  // The ordinal is narrowed to 16 bits below, so 65'536 and above must be refused first.
  if (!found || ordinal >= 65'536) return fail(Kind::missingTrack, "selected video track does not exist");
  const NativeTrack* track = nullptr;
  std::uint32_t position = 0;
  // Counts video tracks just as select_video_ordinal does, so the same number leads to the same
  // track. Other kinds are skipped without being counted.
  for (const NativeTrack& candidate : tracks) {
    if (candidate.kind != TrackKind::Video) continue;
    if (position++ == ordinal) {
      track = &candidate;
      break;
    }
  }
  if (track == nullptr) return fail(Kind::missingTrack, "media source has no video track");
  // A missing size and a size of 0 are treated alike, so the dereferences below have a value and
  // the fit gets no zero side.
  if (track->display_width.value_or(0) == 0) return fail(Kind::failed, "video track does not declare a coded width");
  if (track->display_height.value_or(0) == 0) return fail(Kind::failed, "video track does not declare a coded height");
  const auto [width, height] =
      fit_thumbnail_size(*track->display_width, *track->display_height, request.maximum_width, request.maximum_height);

  const MediaRational duration = media_time_from_ticks(media.summary.duration);
  std::map<MediaRational, std::optional<ThumbnailResult>, RationalLess> times;
  for (const MediaRational& time : request.times) {
    // The end is exclusive: a time equal to the duration is refused, and one bad time rejects the
    // request before any decoding.
    if (!media_time_less(time, duration)) {
      return fail(Kind::invalidArgument, "thumbnail time must be inside the media duration");
    }
    // A repeated time adds no second slot. Times 3, 1, 3 leave 1 and 3 in the map, so two frames
    // are decoded and three results returned, in the order 3, 1, 3.
    times.emplace(time, std::nullopt);
  }

  // Started before any reader is opened, and declared before the thumbnailer so that the readers
  // are destroyed first.
  auto runtime = wmf::start_media_foundation();
  if (!runtime) return fail(Kind::invalidArgument, runtime.error().message());
  auto assessment = lookup_assessed_track(media, track->stream_index);
  if (!assessment) return std::unexpected(service_error_from_media_error(assessment.error()));
  VideoThumbnailer thumbnailer(path, media, *track, static_cast<std::uint16_t>(ordinal), width, height);
  // Passes the number of distinct times, so a request that repeats one SDR time does not open the
  // GPU preview.
  if (auto opened = thumbnailer.open(assessment->get().use_ffmpeg, times.size()); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // Ascending order means that the reader moves forward from one time to the next and need not
  // jump back.
  for (auto& [time, slot] : times) {
    auto ticks = thumbnail_time_ticks(time);
    if (!ticks) return std::unexpected(std::move(ticks.error()));
    auto frame = thumbnailer.frame_at(*ticks);
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto encoded = encode_thumbnail(frame->rgba, frame->width, frame->height, request.format, request.quality);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    slot = ThumbnailResult{.actual_time = media_time_from_ticks(frame->actual),
                           .requested_time = time,
                           .width = frame->width,
                           .height = frame->height,
                           .format = request.format,
                           .data = std::move(*encoded)};
  }
  std::vector<ThumbnailResult> results;
  // Walks the request, not the map, which restores the caller's order and its repeats. The slots
  // are copied, not moved, because a repeated time reads the same slot again.
  for (const MediaRational& time : request.times) {
    const auto found_time = times.find(time);
    if (found_time == times.end() || !found_time->second) {
      return fail(Kind::failed, "thumbnail generation returned an incomplete batch");
    }
    results.push_back(*found_time->second);
  }
  return results;
}

}  // namespace

// Later code relies on these limits: at least one time and no zero side. The finite test is needed
// because NaN is neither below 0 nor above 1 and would pass both comparisons.
MediaResult<void> validate_thumbnail_request(const ThumbnailParameters& request) {
  if (request.times.empty() || request.maximum_width == 0 || request.maximum_height == 0 ||
      !std::isfinite(request.quality) || request.quality < 0.0 || request.quality > 1.0) {
    return fail(Kind::invalidArgument, "invalid thumbnail dimensions, times, or quality");
  }
  return {};
}

// Returns whether the track exists and its position among the video tracks. With audio 0, video 1
// and video 3 as stream indexes, id 3 and index 1 both give {true, 1}, while index 2 gives {false,
// 2}. The number has no meaning when the flag is false.
std::pair<bool, std::uint32_t> select_video_ordinal(const WireSelection& selection,
                                                    const std::vector<NativeTrack>& tracks) noexcept {
  std::uint32_t count = 0;
  std::optional<std::uint32_t> by_id;
  const auto* id = std::get_if<WireSelection::Id>(&selection.kind);
  for (const NativeTrack& track : tracks) {
    if (track.kind != TrackKind::Video) continue;
    // Stores the count before it is raised, so it is a zero-based position; the first match wins.
    if (id != nullptr && !by_id && static_cast<std::int32_t>(track.stream_index) == id->value) by_id = count;
    ++count;
  }
  if (selection.is_default()) return {count > 0, 0};
  if (id != nullptr) return {by_id.has_value(), by_id.value_or(0)};
  // Default and id have returned by now. What is left must be an index, since a throwing std::get
  // would end the program in this noexcept function.
  const std::uint16_t index = std::get<WireSelection::Index>(selection.kind).value;
  return {count > index, index};
}

MediaResult<std::vector<ThumbnailResult>> generate_thumbnails(const AssessmentRegistryRef& registry,
                                                              const ThumbnailParameters& request) {
  if (auto valid = validate_thumbnail_request(request); !valid) return std::unexpected(std::move(valid.error()));
  auto path = resolve_media_source(request.source);
  if (!path) return std::unexpected(std::move(path.error()));
  auto still = decode_still_image(*path);
  // An error here ends the call. A source that is simply no still image gives an empty value
  // instead and goes on to the video path.
  if (!still) return std::unexpected(std::move(still.error()));
  if (*still) return still_thumbnails(request, std::move(**still));
  return video_thumbnails(registry, request, *path);
}

}  // namespace velmor::media
