#pragma once
// The runtime client: one transport and its diagnostics sink, and the engine operations that
// concern no session.

#include <memory>

#include <velmor_native_bridge/capabilities/caption_file.hpp>
#include <velmor_native_bridge/capabilities/media_queries.hpp>
#include <velmor_native_bridge/capabilities/runtime_capabilities.hpp>
#include <velmor_native_bridge/model/media_info.hpp>
#include <velmor_native_bridge/platform/runtime_transport.hpp>

namespace velmor::native_bridge {

class NativeRuntimeSession;

class VelmorRuntime {
 public:
  explicit VelmorRuntime(ui_engine::BinaryMessenger& messenger, DiagnosticSink sink = {})
      : transport_(messenger, std::move(sink)) {}

  [[nodiscard]] const RuntimeTransport& transport() const noexcept { return transport_; }

  // A new session, attached: "createSession", then at most 10 s (on `executor`'s clock) for the
  // plug-in's "attached" event (see NativeRuntimeSession::create).
  [[nodiscard]] async::Task<std::shared_ptr<NativeRuntimeSession>> createSession(async::Executor& executor) const;

  // The media queries. A reply that breaks its rules or does not match the request fails with
  // malformedData (domain media): "Invalid native media metadata", "Invalid native thumbnail
  // response", "Invalid native thumbnail batch response", "Invalid native waveform response".
  // Thumbnails and waveforms of a track other than the default first ask for the capabilities and
  // fail with media/unsupported "This backend cannot select a non-default media track" unless
  // "media.trackSelection" is available. Transport failures pass unchanged.
  [[nodiscard]] async::Task<MediaInfo> probe(MediaReference media) const;
  [[nodiscard]] async::Task<MediaThumbnail> thumbnail(ThumbnailRequest request) const;
  [[nodiscard]] async::Task<std::vector<MediaThumbnail>> thumbnails(ThumbnailBatchRequest request) const;
  [[nodiscard]] async::Task<MediaWaveform> waveform(WaveformRequest request) const;

  // "capabilities" with no arguments; a malformed reply fails with the type error itself.
  [[nodiscard]] async::Task<RuntimeCapabilities> capabilities() const;

  // "readCaptionFile" {"source", "format"}; a reply that breaks the document's rules fails with
  // malformedData "Invalid native caption document".
  [[nodiscard]] async::Task<CaptionFileDocument> readCaptionFile(std::string source, CaptionFileFormat format) const;
  // "writeCaptionFile"; a bad reply fails with malformedData "Invalid native caption write result".
  [[nodiscard]] async::Task<CaptionFileWriteResult> writeCaptionFile(CaptionFileWriteRequest request) const;

 private:
  RuntimeTransport transport_;
};

}  // namespace velmor::native_bridge
