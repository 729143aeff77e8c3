/*
 * Reads an optional image sequence, a list of URI strings and a frame duration, from a JSON
 * record. The field table supplies the names, and a callback stores each value by its field index.
 */
#include <velmor_playback_contract/image_sequence_source.hpp>

#include <velmor_playback_contract/time_json.hpp>

namespace velmor::playback_contract {
namespace image_sequence_source_fields {
namespace {

// The enumerators are indexes into kImageSequenceKeys, so both lists must keep the same order.
enum ImageSequenceField : std::size_t { uris, frameDuration };
constexpr FieldKeys<2> kImageSequenceKeys = {"uris", "frameDuration"};

}  // namespace
}  // namespace image_sequence_source_fields

ReadResult<std::optional<ImageSequenceSource>> deserialize_image_sequence_source(Json&& value) {
  using namespace image_sequence_source_fields;
  // JSON null means there is no sequence and is not an error; for a record, both fields are listed
  // as required.
  if (value.is_null()) return std::nullopt;
  return read_record<ImageSequenceSource>(value, "ImageSequenceSource", kImageSequenceKeys, {uris, frameDuration},
                                          [](ImageSequenceSource& source, std::size_t field, Json& v) {
                                            if (field == ImageSequenceField::frameDuration) {
                                              return store(source.frame_duration, deserialize_time(v));
                                            }
                                            return store(source.uris, read_list<std::string>(v, read_string));
                                          });
}

}  // namespace velmor::playback_contract
