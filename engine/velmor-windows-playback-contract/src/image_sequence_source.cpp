#include <velmor_playback_contract/image_sequence_source.hpp>

#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace {

enum Field : std::size_t { uris, frameDuration };
constexpr FieldKeys<2> kKeys = {"uris", "frameDuration"};

}  // namespace

ReadResult<std::optional<ImageSequenceSource>> deserialize_image_sequence_source(Json&& value) {
  if (value.is_null()) return std::nullopt;
  auto object = read_object(value, "ImageSequenceSource");
  if (!object) return std::unexpected(std::move(object.error()));
  ImageSequenceSource source;
  auto seen = visit_fields(**object, kKeys, [&](std::size_t field, Json& v) -> ReadResult<void> {
    if (field == Field::frameDuration) return store(source.frame_duration, deserialize_time(v));
    return store(source.uris, read_list<std::string>(v, read_string));
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto done = check_required(*seen, kKeys, {uris, frameDuration}); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return source;
}

}  // namespace velmor::playback_contract
