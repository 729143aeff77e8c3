/*
 * Reads media references from JSON, one record or a whole list. The list reader applies the
 * single-record reader to its elements, and that one hands each known key to read_field by its
 * index in kKeys.
 */
#include <velmor_playback_contract/media_reference.hpp>

namespace velmor::playback_contract {
namespace media_reference_fields {
namespace {

enum Field : std::size_t { id, uri, isImage, imageSequence };
constexpr FieldKeys<4> kKeys = {"id", "uri", "isImage", "imageSequence"};
// The enum value doubles as the index into kKeys. Only the count and the last key are checked
// here, so keep both lists in the same order.
static_assert(kKeys.size() == imageSequence + 1 && kKeys[imageSequence] == "imageSequence", "fields and keys in step");

ReadResult<void> read_field(MediaReference& media, std::size_t field, Json& v) {
  switch (field) {
    case Field::id:
      return store(media.id, read_string(v));
    case Field::uri:
      return store(media.uri, read_string(v));
    case Field::isImage:
      return store(media.is_image, read_bool(v));
    // The default branch takes imageSequence; a new field without its own case would be parsed as
    // one.
    default:
      return store(media.image_sequence, deserialize_image_sequence_source(std::move(v)));
  }
}

}  // namespace
}  // namespace media_reference_fields

ReadResult<MediaReference> deserialize_media_reference(Json& value) {
  using namespace media_reference_fields;
  return read_record<MediaReference>(value, "MediaReference", kKeys, {id, uri}, read_field);
}

ReadResult<std::vector<MediaReference>> deserialize_media_references(Json&& value) {
  return read_list<MediaReference>(value, deserialize_media_reference);
}

}  // namespace velmor::playback_contract
