#include <utility>

#include <velmor_editor/session/editor_services.hpp>

namespace velmor::editor {

native_bridge::WaveformRequest editorWaveformRequest(native_bridge::MediaReference media,
                                                     std::int64_t audioTrackIndex) {
  // One level at the largest bucket count the runtime answers: the analysis reads only the finest.
  constexpr std::int64_t kBuckets = 32'768;
  return native_bridge::WaveformRequest(std::move(media), native_bridge::TrackSelection::index(audioTrackIndex),
                                        kBuckets, 1);
}

}  // namespace velmor::editor
