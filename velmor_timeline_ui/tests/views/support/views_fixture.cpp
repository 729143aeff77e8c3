/*
 * Sets up what the view tests stand on: the process's QApplication, the media folder, a one-clip
 * document and the fixture that joins them. The media sit in function statics made on first use.
 * The fixture then hands each test recording caches of its own filled from them, so a test can
 * empty or change its caches and leave the shared media as they were.
 */
#include "views_fixture.hpp"

#include <filesystem>

namespace velmor::timeline_ui::testing {

QApplication& viewsApplication() {
  // QApplication keeps references to argc and argv, so they are static and outlive this call.
  static int argc = 1;
  static char name[] = "velmor_timeline_ui_views_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

const std::filesystem::path& mediaFolder() {
  // The build's: each case runs in a process of its own, and the media are the same for all.
  static const std::filesystem::path path =
      std::filesystem::path(VELMOR_BINARY_DIR) / "test-media" / "velmor_timeline_ui_views";
  return path;
}

project::TimelineDocument twoSecondDocument() {
  using namespace timeline;
  std::vector<ElementDto> elements;
  // The clip takes 2 s of a media range of 10 s, which leaves 8 s of source past its end.
  elements.push_back(ElementDto(
      ElementId("a"), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)), RationalTime(2, 1),
      {.payloadRef = PayloadRef("payload-a"), .mediaRange = TimeRange(RationalTime(0, 1), RationalTime(10, 1))}));
  TimelineDto sequence(SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                       {StorylineDto(StorylineId("primary"), {ElementId("a")}, TimeDomain::serial)},
                       std::move(elements), {}, {});
  std::vector<project::PayloadDocument> payloads;
  payloads.emplace_back("payload-a", "video", project::Json{{"videoTrackIndex", 0}, {"audioTrackIndex", 0}});
  return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
                                   {.payloads = std::move(payloads), .settings = project::Json::object()});
}

namespace {
// Decoding the media once keeps each test to its own steps.
const RecordingThumbnails& sharedThumbnails() {
  static const std::unique_ptr<RecordingThumbnails> made = RecordingThumbnails::fromTestPattern(mediaFolder());
  return *made;
}
const RecordingWaveforms& sharedWaveforms() {
  static const std::unique_ptr<RecordingWaveforms> made = RecordingWaveforms::fromSine(mediaFolder());
  return *made;
}
}  // namespace

ViewsFixture::ViewsFixture(project::TimelineDocument document) : ViewFixture(std::move(document)) {
  // Qt aborts when a widget is made without an application, so this comes before the window.
  viewsApplication();
  window = std::make_unique<QWidget>();
  ui::FrameClock::installOn(*window, clock);
  thumbnails = std::make_unique<RecordingThumbnails>();
  thumbnails->frames = sharedThumbnails().frames;
  thumbnails->fps = sharedThumbnails().fps;
  waveforms = std::make_unique<RecordingWaveforms>();
  waveforms->waveform = std::make_shared<TimelineWaveform>(*sharedWaveforms().waveform);
}

// Deletes the views parented to the window while the clock and caches they use still exist.
ViewsFixture::~ViewsFixture() { window.reset(); }

}  // namespace velmor::timeline_ui::testing
