#pragma once
// The global media methods "probe", "thumbnail", "thumbnails" and "waveform": the media
// reference becomes a local path, the media services answer, the result becomes JSON. No session
// is looked up or locked.

#include <string_view>
#include <vector>

#include <velmor_base/json.hpp>
#include <velmor_ffi/lib/request_dispatch.hpp>
#include <velmor_media/media_services.hpp>

namespace velmor::ffi {

[[nodiscard]] bool is_media_query(std::string_view method) noexcept;

// `parameters` is the normalised request; the method name is compared exactly.
[[nodiscard]] DispatchOutcome handle_media_query(media::MediaServices& services, std::string_view method,
                                                 const nlohmann::json& parameters);

// The process-wide media services of the media methods: built once on first use (concurrent
// first calls wait for it), never released.
[[nodiscard]] media::MediaServices& global_media_services();

// {"actualTime", "data" (Base64), "format", "height", "requestedTime", "width"}; a missing actual
// time is written as null (the query handler refuses such results before).
[[nodiscard]] nlohmann::json thumbnail_value(const media::ThumbnailResult& thumbnail);
// One object per thumbnail, in list order (consumed).
[[nodiscard]] nlohmann::json thumbnails_value(std::vector<media::ThumbnailResult>&& thumbnails);
[[nodiscard]] nlohmann::json waveform_value(const media::WaveformData& waveform);

}  // namespace velmor::ffi
