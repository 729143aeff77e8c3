/*
 * Supplies a canvas session with pictures decoded in software by FFmpeg, for tests that need real
 * media without the shipped source. Opening a plan creates one reader per media id, and each
 * prepared frame then seeks, decodes and uploads on the calling thread. The remaining calls of the
 * source interface succeed without doing anything, because no decode ever runs ahead of the frame
 * that needs it.
 */
#include "support/decoded_canvas_source.hpp"

#include <map>
#include <string>

#include <velmor_graphics/image_upload.hpp>
#include <velmor_playback_contract/windows_error_mapping.hpp>
#include <velmor_runtime/decode_planning.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::render_windows::testing {
namespace {

using runtime::RuntimeError;
using runtime::Sampled;

// Readers report plain text, so each decode problem gets the general failed code here.
RuntimeError decode_failure(std::string text) {
  return RuntimeError{std::move(text), std::nullopt, false, playback_contract::ErrorCode::failed};
}

std::string path_of(const std::string& uri) { return uri.starts_with("file://") ? uri.substr(7) : uri; }

class DecodedSources final : public runtime::SourceSet {
 public:
  std::map<std::string, ffmpeg::VideoReader> readers;  // by media id
};

class DecodedCanvasSource final : public runtime::CanvasSource {
 public:
  Sampled<std::unique_ptr<runtime::SourceSet>> open_sources(const runtime::PlaybackPlan& plan,
                                                            const runtime::LayerSourceKeys&, runtime::Canvas&,
                                                            const runtime::DecodeWaiter&) override {
    auto sources = std::make_unique<DecodedSources>();
    for (const auto& layer : plan.visual_layers) {
      // Canvas layers have no media, and layers that share a medium share its reader. A layer
      // whose id matches no medium, such as a title, gets no reader and no error; it is left out
      // again when frames are prepared.
      if (layer.is_canvas || sources->readers.contains(layer.media_id)) continue;
      for (const auto& medium : plan.media) {
        if (medium.id != layer.media_id) continue;
        auto reader = ffmpeg::open_software_video_reader(path_of(medium.uri), 0);
        // The first file that won't open fails the whole plan, and the readers opened so far are
        // released with sources.
        if (!reader) return std::unexpected(decode_failure(reader.error()));
        sources->readers.emplace(layer.media_id, std::move(*reader));
      }
    }
    return std::unique_ptr<runtime::SourceSet>(std::move(sources));
  }

  // A null result still counts as success. The pointer comes back to prepare_layer_sources, which
  // ignores it.
  Sampled<std::unique_ptr<runtime::FrameDecodes>> request_frame_decodes(runtime::SourceSet&,
                                                                        const runtime::PlaybackPlan&, runtime::Time,
                                                                        runtime::DecodeMode) override {
    return std::unique_ptr<runtime::FrameDecodes>();  // decoded in prepare_layer_sources
  }

  Sampled<std::vector<runtime::PreparedLayerSource>> prepare_layer_sources(runtime::SourceSet& set,
                                                                           const runtime::PlaybackPlan& plan,
                                                                           runtime::Time time, runtime::FrameDecodes*,
                                                                           runtime::Canvas& canvas, runtime::DecodeMode,
                                                                           const runtime::DecodeWaiter&) override {
    // Holds only for sets made by open_sources of this class.
    auto& sources = static_cast<DecodedSources&>(set);
    std::vector<runtime::PreparedLayerSource> prepared;
    for (const auto& layer : plan.visual_layers) {
      auto reader = sources.readers.find(layer.media_id);
      if (reader == sources.readers.end() || !runtime::layer_active_at(layer, time)) continue;
      // The position in the medium comes from the layer's own ranges, so two layers on one reader
      // may ask for different times; each decodes its frame in turn.
      auto ticks = runtime::layer_source_ticks_at(layer, time);
      if (!ticks) return std::unexpected(std::move(ticks.error()));
      auto& r = reader->second;
      // Asks for the reader's own output size, so the picture is not scaled to the layer here.
      auto frame =
          ffmpeg::read_frame_at(r, static_cast<std::uint64_t>(*ticks), 20'000'000, r.output_width, r.output_height);
      if (!frame) return std::unexpected(decode_failure(frame.error()));
      // A reader can return other kinds of frame; just RGBA can be uploaded below, so the rest are
      // an error.
      auto* rgba = std::get_if<ffmpeg::RgbaFrame>(&*frame);
      if (rgba == nullptr) return std::unexpected(decode_failure("not an RGBA frame"));
      auto picture = graphics::upload_rgba_image(canvas, rgba->width, rgba->height, rgba->pixels);
      if (!picture) return std::unexpected(playback_contract::runtime_error_from_windows(picture.error()));
      runtime::PreparedLayerSource source;
      // Keyed by layer and not by medium, so layers that show the same file keep separate
      // pictures.
      source.key = layer.id;
      source.picture = std::move(*picture);
      // The texture is exactly as large as the picture, with no padding to crop.
      source.picture_width = source.texture_width = rgba->width;
      source.picture_height = source.texture_height = rgba->height;
      prepared.push_back(std::move(source));
    }
    return prepared;
  }

  // Nothing is decoded ahead, so there is no continuation to plan and no decoder target to act on.
  Sampled<void> plan_prepared_continuation(runtime::SourceSet&, const runtime::PlaybackPlan&, runtime::Time,
                                           const std::set<std::int64_t>&) override {
    return {};
  }
  Sampled<void> publish_decoder_target(runtime::SourceSet&, const runtime::DecoderTarget&) override { return {}; }
};

}  // namespace

// The open readers live in the source set and not in this object, so a source can serve several
// plans without mixing them.
std::shared_ptr<runtime::CanvasSource> decoded_canvas_source() { return std::make_shared<DecodedCanvasSource>(); }

// Pictures are real but audio is reported as unavailable, so these services suit tests that look
// at frames alone.
runtime::CanvasSessionServices decoded_session_services() {
  return runtime::CanvasSessionServices{.clock = nullptr,
                                        .source = decoded_canvas_source(),
                                        .audio = runtime::unavailable_preview_audio(),
                                        .startup_failure = std::nullopt,
                                        .without_command_thread = false};
}

}  // namespace velmor::render_windows::testing
