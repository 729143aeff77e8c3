// Every decoder entry point of the playback contract on one parsed value. The first byte picks the
// decoder; the rest is JSON text. Decoders must answer a value or an error, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <velmor_playback_contract/audio_layer.hpp>
#include <velmor_playback_contract/automation.hpp>
#include <velmor_playback_contract/color_policy.hpp>
#include <velmor_playback_contract/contract_time.hpp>
#include <velmor_playback_contract/interactive_transform.hpp>
#include <velmor_playback_contract/media_reference.hpp>
#include <velmor_playback_contract/platform_exclusion.hpp>
#include <velmor_playback_contract/render_shape.hpp>
#include <velmor_playback_contract/render_text.hpp>
#include <velmor_playback_contract/srt_timestamp.hpp>
#include <velmor_playback_contract/time_json.hpp>
#include <velmor_playback_contract/video_layer.hpp>
#include <velmor_playback_contract/wire_selection.hpp>

namespace pc = velmor::playback_contract;

namespace {

// Exercises the arithmetic on whatever times decoded.
void use_times(const pc::TimeRange& range) {
  (void)pc::time_range_end(range);
  (void)pc::range_within_timeline(range, range.duration);
  // Reducing works in place, and the range passed in is const, so it runs on a copy.
  pc::TimeRange copy = range;
  (void)pc::reduce_time_range(copy);
  // The start and the duration stand in for a pair of sample times, giving the check two values
  // that come from the input.
  std::optional<pc::Time> a = range.start;
  std::optional<pc::Time> b = range.duration;
  (void)pc::check_sample_times(a, b);
}

// Builds the message text on failure, so that the formatting of errors is exercised along with the
// decoders.
template <class Result>
void touch_error(const Result& result) {
  if (!result) (void)result.error().text();
}

// The remainder picks the decoder, so several first bytes lead to the same one: 0x0A and 0x1A both
// reach case 10. The value may be moved from, so each case has to finish reading it before it is
// moved.
void decode(std::uint8_t selector, pc::Json&& value) {
  switch (selector % 16) {
    case 0: {
      auto time = pc::deserialize_time(value);
      // The arithmetic runs only on times the decoder accepted, which may still hold extreme
      // numbers.
      if (time) (void)pc::reduced_time(*time);
      touch_error(time);
      break;
    }
    case 1: {
      auto range = pc::deserialize_time_range(value);
      if (range) use_times(*range);
      touch_error(range);
      break;
    }
    case 2:
      (void)pc::parse_size_value(value);
      break;
    case 3:
      (void)pc::deserialize_revision(value);
      break;
    case 4:
      touch_error(pc::deserialize_tone_mapping(std::move(value)));
      break;
    case 5:
      touch_error(pc::deserialize_color_overrides(std::move(value)));
      break;
    case 6:
      touch_error(pc::deserialize_wire_selection(value));
      break;
    case 7:
      touch_error(pc::deserialize_media_references(std::move(value)));
      break;
    case 8:
      touch_error(pc::deserialize_render_shape(std::move(value)));
      break;
    case 9:
      touch_error(pc::deserialize_render_text(std::move(value)));
      break;
    case 10: {
      auto layers = pc::deserialize_visual_layers(std::move(value));
      if (layers) {
        for (const auto& layer : *layers) use_times(layer.timeline_range);
        // Copying and comparing run over the decoded layers with whatever optional parts the input
        // gave them. The answer is ignored; only a crash counts.
        auto copy = *layers;
        (void)(copy == *layers);
      }
      touch_error(layers);
      break;
    }
    case 11:
      touch_error(pc::deserialize_audio_layers(std::move(value)));
      break;
    // The first call still needs the value, so it has to come before the move in the second.
    case 12: {
      (void)pc::remove_transform_distortion(value);
      (void)pc::deserialize_interactive_transform(std::move(value));
      break;
    }
    case 13:
      touch_error(pc::deserialize_image_sequence_source(std::move(value)));
      break;
    case 14: {
      auto curve = pc::parse_automation(value);
      if (curve) {
        // Samples far before, inside and far after the usual range of keys, with magnitudes at
        // which differences and products can lose precision or overflow.
        for (const double t : {-1e300, -1.0, 0.0, 0.5, 1.0, 3.0, 1e300}) (void)curve->value_at(t);
      }
      break;
    }
    // Only remainder 15 arrives here. None of the three calls takes the value over, so all of them
    // see the same JSON.
    default: {
      (void)pc::find_windows_entry(value);
      (void)pc::deserialize_color_space(value);
      (void)pc::parse_time_value(value);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is nothing to pick a decoder with, and size - 1 below would wrap
  // around.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // First bytes from 0xF0 up bypass JSON and feed the timestamp check with raw text, split at the
  // first colon: ab:cd:e gives ab and cd:e. Without a colon the second part is empty.
  if (data[0] >= 0xF0) {
    const auto colon = text.find(':');
    (void)pc::srt_timestamp_has_foreign_char(text.substr(0, colon),
                                             colon == std::string_view::npos ? "" : text.substr(colon + 1));
    return 0;
  }
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value and is skipped before it reaches a decoder.
  pc::Json value = pc::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  decode(data[0], std::move(value));
  return 0;
}
