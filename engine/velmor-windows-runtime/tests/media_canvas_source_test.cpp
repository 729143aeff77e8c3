// The media canvas source on real decoder threads over ffmpeg-made files and a real canvas:
// layer preparation and its picture cache, generated content and its budget, image sequences,
// pending frame decodes, decoder preroll across a cut, the prepared continuation and the
// decode requests of a frame.

// g++ 12 takes the moved-from alternatives of the request and reply variants for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <velmor_runtime/media_canvas_source.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/layer_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/media_source_fixtures.hpp"
#include "support/process.hpp"
#include "support/trace_folder.hpp"
#include <velmor_runtime/canvas_session.hpp>

namespace velmor::runtime::media_canvas_source_test {
namespace {

using playback_contract::ErrorCode;
using playback_contract::RenderShape;
using playback_contract::RenderText;
using testing::DecodeLog;
using testing::frame_ticks;
using testing::keyframed_movie;
using testing::media_layer;
using testing::movie_plan;
using testing::PollingWaiter;

using testing::trace_files;

// Set before any test runs: the variable is read once per process.
[[maybe_unused]] const bool trace_folder_in_use = testing::trace_folder_before_tests();

// Runs `body` on a thread of its own, whose span file is complete once it ended, and counts the
// spans named `name` written meanwhile. A thread can reuse an ended thread's id and so append to its
// file: only the lines past each file's earlier length count.
template <class Body>
std::size_t spans_named(std::string_view name, Body&& body) {
  // Returns the number of lines in the file and how many past `skip_lines` carry the name in their
  // second field. Skipped lines still count towards the length, which makes the result usable as
  // the next baseline.
  const auto spans_in = [name](const std::filesystem::path& file, std::size_t skip_lines) {
    std::ifstream in(file);
    std::size_t lines = 0, count = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      if (lines < skip_lines) continue;
      std::istringstream fields(line);
      std::string start, span;
      if (fields >> start >> span && span == name) ++count;
    }
    return std::pair{lines, count};
  };
  // The lengths are taken before the thread starts; a file that appears later has no entry and is
  // read from its first line.
  std::map<std::filesystem::path, std::size_t> before;
  for (const auto& file : trace_files("preview-")) before[file] = spans_in(file, 0).first;
  // Joining before the files are read ends the thread and so completes its span file. It also
  // keeps the variables that `body` captures by reference alive for as long as the thread uses
  // them.
  std::thread([&] { body(); }).join();
  std::size_t count = 0;
  for (const auto& file : trace_files("preview-")) {
    const auto earlier = before.find(file);
    count += spans_in(file, earlier == before.end() ? 0 : earlier->second).second;
  }
  return count;
}

// The start of a frame at 30 frames a second: frame 45 is 1.5 s.
Time at_frame(std::int64_t index) { return Time{index, 30}; }

// A shape layer names no medium, so it needs no decoder and its picture is drawn by the source
// itself.
VideoLayer shape_layer(std::string id, std::int32_t lane, Time start, Time duration, double width = 16,
                       double height = 16) {
  VideoLayer layer;
  layer.id = std::move(id);
  layer.lane = lane;
  layer.opacity = 1;
  layer.timeline_range = {start, duration};
  layer.source_range = {Time{0, 1}, duration};
  layer.shape = RenderShape{"rectangle", {width, height}, "#FF0000FF", "#00000000", 0, 0};
  return layer;
}

VideoLayer text_layer(std::string id, Time start, Time duration) {
  VideoLayer layer = shape_layer(std::move(id), 0, start, duration);
  // The layer must carry one kind of generated content, so the rectangle is removed before the
  // text is set.
  layer.shape.reset();
  RenderText text;
  text.text = "Velmor";
  text.canvas = {64, 32};
  text.font_size = 12;
  text.color = "#FFFFFF";
  text.stroke_color = "#000000";
  layer.text = std::move(text);
  return layer;
}

// Opens a plan's sources on a real canvas and logged software decoders, and keeps everything a
// preparation needs. Failures in the constructor are reported with EXPECT, because ASSERT returns
// a value-less return and is not allowed in constructors.
struct Fixture {
  explicit Fixture(PlaybackPlan p) : plan(std::move(p)) {
    auto made = graphics::create_preferred_canvas();
    EXPECT_TRUE(made.has_value());
    canvas = std::move(*made);
    source = media_canvas_source({.open_decoders = testing::logged_software_decoders(log), .assessments = {}});
    reopen();
  }
  // The old set goes first, which ends its decoders before new ones open. The slots are worked out
  // again from `plan`, so edits to it take effect here.
  void reopen() {
    sources.reset();
    auto slots = limit_video_decoders(plan.visual_layers);
    EXPECT_TRUE(slots.has_value());
    auto opened = source->open_sources(plan, *slots, *canvas, waiter);
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    sources = std::move(*opened);
  }
  // The cast holds because the set was opened by the media canvas source, whose sets are of this
  // type.
  MediaSourceSet& set() { return static_cast<MediaSourceSet&>(*sources); }
  // Goes from layer id to source key to state. Layers with the same key share one state, and the
  // layer must have been given a key when the sources were opened.
  SourceState& state_of(std::string_view layer) {
    return set().source_states.at(set().layer_sources.find(layer)->second);
  }
  Sampled<std::vector<PreparedLayerSource>> prepare(Time time, DecodeMode mode = DecodeMode::seek) {
    // The null argument means that no decodes were requested beforehand, so the preparation sends
    // its own requests and waits for them through the waiter.
    return source->prepare_layer_sources(*sources, plan, time, nullptr, *canvas, mode, waiter);
  }
  std::vector<std::string> prepared_ids(Time time, DecodeMode mode = DecodeMode::seek) {
    auto prepared = prepare(time, mode);
    EXPECT_TRUE(prepared.has_value()) << prepared.error().message;
    std::vector<std::string> ids;
    if (prepared)
      for (const auto& layer : *prepared) ids.push_back(layer.key);
    return ids;
  }

  PlaybackPlan plan;
  // Created with the member, so that the constructor's body can already hand it to the decoders.
  std::shared_ptr<DecodeLog> log = std::make_shared<DecodeLog>();
  std::unique_ptr<Canvas> canvas;
  std::shared_ptr<CanvasSource> source;
  PollingWaiter waiter;
  // Declared last and therefore destroyed first, while the canvas, the source and the log it was
  // opened with still exist.
  std::unique_ptr<SourceSet> sources;
};

// ---- preparation order, activity and generated content -------------------------------------------

TEST(LayerPreparation, LaneOrderThenPlanOrderWithHalfOpenRangesAndNoCanvasLayer) {
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  // At 1 s "ended" has just stopped and "starts" has just begun. "upper" is listed first but has
  // the highest lane, so it has to come out last.
  plan.visual_layers = {
      shape_layer("upper", 2, Time{0, 1}, Time{2, 1}), shape_layer("starts", 0, Time{1, 1}, Time{1, 1}),
      shape_layer("ended", 0, Time{0, 1}, Time{1, 1}), shape_layer("second-on-lane", 0, Time{0, 1}, Time{2, 1})};
  // Lane −1 would put this layer in front of the others if canvas layers were prepared at all.
  VideoLayer canvas_layer = media_layer("canvas", -1);
  canvas_layer.is_canvas = true;
  plan.visual_layers.push_back(canvas_layer);
  Fixture f(plan);
  EXPECT_EQ(f.prepared_ids(Time{1, 1}), (std::vector<std::string>{"starts", "second-on-lane", "upper"}));
  EXPECT_EQ(f.set().prepared_layer_ids, (LayerIdSet{"second-on-lane", "starts", "upper"}));
}

TEST(LayerPreparation, AnEmptyPlanGivesNothingAndReleasesGeneratedPictures) {
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  plan.visual_layers = {shape_layer("shape", 0, Time{0, 1}, Time{2, 1})};
  Fixture f(plan);
  ASSERT_EQ(f.prepared_ids(Time{0, 1}).size(), 1U);
  ASSERT_TRUE(f.state_of("shape").texture.has_value());
  // The sources stay those of the earlier plan; only the plan passed to the preparation is empty.
  PlaybackPlan empty = plan;
  empty.visual_layers.clear();
  auto prepared =
      f.source->prepare_layer_sources(*f.sources, empty, Time{0, 1}, nullptr, *f.canvas, DecodeMode::seek, f.waiter);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->empty());
  // The source's state is still there to look up; just its picture has been given up.
  EXPECT_FALSE(f.state_of("shape").texture.has_value());
  EXPECT_TRUE(f.set().prepared_layer_ids.empty());
}

TEST(LayerPreparation, GeneratedPicturesAreDrawnOncePerActiveStretch) {
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  // The title is active from 0 to 1 s, so the times used below, 0, 1/2, 2 and 1/2 again, stay
  // inside, leave and come back.
  plan.visual_layers = {text_layer("title", Time{0, 1}, Time{1, 1})};
  Fixture f(plan);
  auto first = f.prepare(Time{0, 1});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const CanvasTexture drawn = first->at(0).picture;
  auto again = f.prepare(Time{1, 2});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at(0).picture.picture, drawn.picture) << "still active: the same picture";
  EXPECT_TRUE(f.prepare(Time{2, 1}).has_value());
  EXPECT_FALSE(f.state_of("title").texture.has_value()) << "inactive at a prepared time: released";
  auto redrawn = f.prepare(Time{1, 2});
  ASSERT_TRUE(redrawn.has_value());
  EXPECT_NE(redrawn->at(0).picture.picture, drawn.picture) << "active again: drawn again";
  // The width is that of the text's own canvas, 64 × 32, not the 16 × 16 of the shape it was made
  // from.
  EXPECT_EQ(redrawn->at(0).texture_width, 64U);
}

TEST(LayerPreparation, GeneratedContentBudgetIsCheckedBeforeAnyDecodeRequest) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> sizes;
    bool passes;
  };
  // At four bytes a pixel, 8,192 × 4,096 is 128 MiB, so two such shapes meet the limit exactly and
  // a single further pixel exceeds it. Sides of 1e300 have a product beyond any 64-bit count and
  // must be refused without being converted to one.
  const std::vector<Case> cases = {
      {"exactly 256 MiB", {{8192, 4096}, {8192, 4096}}, true},
      {"one pixel more", {{8192, 4096}, {8192, 4096}, {1, 1}}, false},
      {"a side beyond 64 bits", {{1e300, 1e300}}, false},
      {"negative and NaN sides count nothing", {{-5, 10}, {std::nan(""), 10}}, true},
  };
  for (const auto& c : cases) {
    PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
    plan.visual_layers = {media_layer("video", 0)};
    int n = 0;
    for (const auto& [w, h] : c.sizes)
      plan.visual_layers.push_back(shape_layer(fmt::format("g{}", n++), 1, Time{0, 1}, Time{2, 1}, w, h));
    Fixture f(plan);
    // Cleared so that a value found after the call can come from that call alone.
    f.state_of("video").decoders->last_requested_layer.reset();  // the first frame's decode at the opening
    auto decodes = f.source->request_frame_decodes(*f.sources, plan, Time{0, 1}, DecodeMode::seek);
    EXPECT_EQ(decodes.has_value(), c.passes) << c.name;
    if (c.passes) continue;
    EXPECT_EQ(decodes.error().message, "Generated content resource budget exceeded") << c.name;
    EXPECT_EQ(decodes.error().code, ErrorCode::invalidArgument) << c.name;
    // The video sits on a lower lane than the shapes, so requests sent along the way, layer by
    // layer, would have reached it before the budget failed.
    EXPECT_FALSE(f.state_of("video").decoders->last_requested_layer.has_value()) << c.name << ": nothing sent";
  }
}

// ---- decoded frames --------------------------------------------------------------------------------

TEST(LayerPreparation, AnUnchangedFrameIsNotImportedAgain) {
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  plan.visual_layers = {media_layer("video", 0)};
  Fixture f(plan);
  std::vector<PreparedLayerSource> first;
  // Preparing frame 4 for the first time imports one picture. The same frame again must import
  // none and hand out the same picture, and frame 5 must import one more.
  EXPECT_EQ(spans_named("gpu.import", [&] { first = std::move(*f.prepare(at_frame(4))); }), 1U);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].texture_width, 320U);
  EXPECT_EQ(first[0].picture_width, 320U);
  std::vector<PreparedLayerSource> same;
  EXPECT_EQ(spans_named("gpu.import", [&] { same = std::move(*f.prepare(at_frame(4))); }), 0U);
  ASSERT_EQ(same.size(), 1U);
  EXPECT_EQ(same[0].picture.picture, first[0].picture.picture);
  EXPECT_EQ(spans_named("gpu.import", [&] { (void)f.prepare(at_frame(5)); }), 1U);
  // For video the identity is the frame's start in ticks of 10 million a second, about 1,666,667
  // for frame 5. One tick is allowed for rounding.
  EXPECT_NEAR(f.state_of("video").texture_identity, frame_ticks(5), 1) << "the frame's start";
}

TEST(LayerPreparation, PendingDecodesOfALaterFrameWaitForItAndAnEarlierOneIsDropped) {
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  plan.visual_layers = {media_layer("video", 0)};
  Fixture f(plan);
  // Frames 10 and 11 count as composed already, so the first one missing after frame 11 is 12, and
  // its decode is sent ahead.
  ASSERT_TRUE(f.source->plan_prepared_continuation(*f.sources, plan, at_frame(11), {10, 11}));
  ASSERT_EQ(f.set().pending_frame_decodes->frame_index, 12);

  ASSERT_TRUE(f.prepare(at_frame(10)).has_value());
  ASSERT_TRUE(f.set().pending_frame_decodes.has_value()) << "frame 10 leaves frame 12's decodes";
  ASSERT_TRUE(f.prepare(at_frame(12)).has_value());
  EXPECT_FALSE(f.set().pending_frame_decodes.has_value());
  // A second entry in the log would mean that the preparation had ignored the pending decode and
  // asked again.
  EXPECT_EQ(f.log->count_of(frame_ticks(12)), 1U) << "frame 12 reused the decode sent ahead";

  f.reopen();  // no prepared layers: nothing excluded from the continuation
  ASSERT_TRUE(f.source->plan_prepared_continuation(*f.sources, plan, at_frame(11), {10, 11}));
  ASSERT_TRUE(f.set().pending_frame_decodes.has_value());
  // The flag is copied out now, since the pending decodes that hold it are gone after the next
  // preparation.
  const auto dropped = f.set().pending_frame_decodes->decodes.begin()->second.cancel;
  ASSERT_TRUE(f.prepare(at_frame(13)).has_value());
  EXPECT_FALSE(f.set().pending_frame_decodes.has_value());
  EXPECT_TRUE(dropped->load()) << "frame 13 gave frame 12's decode up";
  EXPECT_NEAR(f.state_of("video").texture_identity, frame_ticks(13), 1);
}

// ---- image sequences and still images ---------------------------------------------------------------

TEST(LayerPreparation, SequenceImagesArePremultipliedAndBadImagesRefused) {
  ffmpeg::testing::TempDir dir;
  // 4×4 pictures of one straight RGBA colour, encoded from raw bytes so that no conversion rounds.
  const auto picture = [&](const char* name, std::array<std::uint8_t, 4> rgba) {
    // Writes sixteen identical pixels of four bytes and has ffmpeg wrap them as a PNG in the same
    // RGBA format.
    const auto raw = dir.path() / (std::string(name) + ".rgba");
    {
      // The stream closes at the end of this block, so the file is complete before ffmpeg reads
      // it.
      std::ofstream out(raw, std::ios::binary);
      for (int i = 0; i < 16; ++i) out.write(reinterpret_cast<const char*>(rgba.data()), 4);
    }
    const auto png = dir.path() / (std::string(name) + ".png");
    ffmpeg::testing::run_checked({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "4x4",
                                  "-i", raw.string(), "-frames:v", "1", "-pix_fmt", "rgba", png.string()});
    return png;
  };
  // Red is at its maximum with alpha at about half, so a picture that was not premultiplied would
  // show 255 where 128 is expected.
  const auto translucent = picture("translucent", {255, 32, 64, 128});
  const auto opaque = picture("opaque", {0, 255, 0, 255});
  const auto text = dir.path() / "notes.png";
  std::ofstream(text) << "not a picture";
  const auto damaged = dir.path() / "damaged.png";
  {
    std::ifstream in(opaque, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A PNG's signature and header chunk take 8 + 25 = 33 bytes, so 40 bytes leave a file that is
    // recognisable as a PNG but breaks off in the next chunk.
    std::ofstream(damaged, std::ios::binary) << bytes.substr(0, 40);
  }

  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  playback_contract::MediaReference sequence;
  sequence.id = "seq";
  // Each picture lasts half a second: 0 s shows the translucent one, 1/2 the opaque one, 1 the
  // text file and 3/2 the damaged one.
  sequence.image_sequence = playback_contract::ImageSequenceSource{
      {translucent.string(), opaque.string(), text.string(), damaged.string()}, Time{1, 2}};
  plan.media.push_back(sequence);
  VideoLayer layer = media_layer("images", 0);
  layer.media_id = "seq";
  layer.timeline_range = {Time{0, 1}, Time{2, 1}};
  layer.source_range = {Time{0, 1}, Time{2, 1}};
  plan.visual_layers = {layer};
  Fixture f(plan);

  auto first = f.prepare(Time{0, 1});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto& texture = *first->at(0).picture.picture->texture();
  // The canvas may use either byte order, so the position of red depends on the format. Green and
  // alpha are at bytes 1 and 3 in both.
  const std::size_t red = texture.GetDesc().format == gpu::Format::B8G8R8A8_UNORM ? 2 : 0;
  EXPECT_EQ(texture.pixels()[red], 128) << "red 255 at alpha 128";
  EXPECT_EQ(texture.pixels()[3], 128);
  auto same = f.prepare(Time{1, 4});
  EXPECT_EQ(same->at(0).picture.picture, first->at(0).picture.picture) << "same index: not read again";
  auto next = f.prepare(Time{1, 2});
  // For a sequence the identity is the picture's index, not a time in ticks as it is for video.
  EXPECT_EQ(f.state_of("images").texture_identity, 1);
  EXPECT_EQ(next->at(0).picture.picture->texture()->pixels()[1], 255);

  const auto unsupported = f.prepare(Time{1, 1});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message, "Image sequence contains an unsupported image");
  EXPECT_EQ(unsupported.error().code, ErrorCode::invalidArgument);
  const auto broken = f.prepare(Time{3, 2});
  ASSERT_FALSE(broken.has_value());
  // A damaged picture is told apart from a file that is no picture: it fails as a retryable error,
  // while the text file is an invalid argument.
  EXPECT_NE(broken.error().message, "Image sequence contains an unsupported image");
  EXPECT_EQ(broken.error().code, ErrorCode::failed);
  EXPECT_TRUE(broken.error().retryable);
  EXPECT_EQ(f.set().prepared_layer_ids, (LayerIdSet{"images"})) << "failures keep the last prepared ids";
}

// A movie file behind a medium marked as an image is refused as an image format this engine lacks,
// not as a bad sequence image; the same medium unmarked opens as video.
TEST(LayerPreparation, AnImageMediumWhoseFileIsAMovieIsANotImplementedImageFormat) {
  PlaybackPlan plan = movie_plan(keyframed_movie(1), 1);
  VideoLayer layer = media_layer("still", 0);
  layer.timeline_range = layer.source_range = {Time{0, 1}, Time{1, 1}};
  plan.visual_layers = {layer};
  plan.media.at(0).is_image = true;
  // Set up by hand rather than with Fixture, whose constructor expects the opening to succeed.
  auto canvas = graphics::create_preferred_canvas();
  ASSERT_TRUE(canvas.has_value());
  auto log = std::make_shared<DecodeLog>();
  auto source = media_canvas_source({.open_decoders = testing::logged_software_decoders(log), .assessments = {}});
  auto slots = limit_video_decoders(plan.visual_layers);
  ASSERT_TRUE(slots.has_value());
  const PollingWaiter waiter;

  auto refused = source->open_sources(plan, *slots, **canvas, waiter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (RuntimeError{"media.imageFormat is not implemented on Windows",
                          "reason=notImplemented;capability=media.imageFormat", false, ErrorCode::unsupported}));

  // Slots, canvas and source are reused as they are, so the flag alone makes the difference, and
  // the refused opening must have left them usable.
  plan.media.at(0).is_image = false;
  auto opened = source->open_sources(plan, *slots, **canvas, waiter);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
}

// ---- preroll ---------------------------------------------------------------------------------------

struct TraceLine {
  std::uint64_t target = 0;
  std::string strategy;
  std::uint64_t frames = 0;
};

// Reads the seek records from trace files that were not there before. Files listed in `before` are
// skipped as a whole, so the set must be taken before the decoders of interest start.
std::vector<TraceLine> new_seek_traces(const std::set<std::filesystem::path>& before) {
  std::vector<TraceLine> lines;
  for (const auto& file : trace_files("ffmpeg-")) {
    if (before.contains(file)) continue;
    std::ifstream in(file);
    std::string wall, hardware, rest;
    TraceLine line;
    // The first five fields are read one by one and the remainder of the line is dropped. A record
    // without all five ends the reading of that file.
    while (in >> wall >> line.target >> hardware >> line.strategy >> line.frames && std::getline(in, rest))
      lines.push_back(line);
  }
  return lines;
}

// Two clips of one medium on one lane: source 10 s for the first second, then source 40 s.
PlaybackPlan cut_plan() {
  // The clips share medium and selection and do not overlap, so they get the same lane and with it
  // one source key. One pair of decoders therefore serves both sides of the cut.
  PlaybackPlan plan = movie_plan(keyframed_movie(45), 2);
  VideoLayer a = media_layer("a", 0);
  a.timeline_range = {Time{0, 1}, Time{1, 1}};
  a.source_range = {Time{10, 1}, Time{1, 1}};
  VideoLayer b = a;
  b.id = "b";
  b.timeline_range = {Time{1, 1}, Time{1, 1}};
  b.source_range = {Time{40, 1}, Time{1, 1}};
  plan.visual_layers = {a, b};
  return plan;
}

TEST(DecoderPreroll, TheFirstRequestAfterTheCutGoesToThePrerolledDecoder) {
  // Taken before the fixture opens, so the traces read later are those of decoder threads started
  // by this test.
  const auto before = trace_files("ffmpeg-");
  {
    Fixture f(cut_plan());
    // Frame 29 is the last one before the cut at 1 s, prepared in playback mode, the mode that
    // prerolls.
    ASSERT_EQ(f.prepared_ids(Time{29, 30}, DecodeMode::playback), std::vector<std::string>{"a"});
    auto& decoders = *f.state_of("a").decoders;
    ASSERT_EQ(decoders.slots[1].layer, std::optional<std::string>("b")) << "the spare decoder prerolled for b";
    // 40 s at 10 million ticks a second.
    EXPECT_EQ(decoders.slots[1].time, 400'000'000U);
    ASSERT_EQ(f.prepared_ids(Time{1, 1}, DecodeMode::playback), std::vector<std::string>{"b"});
    // The request for b switches the source to the spare decoder, which already stands at the
    // right place, instead of making the current one seek from 10 s to 40 s.
    EXPECT_EQ(decoders.current_slot, 1U);
  }  // the decoder threads end and their traces are complete
  const auto traces = new_seek_traces(before);
  // The preroll's own read comes first on that thread, the request after the cut last.
  std::vector<TraceLine> at_cut;
  // Keeps the reads aimed at b's first frame, 40 s: the preroll and then the real request.
  std::ranges::copy_if(traces, std::back_inserter(at_cut),
                       [](const TraceLine& line) { return line.target == 400'000'000U; });
  ASSERT_EQ(at_cut.size(), 2U);
  // A linear read of at most two frames shows that the decoder carried on from where the preroll
  // left it, without a new seek.
  EXPECT_EQ(at_cut.back().strategy, "linear");
  EXPECT_LE(at_cut.back().frames, 2U);
}

TEST(DecoderPreroll, OpeningDecodesEachSourcesFirstFrameAndPrerollsItsFirstCut) {
  // Nothing is prepared in this test, so the decodes and the preroll seen below come from the
  // opening alone.
  Fixture f(cut_plan());
  auto& decoders = *f.state_of("a").decoders;
  EXPECT_EQ(decoders.decoded_frame_size, (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
  const auto log = f.log->snapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().target, 100'000'000U) << "a's first frame, at its source start";
  EXPECT_EQ(log.front().mode, DecodeMode::seek);
  EXPECT_EQ(decoders.slots[1].layer, std::optional<std::string>("b")) << "the spare decoder prerolled for b";
  EXPECT_EQ(decoders.slots[1].time, 400'000'000U);
}

TEST(DecoderPreroll, ASupersededFirstFrameEndsTheOpening) {
  // Answers for a control that came while the first frame is held back, then lets the decoder go.
  struct Superseding final : DecodeWaiter {
    explicit Superseding(std::shared_ptr<DecodeLog> held) : log(std::move(held)) {}
    std::shared_ptr<DecodeLog> log;
    // Waits until the decoder is really holding the frame back, so that the opening is interrupted
    // with its first frame outstanding. Only then is the stall lifted and the superseded error
    // returned in place of a finished wait.
    Sampled<void> await(FrameDecodes&) const override {
      {
        std::unique_lock lock(log->mutex);
        log->changed.wait_for(lock, std::chrono::seconds(20), [&] { return log->stalled.load() > 0; });
      }
      log->set_stall(false);
      return std::unexpected(preroll_superseded_error());
    }
  };
  auto log = std::make_shared<DecodeLog>();
  auto source = media_canvas_source({.open_decoders = testing::logged_software_decoders(log), .assessments = {}});
  auto canvas = graphics::create_preferred_canvas();
  ASSERT_TRUE(canvas.has_value());
  const PlaybackPlan plan = cut_plan();
  auto slots = limit_video_decoders(plan.visual_layers);
  ASSERT_TRUE(slots.has_value());
  log->set_stall(true);  // the first frame is not in before the wait
  const auto opened = source->open_sources(plan, *slots, **canvas, Superseding(log));
  // Lifts the stall once more for the case where the opening ended without reaching the waiter.
  log->set_stall(false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "Playback preroll superseded by control");
}

TEST(DecoderPreroll, BothSlotsHeldEndsThePlaybackPreparation) {
  PlaybackPlan plan = cut_plan();
  // Moves b from 1 s to 1.5 s, so at 6/5 s no layer is active and b is the next one to preroll.
  plan.visual_layers.modify(1).timeline_range.start = Time{3, 2};  // a gap after a
  Fixture f(plan);
  ASSERT_EQ(f.prepared_ids(Time{0, 1}, DecodeMode::playback).size(), 1U);
  auto& decoders = *f.state_of("a").decoders;
  // Both slots are given to layers that are not in the plan, which leaves no decoder free for b.
  decoders.slots[0] = {std::string("x"), 0};
  decoders.slots[1] = {std::string("y"), 0};
  const auto refused = f.prepare(Time{6, 5}, DecodeMode::playback);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Video preroll capacity exceeded");
  // The failed preparation keeps the ids of the last one that succeeded, made at 0 s.
  EXPECT_EQ(f.set().prepared_layer_ids, (LayerIdSet{"a"}));
  EXPECT_TRUE(f.prepare(Time{6, 5}, DecodeMode::seek).has_value()) << "only playback prerolls";
}

// ---- sources carried over to a new plan ------------------------------------------------------------

// The cut plan with b trimmed at its start: a's first frame stands, b's preroll no longer serves.
PlaybackPlan trimmed_cut_plan() {
  PlaybackPlan plan = cut_plan();
  // b now starts at 41 s of the source instead of 40 s, while its place on the timeline and all of
  // a stay the same.
  plan.visual_layers.modify(1).source_range.start = Time{41, 1};
  return plan;
}

// Opens `plan` with the fixture's installed set as the one to carry sources over from. The fixture
// keeps its own set and plan; a test that wants the new ones has to commit and move them in
// itself.
Sampled<std::unique_ptr<SourceSet>> open_from(Fixture& f, const PlaybackPlan& plan) {
  auto slots = limit_video_decoders(plan.visual_layers);
  EXPECT_TRUE(slots.has_value());
  return f.source->open_sources_from(plan, *slots, *f.canvas, f.waiter, *f.sources);
}

// The read-only counterpart of Fixture::state_of, for a set that is not installed in a fixture.
const SourceState& state_in(const SourceSet& set, std::string_view layer) {
  const auto& sources = static_cast<const MediaSourceSet&>(set);
  return sources.source_states.at(sources.layer_sources.find(layer)->second);
}

TEST(SourceCarryOver, AnUnchangedSourceKeepsItsDecodersAndADroppedSetLeavesThemAsTheyWere) {
  Fixture f(cut_plan());
  // A shared pointer of the test's own. It allows the identity check below and accounts for one of
  // the two owners counted at the end.
  const auto decoders = f.state_of("a").decoders;
  const auto first_frames = f.log->count_of(100'000'000U);
  auto opened = open_from(f, trimmed_cut_plan());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(state_in(**opened, "a").decoders, decoders) << "the same decoder threads";
  EXPECT_EQ(f.log->count_of(100'000'000U), first_frames) << "a's first frame is not decoded again";
  EXPECT_EQ(decoders->slots[1].layer, std::optional<std::string>("b"));
  // Preparing the new set already moves the shared spare decoder, from 40 s to 41 s, although the
  // old set is still installed.
  EXPECT_EQ(decoders->slots[1].time, 410'000'000U) << "prerolled again where b starts now";

  opened->reset();  // never installed
  // Dropping a set that was not committed puts the slots of the carried decoders back, so playback
  // of the installed plan finds b prerolled at 40 s again.
  EXPECT_EQ(decoders->slots[1].time, 400'000'000U) << "routed as the installed plan had it";
  EXPECT_EQ(f.prepared_ids(Time{1, 1}, DecodeMode::playback), std::vector<std::string>{"b"});
  EXPECT_EQ(decoders.use_count(), 2) << "only the installed set and this test hold them";
}

TEST(SourceCarryOver, ACommittedSetOutlivesTheOldOneAndAChangedFileOpensAnew) {
  Fixture f(cut_plan());
  const auto decoders = f.state_of("a").decoders;
  auto opened = open_from(f, trimmed_cut_plan());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  (*opened)->commit();
  // The assignment destroys the old set. The commit above has to come first, because an
  // uncommitted set would undo its routing when it goes.
  f.sources = std::move(*opened);
  // The plan follows its sources, as preparations take both from the fixture.
  f.plan = trimmed_cut_plan();
  EXPECT_TRUE(f.set().carried.empty()) << "installed: nothing is restored when it goes";
  EXPECT_EQ(decoders.use_count(), 2);
  EXPECT_EQ(f.prepared_ids(Time{1, 1}, DecodeMode::playback), std::vector<std::string>{"b"});

  // The same file under another name is another file to the plan.
  const auto first_frames = f.log->count_of(100'000'000U);
  PlaybackPlan renamed = f.plan;
  const std::filesystem::path movie = renamed.media[0].uri;
  // Inserts a "." folder, giving a path like folder/./movie that reaches the same file but is a
  // different string.
  renamed.media[0].uri = (movie.parent_path() / "." / movie.filename()).string();
  auto reopened = open_from(f, renamed);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  // The comparison goes by the path as written, so this source gets decoders of its own and
  // decodes a's first frame once more.
  EXPECT_NE(state_in(**reopened, "a").decoders, decoders);
  EXPECT_EQ(f.log->count_of(100'000'000U), first_frames + 1) << "its first frame decoded on its own decoders";
}

TEST(SourceCarryOver, AFileWrittenSinceItWasOpenedIsOpenedAnew) {
  // The test changes the file's time, so it works on a copy and leaves the movie shared with other
  // tests alone. The process id keeps parallel runs from using the same name.
  const auto copy = std::filesystem::temp_directory_path() / fmt::format("velmor-carry-over-{}.mp4", ::getpid());
  std::filesystem::copy_file(keyframed_movie(45), copy, std::filesystem::copy_options::overwrite_existing);
  PlaybackPlan plan = cut_plan();
  plan.media[0].uri = copy.string();
  {
    Fixture f(plan);
    const auto decoders = f.state_of("a").decoders;
    auto same = open_from(f, plan);
    ASSERT_TRUE(same.has_value()) << same.error().message;
    EXPECT_EQ(state_in(**same, "a").decoders, decoders);
    // Dropped before the next opening, so the installed set is back in its own state when it is
    // compared with the file again.
    same->reset();

    // The content stays the same; a later write time is enough for the source to be opened anew.
    std::filesystem::last_write_time(copy, std::filesystem::last_write_time(copy) + std::chrono::hours(1));
    auto rewritten = open_from(f, plan);
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message;
    EXPECT_NE(state_in(**rewritten, "a").decoders, decoders);
  }
  // Runs after the fixture's block, when its decoders have let go of the file.
  std::filesystem::remove(copy);
}

// ---- continuation and requests ---------------------------------------------------------------------

TEST(PreparedContinuation, RequestsTheFrameAfterTheComposedRun) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::set<std::int64_t> composed;
    Time time;
    std::optional<std::int64_t> requested;  // none: nothing pending
    bool prepared_before = false;           // the layer was prepared by the last preparation
  };
  // The search starts at the current frame, skips to the first composed one from there and takes
  // the frame after that unbroken run. {5, 6, 9} at frame 7 skips to 9 and asks for 10. {88, 89}
  // leads to frame 90, which is 3 s, exactly where the layer ends.
  const std::vector<Case> cases = {
      {"run around the frame", {10, 11, 12}, at_frame(11), 13},
      {"a run after the frame", {10, 11, 12}, at_frame(8), 13},
      {"a gap before the run is skipped", {5, 6, 9}, at_frame(7), 10},
      {"nothing composed from the frame on", {1, 2}, at_frame(5), std::nullopt},
      {"a run from 0 asks the prepared sources too", {0, 1, 2}, at_frame(1), 3, true},
      {"a later run excludes them", {4, 5, 6}, at_frame(5), std::nullopt, true},
      {"no layer at the continuation", {88, 89}, at_frame(89), std::nullopt},
  };
  for (const auto& c : cases) {
    PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
    plan.visual_layers = {media_layer("video", 0)};
    plan.visual_layers.modify(0).timeline_range.duration = Time{3, 1};
    plan.visual_layers.modify(0).source_range.duration = Time{3, 1};
    Fixture f(plan);
    // Preparing the layer first puts it among the prepared ids, which the continuation leaves out
    // unless the run starts at frame 0.
    if (c.prepared_before) {
      ASSERT_TRUE(f.prepare(c.time).has_value());
    }
    ASSERT_TRUE(f.source->plan_prepared_continuation(*f.sources, plan, c.time, c.composed)) << c.name;
    // A reference, so it also shows what the second call does to the pending decodes.
    auto& pending = f.set().pending_frame_decodes;
    ASSERT_EQ(pending.has_value(), c.requested.has_value()) << c.name;
    if (!pending) continue;
    EXPECT_EQ(pending->frame_index, *c.requested) << c.name;
    // Each sent decode has its own cancel flag, so finding the same one after the repeat proves
    // that the decode was not replaced.
    const auto sent = pending->decodes.begin()->second.cancel;
    ASSERT_TRUE(f.source->plan_prepared_continuation(*f.sources, plan, c.time, c.composed));
    EXPECT_EQ(pending->decodes.begin()->second.cancel, sent) << c.name << ": the repeat sends nothing";
    ASSERT_TRUE(f.prepare(at_frame(*c.requested)).has_value());
    // One decode in total: the preparation took the frame that was sent ahead instead of asking
    // again.
    EXPECT_EQ(f.log->count_of(frame_ticks(*c.requested)), 1U) << c.name;
  }

  Fixture f(movie_plan(keyframed_movie(3), 3));
  // These plans have no layers, so the arithmetic on frame numbers is all that can fail.
  PlaybackPlan unit_frames;
  unit_frames.frame_duration = Time{1, 1};
  PlaybackPlan triple_frames;
  triple_frames.frame_duration = Time{3, 1};
  // A run ending at the largest index, and a next frame whose start numerator overflows.
  for (const auto& [plan, composed] : {std::pair{unit_frames, std::set<std::int64_t>{kMax - 1, kMax}},
                                       std::pair{triple_frames, std::set<std::int64_t>{kMax / 2}}}) {
    // Calls the free function directly, as the fixture supplies nothing here but a source set.
    const auto overflow = plan_prepared_continuation(plan, Time{0, 1}, composed, f.set());
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().message, "Prepared continuation overflow");
  }
}

TEST(LayerDecodeRequests, OneRequestPerSourceForItsLowestLaneAndNoneTwice) {
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  plan.visual_layers = {media_layer("upper", 3), media_layer("lower", 1),
                        shape_layer("shape", 0, Time{0, 1}, Time{1, 1})};
  Fixture f(plan);
  // Both layers have the same ranges and medium, so they share a source and one decode must serve
  // the two.
  ASSERT_EQ(f.set().layer_sources.at("upper"), f.set().layer_sources.at("lower"));
  DecodeRequestMap requests;
  ASSERT_TRUE(request_layer_decodes(plan.visual_layers, at_frame(3), f.set(), DecodeMode::seek, nullptr, requests));
  EXPECT_EQ(requests.size(), 1U);
  // The request is made in the name of the layer on the lowest lane, although "upper" comes first
  // in the plan.
  EXPECT_EQ(f.state_of("upper").decoders->last_requested_layer, std::optional<std::string>("lower"));
  // The map of the first call is passed in again; a source that already has an entry there is not
  // asked a second time.
  ASSERT_TRUE(request_layer_decodes(plan.visual_layers, at_frame(3), f.set(), DecodeMode::seek, nullptr, requests));
  EXPECT_EQ(requests.size(), 1U);
  f.sources.reset();  // the threads serve what was queued before they end
  EXPECT_EQ(f.log->count_of(frame_ticks(3)), 1U);

  // The sources are opened for `plan`, so the extra layer in this copy has no source key.
  PlaybackPlan unmapped = plan;
  unmapped.visual_layers.push_back(media_layer("unmapped", 5));
  f.reopen();
  DecodeRequestMap partial;
  const auto refused =
      request_layer_decodes(unmapped.visual_layers, at_frame(3), f.set(), DecodeMode::seek, nullptr, partial);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Missing decoder slot");
  EXPECT_EQ(partial.size(), 1U) << "requests sent before the failure stay";
}

// The waiter is woken by the decoder's reply itself: this one never polls until it was rung.
TEST(LayerDecodeRequests, AReplyRingsTheWaiterOfItsFrame) {
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  plan.visual_layers = {media_layer("video", 0)};
  Fixture f(plan);
  // Holds the reply back until the notification below is set, so the ring cannot come too early
  // and be missed.
  f.log->set_stall(true);
  auto decodes = f.source->request_frame_decodes(*f.sources, plan, at_frame(45), DecodeMode::seek);
  ASSERT_TRUE(decodes.has_value()) << decodes.error().message;
  ASSERT_NE(*decodes, nullptr);
  std::mutex mutex;
  std::condition_variable rung_changed;
  int rung = 0;
  (*decodes)->set_notify([&] {
    std::lock_guard lock(mutex);
    ++rung;
    rung_changed.notify_all();
  });
  {
    // Shows that the request has reached the decoder and is held there before the stall is lifted.
    std::unique_lock lock(f.log->mutex);
    ASSERT_TRUE(f.log->changed.wait_for(lock, std::chrono::seconds(20), [&] { return f.log->stalled.load() > 0; }));
  }
  f.log->set_stall(false);
  {
    std::unique_lock lock(mutex);
    // The count is checked under the lock, so a ring that came before this wait started is still
    // seen.
    ASSERT_TRUE(rung_changed.wait_for(lock, std::chrono::seconds(20), [&] { return rung > 0; }));
  }
  const auto ready = (*decodes)->poll();
  ASSERT_TRUE(ready.has_value()) << ready.error().message;
  EXPECT_TRUE(*ready) << "the reply is in when the ring comes";
  (*decodes)->set_notify({});
  // Hands over the decodes requested above. The notification was removed just before, since it
  // refers to local variables of this test.
  auto prepared = f.source->prepare_layer_sources(*f.sources, plan, at_frame(45), decodes->get(), *f.canvas,
                                                  DecodeMode::seek, f.waiter);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->size(), 1U);
}

}  // namespace
}  // namespace velmor::runtime::media_canvas_source_test

namespace velmor::runtime::media_canvas_source_test {
namespace {

// ---- recomposition ---------------------------------------------------------------------------------

struct InstalledWorker {
  // Sets up a worker state without a running session, so the test calls the worker's functions
  // itself and can look at and change its fields between calls.
  explicit InstalledWorker(PlaybackPlan plan) {
    CanvasSessionServices services;
    services.clock = gpu::steady_wait_clock();
    services.source = media_canvas_source({.open_decoders = testing::logged_software_decoders(log), .assessments = {}});
    services.audio = unavailable_preview_audio();
    shared = std::make_shared<CanvasSharedState>(services.clock);
    worker = new_canvas_worker_state(shared, services, std::make_shared<SessionWake>());
    auto applied = apply_session_document(*worker, std::move(plan));
    EXPECT_TRUE(applied.has_value()) << applied.error().message;
  }
  MediaSourceSet& sources() { return static_cast<MediaSourceSet&>(*worker->sources); }
  std::shared_ptr<DecodeLog> log = std::make_shared<DecodeLog>();
  std::shared_ptr<CanvasSharedState> shared;
  std::unique_ptr<CanvasWorkerState> worker;
};

// Layer and source both last 3 s, which covers frames 0 to 89.
PlaybackPlan one_movie_plan() {
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 3);
  plan.visual_layers = {media_layer("video", 0)};
  plan.visual_layers.modify(0).timeline_range.duration = Time{3, 1};
  plan.visual_layers.modify(0).source_range.duration = Time{3, 1};
  return plan;
}

TEST(Recomposition, NoPlanComesFirstEvenWithAKeptList) {
  CanvasSessionServices services;
  services.clock = gpu::steady_wait_clock();
  services.source = media_canvas_source();
  auto shared = std::make_shared<CanvasSharedState>(services.clock);
  auto worker = new_canvas_worker_state(shared, services, std::make_shared<SessionWake>());
  // A new worker already counts as having its layer list, so without the check for a plan it could
  // go on to compose an empty one.
  ASSERT_TRUE(worker->has_layer_records);
  const auto refused = recompose_current_frame(*worker);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "No plan");
}

TEST(Recomposition, AKeptListComposesWithoutDecodingAndAFailedPreparationIsRetried) {
  InstalledWorker w(one_movie_plan());
  auto& worker = *w.worker;
  ASSERT_TRUE(worker.has_layer_records);
  worker.position = at_frame(20);  // paused elsewhere: composition still uses the kept pictures
  // The continuation sent at installation is decoded in the background: awaited first.
  if (auto& pending = w.sources().pending_frame_decodes) {
    for (auto& [key, decode] : pending->decodes) {
      // Taking the reply removes it from its channel, so it is stored in `received`, where the
      // pending decode keeps it. If nothing arrives within the limit, the decode stays as it was.
      auto taken = decode.reply.take_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
      if (auto* reply = std::get_if<DecodeReply>(&taken)) decode.received = std::move(*reply);
    }
  }
  // Counted after the background decode has finished, so a later entry could be caused only by the
  // recomposition.
  const auto decodes = w.log->snapshot().size();
  Sampled<void> recomposed;
  EXPECT_EQ(spans_named("decode.total", [&] { recomposed = recompose_current_frame(worker); }), 0U);
  EXPECT_TRUE(recomposed.has_value()) << recomposed.error().message;
  EXPECT_EQ(w.log->snapshot().size(), decodes) << "no decode request";

  // Without its list the worker has to prepare the layers again before it can compose.
  worker.has_layer_records = false;
  // Differs from the position, frame 20, so the log shows which of the two times the preparation
  // used.
  worker.displayed_time = at_frame(7);
  const SourceKey key = w.sources().layer_sources.at("video");
  // Taking the layer's key away makes the preparation fail. The list must then stay marked as
  // missing, so that the next call, made with the key restored, prepares again instead of
  // composing without it.
  w.sources().layer_sources.erase("video");
  const auto failed = recompose_current_frame(worker);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Missing decoder slot");
  EXPECT_FALSE(worker.has_layer_records);
  w.sources().layer_sources.emplace("video", key);
  EXPECT_EQ(spans_named("decode.total", [&] { recomposed = recompose_current_frame(worker); }), 1U);
  EXPECT_TRUE(recomposed.has_value());
  EXPECT_TRUE(worker.has_layer_records);
  EXPECT_EQ(w.log->count_of(frame_ticks(7)), 1U) << "prepared exactly at the shown frame's time";
  ASSERT_EQ(worker.displayed_sources.size(), 1U);
}

TEST(Installation, AnEditKeepsTheDecodersOfUnchangedMediaAlsoAfterAFailedInstall) {
  InstalledWorker w(one_movie_plan());
  auto& worker = *w.worker;
  // Owned by the test as well, which gives the count of two checked at the end.
  const auto decoders = w.sources().source_states.begin()->second.decoders;
  PlaybackPlan edited = one_movie_plan();
  edited.revision = 2;
  // Changes only how the layer is drawn; medium and ranges stay, so the source can be carried
  // over.
  edited.visual_layers.modify(0).opacity = 0.5;
  ASSERT_TRUE(apply_session_document(worker, edited));
  EXPECT_EQ(w.sources().source_states.begin()->second.decoders, decoders);

  // Fails after the movie's source was carried over: an image medium whose file is a movie.
  PlaybackPlan failing = edited;
  failing.revision = 3;
  // The first movie's file under a second id, marked as an image, which makes the opening fail.
  // The original video layer is still in the plan, so its source is carried over before that.
  failing.media.push_back(playback_contract::MediaReference{"z", failing.media[0].uri, true, std::nullopt, false});
  VideoLayer still = media_layer("still", 1);
  still.media_id = "z";
  still.timeline_range = still.source_range = {Time{0, 1}, Time{3, 1}};
  failing.visual_layers.push_back(still);
  const auto refused = apply_session_document(worker, failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "media.imageFormat is not implemented on Windows");
  // The failed install leaves the previous plan in place, with its sources still able to serve a
  // seek.
  EXPECT_EQ(worker.plan->revision, 2U);
  EXPECT_EQ(decoders.use_count(), 2) << "held by the installed sources and this test only";
  EXPECT_TRUE(seek_session(worker, at_frame(45))) << "the kept source serves the installed plan";
}

// ---- the session's waits ---------------------------------------------------------------------------

struct MediaSession {
  explicit MediaSession(std::chrono::nanoseconds wait_limit = kDecodeWaitLimit) : session(services(wait_limit)) {}
  ~MediaSession() {
    // The stall is lifted before the session closes, so that no decoder is still being held while
    // it shuts down.
    log->set_stall(false);
    session.close();
  }
  // Runs while the session member is being initialised and uses the log, which therefore has to be
  // declared before the session.
  CanvasSessionServices services(std::chrono::nanoseconds wait_limit) {
    CanvasSessionServices made;
    made.source = media_canvas_source({.open_decoders = testing::logged_software_decoders(log), .assessments = {}});
    made.decode_wait_limit = wait_limit;
    return made;
  }
  // Returns once a decoder is held by the stall. A timeout is recorded as a failure and ends this
  // helper, not the test that called it.
  void await_stalled_decoder() {
    std::unique_lock lock(log->mutex);
    ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(20), [&] { return log->stalled.load() > 0; }));
  }
  std::shared_ptr<DecodeLog> log = std::make_shared<DecodeLog>();
  CanvasSession session;
};

TEST(SessionDecodeWaits, PlaybackPreparationGivesUpForAQueuedControl) {
  MediaSession s;
  ASSERT_TRUE(s.session.install_plan(one_movie_plan()));
  // Only playback's own decodes: one the installation sent ahead, held, would let the pause below
  // reach the queue before the play and leave nothing to supersede the play's wait.
  s.log->set_stall(true, DecodeMode::playback);
  std::promise<Sampled<void>> played;
  // play() blocks while its decode is held, so it runs on a thread of its own and passes its
  // result through the promise.
  std::thread player([&] { played.set_value(s.session.play()); });
  s.await_stalled_decoder();
  std::thread pauser([&] { (void)s.session.pause(); });  // raises the control count before it queues
  // The stall stays on until play() has returned, so its result can come only from the waiting
  // pause and not from a decode that finished after all.
  const auto result = played.get_future().get();
  s.log->set_stall(false);
  player.join();
  pauser.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Playback preroll superseded by control");
  EXPECT_EQ(result.error().code, ErrorCode::cancelled);
}

TEST(SessionDecodeWaits, AReaderThatNeverAnswersEndsTheWaitAtItsLimit) {
  // A limit of one second in place of the default, so that the test need not wait longer for a
  // decoder that does not answer.
  MediaSession s(std::chrono::seconds(1));
  ASSERT_TRUE(s.session.install_plan(one_movie_plan()));
  // Set after the install, whose own decodes have to go through.
  s.log->set_stall(true);
  const auto seek = s.session.seek(at_frame(45));
  ASSERT_FALSE(seek.has_value());
  EXPECT_EQ(seek.error().message, "Canvas worker unavailable");
  EXPECT_EQ(seek.error().code, ErrorCode::unavailable);
  EXPECT_TRUE(seek.error().retryable);
  s.log->set_stall(false);
  // Asks for a different frame than the one that failed, so it needs the decoder to answer and not
  // a result left from before.
  EXPECT_TRUE(s.session.seek(at_frame(50))) << "the session goes on once the reader answers again";
}

// ---- the renderer's sources ------------------------------------------------------------------------

// Two clips of two media one after the other: "a" of m for the first second, "b" of n for the next.
PlaybackPlan two_media_plan() {
  // The second medium is a copy of the first with its own id and file, so each clip gets a
  // separate source and decoder.
  PlaybackPlan plan = movie_plan(keyframed_movie(3), 2);
  playback_contract::MediaReference other = plan.media[0];
  other.id = "n";
  other.uri = keyframed_movie(45).string();
  plan.media.push_back(std::move(other));
  VideoLayer a = media_layer("a", 0);
  a.timeline_range = a.source_range = {Time{0, 1}, Time{1, 1}};
  // Copied with its source range, so b plays from 0 s of its own medium: the timeline at 1.5 s
  // shows source time 0.5 s.
  VideoLayer b = a;
  b.id = "b";
  b.media_id = "n";
  b.timeline_range = {Time{1, 1}, Time{1, 1}};
  plan.visual_layers = {a, b};
  return plan;
}

// Gives the shown frame as RGBA bytes, or an empty vector if there is no frame or it cannot be
// read back.
std::vector<std::uint8_t> shown_pixels(const CanvasSession& session) {
  auto frame = session.latest_frame();
  return frame ? graphics::read_frame_rgba(*frame).value_or(std::vector<std::uint8_t>()) : std::vector<std::uint8_t>();
}

// A renderer opens a medium only when a frame it is asked for shows it, decodes nothing before
// that frame (no first frames, prerolls or warm-up frames), and shows what the live session shows.
TEST(RendererSources, OnlyTheShownMediaOpenAndNothingIsDecodedBeforeTheFrame) {
  const auto log = std::make_shared<DecodeLog>();
  const auto opened = std::make_shared<std::vector<std::filesystem::path>>();
  CanvasSessionServices services;
  services.source =
      media_canvas_source({.open_decoders =
                               [logged = testing::logged_software_decoders(log), opened](
                                   const std::filesystem::path& path, const WireSelection& selection, Canvas& canvas) {
                                 // Notes each path at the moment its decoder is opened and then
                                 // passes the call on to the logging decoders.
                                 opened->push_back(path);
                                 return logged(path, selection, canvas);
                               },
                           .assessments = {}});
  CanvasSession renderer(services);
  // The live session has a log of its own. Its opening decodes and prerolls would otherwise appear
  // among those of the renderer.
  services.source = media_canvas_source(
      {.open_decoders = testing::logged_software_decoders(std::make_shared<DecodeLog>()), .assessments = {}});
  CanvasSession live(services);
  const PlaybackPlan plan = two_media_plan();
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(renderer_install_plan(renderer, plan, cancel));
  ASSERT_TRUE(live.install_plan(plan));
  EXPECT_TRUE(opened->empty());
  EXPECT_TRUE(log->snapshot().empty());
  EXPECT_FALSE(renderer.latest_frame()) << "no frame before the first seek";

  ASSERT_TRUE(renderer_seek(renderer, at_frame(15), cancel));
  // Frame 15 is 0.5 s, inside a, so the medium of b must still be closed.
  EXPECT_EQ(*opened, std::vector<std::filesystem::path>{keyframed_movie(3)});
  const auto decoded = log->snapshot();
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.front().target, frame_ticks(15));
  // Later frames may be decoded, but not earlier ones, which rules out a decode of the clip's
  // first frame at 0.
  for (const auto& entry : decoded) EXPECT_GE(entry.target, frame_ticks(15)) << "nothing before the shown frame";
  ASSERT_TRUE(live.seek(at_frame(15)));
  EXPECT_EQ(shown_pixels(renderer), shown_pixels(live));

  ASSERT_TRUE(renderer_seek(renderer, at_frame(45), cancel));
  // Frame 45 is 1.5 s, inside b. The second file is added and the first does not appear again.
  EXPECT_EQ(*opened, (std::vector<std::filesystem::path>{keyframed_movie(3), keyframed_movie(45)}));
  ASSERT_TRUE(live.seek(at_frame(45)));
  EXPECT_EQ(shown_pixels(renderer), shown_pixels(live));
  renderer.close();
  live.close();
}
}  // namespace
}  // namespace velmor::runtime::media_canvas_source_test
