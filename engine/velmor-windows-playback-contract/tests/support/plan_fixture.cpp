/*
 * Builds the JSON and the decoded plan that the tests share. The small builders nest: a layer is
 * made of ranges and a range is made of times, all in the form the readers expect. The complete
 * fixture is parsed from one literal instead, and fixture_plan passes it through the real reader,
 * so a change to the accepted format shows up here first.
 */
#include "plan_fixture.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace velmor::playback_contract::testing {

// Built member by member: the brace form copies every member through a list of references, which
// the seeded patch walks pay for in each of their thousands of layers.
Json time_json(long long numerator, unsigned denominator) {
  Json time = Json::object();
  // The numerator must be text, since the reader refuses a JSON number there, while the
  // denominator must be a JSON integer.
  time["numerator"] = std::to_string(numerator);
  time["denominator"] = denominator;
  return time;
}

// Both times share one denominator, so start 1 and duration 3 over 2 mean half a second in,
// lasting one and a half seconds.
Json range_json(long long start, long long duration, unsigned denominator) {
  Json range = Json::object();
  range["start"] = time_json(start, denominator);
  range["duration"] = time_json(duration, denominator);
  return range;
}

// The source range starts at 0 whatever the start, so only the place on the timeline moves. With
// start 2 and duration 3, the source covers 0 to 3 and the timeline 2 to 5.
Json media_layer_json(std::string_view id, long long start, long long duration) {
  Json layer = Json::object();
  layer["id"] = id;
  // This is the id of the fixture's first media item, so the layer refers to something that exists
  // when it is patched into that plan.
  layer["mediaId"] = "m1";
  layer["sourceRange"] = range_json(0, duration);
  layer["timelineRange"] = range_json(start, duration);
  layer["lane"] = 0;
  layer["opacity"] = 1.0;
  return layer;
}

// Each call parses a new value, so callers can change or move from the result without affecting
// other tests.
Json fixture_plan_json() {
  // Several equal times are written with different terms: v1 has a source duration of 8 over 2
  // against 4 over 1 on the timeline, and a1 has 10 over 1 against 30 over 3. Text layer t1 starts
  // at 7 and lasts 3, ending exactly at the plan's duration of 20 over 2. Tests rely on these
  // values, so changing one means changing their expectations.
  return Json::parse(R"({
    "revision": "5",
    "duration": {"numerator": "20", "denominator": 2},
    "frameDuration": {"numerator": "1001", "denominator": 30000},
    "renderSize": {"width": 1920, "height": 1080},
    "toneMapping": {"mode": "headroom", "source": 4, "target": 1},
    "inputColorOverrides": {"v1": "sRGB"},
    "outputColorSpace": "rec709",
    "media": [
      {"id": "m1", "uri": "file:///clip.mp4"},
      {"id": "m2", "uri": "file:///frames/0.png", "isImage": true,
       "imageSequence": {"uris": ["file:///frames/0.png", "file:///frames/1.png"],
                         "frameDuration": {"numerator": "2", "denominator": 48}}}
    ],
    "visualLayers": [
      {"id": "v1", "mediaId": "m1", "lane": 0, "opacity": 1, "inputColorSpace": "sRGB",
       "trackSelection": {"kind": "id", "id": 2},
       "sourceRange": {"start": {"numerator": "0", "denominator": 1}, "duration": {"numerator": "8", "denominator": 2}},
       "timelineRange": {"start": {"numerator": "0", "denominator": 5}, "duration": {"numerator": "4", "denominator": 1}},
       "sampleStart": {"numerator": "2", "denominator": 4}},
      {"id": "t1", "mediaId": "", "lane": 1, "opacity": 0.5,
       "sourceRange": {"start": {"numerator": "0", "denominator": 1}, "duration": {"numerator": "3", "denominator": 1}},
       "timelineRange": {"start": {"numerator": "7", "denominator": 1}, "duration": {"numerator": "3", "denominator": 1}},
       "text": {"text": "Hello", "canvas": {"width": 640, "height": 120}, "fontSize": 48, "fontName": "Inter",
                "textAlignment": "left", "color": "#FFFFFF", "backgroundColor": "#00000080", "positionY": 0.4,
                "strokeColor": "#000000", "strokeWidth": 2, "padding": 8, "bottomAligned": false}},
      {"id": "s1", "mediaId": "", "lane": 2, "opacity": 0,
       "sourceRange": {"start": {"numerator": "0", "denominator": 1}, "duration": {"numerator": "1", "denominator": 1}},
       "timelineRange": {"start": {"numerator": "1", "denominator": 1}, "duration": {"numerator": "1", "denominator": 1}},
       "shape": {"kind": "roundedRectangle", "canvas": {"width": 10, "height": 20}, "fill": "#ff000080",
                 "stroke": "#00FF00FF", "strokeWidth": 10, "radius": 2}}
    ],
    "audioLayers": [
      {"id": "a1", "mediaId": "m1", "volume": 0.8,
       "sourceRange": {"start": {"numerator": "0", "denominator": 1}, "duration": {"numerator": "10", "denominator": 1}},
       "timelineRange": {"start": {"numerator": "0", "denominator": 1}, "duration": {"numerator": "30", "denominator": 3}}}
    ]
  })");
}

PlaybackPlan fixture_plan() {
  auto plan = read_playback_plan(fixture_plan_json());
  // Throwing reports the reader's reason and avoids dereferencing a result that holds no plan.
  if (!plan) throw std::runtime_error("fixture plan does not decode: " + plan.error().text());
  // The plan is a part of the local result, so without the explicit move it would be copied.
  return std::move(*plan);
}

}  // namespace velmor::playback_contract::testing
