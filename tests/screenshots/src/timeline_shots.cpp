// The timeline views composed as the timeline panel composes them (viewport › region › view) over a
// real editing session, with thumbnails and waveforms of ffmpeg-made media, in their states.
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include "timeline_media_cache.hpp"
#include "timeline_view_fixture.hpp"
#include "tour.hpp"
#include "views_input.hpp"
#include <velmor_timeline_ui/timeline_interaction_region.hpp>
#include <velmor_timeline_ui/timeline_view.hpp>
#include <velmor_timeline_ui/timeline_viewport_view.hpp>
#include <velmor_ui/frame_clock.hpp>
#include <velmor_ui/palette.hpp>
#include <velmor_ui/view_context.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmor::screenshots {
namespace timeline_shots {
namespace {

using namespace velmor::timeline_ui;
using timeline_ui::testing::ViewFixture;
using ui::AppColors;
using ui::Argb;

// The timeline theme of an application theme, as the application's editor theme derives it from
// the palette, in its desktop size.
std::shared_ptr<const TimelineThemeData> timelineThemeOf(const ui::ThemeData& theme) {
  const AppColors colors = AppColors::of(theme);
  const bool dark = colors.isDark();
  // The light theme has a muted colour of its own to start from; the dark one thins the foreground
  // instead, and faint is the weaker of the two in both.
  const Argb muted = dark ? ui::atAlpha(colors.foreground(), 0.71) : colors.mutedForeground();
  const Argb faint = dark ? ui::atAlpha(colors.foreground(), 0.498) : ui::atAlpha(colors.mutedForeground(), 0.8);
  TimelineThemeData::Changes c;
  c.backgroundColor = colors.background();
  c.primaryLaneBackgroundColor = colors.sidebar();
  c.visualClipColor = colors.visualClip();
  c.audioClipColor = colors.audioClip();
  c.audioAccentColor = colors.audioWaveform();
  c.gapColor = c.gapBorderColor = c.connectionLineColor = c.clipBorderColor = colors.divider();
  c.containerAccentColor = c.keyframeColor = muted;
  c.transitionColor = c.rulerTickColor = faint;
  c.connectionLineWidth = 3;
  c.clipBorderWidth = 1;
  c.selectionOutlineColor = colors.selection();
  c.selectionOutlineWidth = 2;
  c.keyframeBorderColor = c.rulerBackgroundColor = colors.background();
  c.keyframeInvalidColor = colors.destructive();
  c.disabledOverlayColor = ui::atAlpha(colors.background(), 0.5);
  c.outsideSourceRangeOverlayColor = ui::atAlpha(colors.background(), 0.65);
  c.clipCornerRadius = 4;
  c.scrollbarThickness = 12;
  c.scrollbarTrackColor = ui::kTransparent;
  c.scrollbarThumbColor = ui::atAlpha(colors.foreground(), 0.084);
  // The desktop sizes.
  c.clipNameTextStyle = TimelineTextStyle{colors.foreground(), 11, 16.0 / 11};
  c.playheadColor = theme.scheme.primary;
  c.rulerTextStyle = TimelineTextStyle{muted, 12, 4.0 / 3};
  c.clipNameHeight = 20;
  c.clipNamePadding = 4;
  c.rulerHeight = 28;
  // The changes are laid over the fallback theme, so a field not set above keeps the fallback's
  // value.
  return TimelineThemeData::fallback()->copyWith(c);
}

ui::ThemeData themeFor(ui::Brightness brightness) {
  ui::ThemeData theme =
      ui::AppTheme::desktopWorkspaceTheme(ui::AppTheme::forPalette(ui::AppPalette::graphite, brightness));
  // Derived from the finished desktop theme, so this step has to come last; as an add-on it
  // travels with the theme that the scope hands to the views.
  theme.addOns.push_back(timelineThemeOf(theme));
  return theme;
}

// One shot's world: the session, the caches, the clock and the composed views.
class TimelineShot final : public ui::ThemeScope {
 public:
  // Members come first, then the clock and the fake caches, and only then the views, from the
  // innermost out: surface, region, viewport. The views take the session by reference and the
  // caches as raw pointers, so all of these must exist before them and outlive them.
  TimelineShot(ui::Brightness brightness, async::Executor& executor, TimelineRulerStyle style,
               TimelineRulerTimecodeLayout layout, bool empty)
      : ui::ThemeScope(themeFor(brightness), executor),
        fixture_(empty ? emptyDocument() : timeline_ui::testing::viewDocument()),
        clock_(ui::widgetFrameSource(*this)) {
    // Installed before the views are made, so that one looking for a clock while it is built can
    // find this one.
    ui::FrameClock::installOn(*this, clock_);
    // Each shot has its own recording caches, filled from media read once, so requests recorded in
    // one shot do not mix with another's.
    thumbnails_ = std::make_unique<timeline_ui::testing::RecordingThumbnails>();
    thumbnails_->frames = pattern().frames;
    thumbnails_->fps = pattern().fps;
    waveforms_ = std::make_unique<timeline_ui::testing::RecordingWaveforms>();
    waveforms_->waveform = std::make_shared<timeline_ui::TimelineWaveform>(*sine().waveform);
    auto* surface = new TimelineView(
        *fixture_.view, {.thumbnails = thumbnails_.get(),
                         .waveforms = waveforms_.get(),
                         .classify = {},
                         .mediaStatus = {},
                         .contentTitle = [](const timeline::ElementRecord& r) -> std::optional<std::string> {
                           return "Clip " + r.id().value();
                         }});
    region_ = new TimelineInteractionRegion(*fixture_.view, surface, {});
    viewport_ = new TimelineViewport(*fixture_.view, region_, style, layout, 16, this);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(viewport_);
  }
  // The viewport has to go while the fixture, clock and caches still exist. Left to Qt, it would
  // be deleted as a child in the base class destructor, after those members are gone, with its
  // views still pointing at them.
  ~TimelineShot() override { delete viewport_; }

  ViewFixture& fixture() noexcept { return fixture_; }
  TimelineInteractionRegion& region() noexcept { return *region_; }

 private:
  // The caches' media, read once a tour; made once for the build, and the same as the views' tests'.
  static const std::filesystem::path& media() {
    static const std::filesystem::path path = VELMOR_TIMELINE_VIEWS_MEDIA;
    return path;
  }
  static const timeline_ui::testing::RecordingThumbnails& pattern() {
    // Loaded on first use and kept for later shots, which take their frames from it.
    static const auto made = timeline_ui::testing::RecordingThumbnails::fromTestPattern(media());
    return *made;
  }
  static const timeline_ui::testing::RecordingWaveforms& sine() {
    static const auto made = timeline_ui::testing::RecordingWaveforms::fromSine(media());
    return *made;
  }
  // A valid document whose only sequence has one primary storyline without elements, so the view
  // has a sequence to show but no clips.
  static project::TimelineDocument emptyDocument() {
    using namespace timeline;
    TimelineDto sequence(SequenceId("sequence-1"), TimelineFormat(RationalTime(1, 25)), StorylineId("primary"),
                         {StorylineDto(StorylineId("primary"), {}, TimeDomain::serial)}, {}, {}, {});
    return project::TimelineDocument("timeline-1", "Main", {std::move(sequence)}, SequenceId("sequence-1"),
                                     {.payloads = {}, .settings = project::Json::object()});
  }

  ViewFixture fixture_;
  ui::FrameClock clock_;
  std::unique_ptr<timeline_ui::testing::RecordingThumbnails> thumbnails_;
  std::unique_ptr<timeline_ui::testing::RecordingWaveforms> waveforms_;
  // Neither pointer owns its widget: both views belong to the widget tree, which the destructor
  // takes down through viewport_.
  TimelineInteractionRegion* region_;
  TimelineViewport* viewport_;
};

// One row of the shot table. `prepare` runs twice, once on the freshly built widget and again
// after its events are processed, so it must be repeatable: set values, do not add to them.
// `state` runs once, after the second `prepare`, and is the place for mouse input. Either may be
// empty.
struct TimelineState {
  std::string name;
  TimelineRulerStyle style = TimelineRulerStyle::timecode;
  TimelineRulerTimecodeLayout layout = TimelineRulerTimecodeLayout::inline_;
  bool empty = false;
  std::function<void(TimelineShot&)> prepare;
  std::function<void(TimelineShot&)> state;
};

// Timeline ticks in one second. It divides evenly by common rates: 56,448,000 ticks for a frame at
// 25 a second, 29,400 for a sample at 48,000.
constexpr std::int64_t kSecond = 1'411'200'000;

// Where an element lies in the region's coordinates.
QRectF rectOf(TimelineShot& s, const std::string& id) {
  // Projects the view at the region's present size, so the result holds only for the current
  // layout and camera; ask again after either changes. If no row carries the id, the rectangle is
  // null and its centre is (0, 0), which a caller would then press.
  TimelineViewController& view = *s.fixture().view;
  const TimelineViewportRect viewport(s.region().width(), s.region().height());
  const TimelineViewportFrame frame = view.project(viewport);
  const TimelineIdentity identity(s.fixture().handle(id));
  for (std::int64_t row = 0; row < frame.length(); ++row) {
    if (!(frame.identityAt(row) == identity)) continue;
    const TimelineRect r = frame.screenRectAt(row);
    return QRectF(r.left, r.top, r.width(), r.height());
  }
  return {};
}

// No release follows in these shots, so the gesture is still held, with its preview, when the
// picture is taken.
void press(TimelineShot& s, QPointF at) { timeline_ui::testing::mousePress(s.region(), at); }
void moveTo(TimelineShot& s, QPointF from, QPointF to) {
  const QPointF d = to - from;
  // Twenty equal steps make it a drag instead of one jump: 870 pixels go in moves of 43.5, and the
  // last, at i = 20, lands exactly on `to`.
  for (int i = 1; i <= 20; ++i) timeline_ui::testing::mouseMove(s.region(), from + d * (i / 20.0));
}

std::vector<TimelineState> timelineStates() {
  // The camera starts at tick 0 and shows 140 pixels for each second, so 1440 pixels span about
  // 10.3 seconds. The pixel distances in the states below rest on this scale.
  const auto zoomed = [](TimelineShot& s) { s.fixture().view->setCamera(TimelineCamera(0, 140.0 / kSecond)); };
  return {
      {.name = "timeline-full",
       .prepare =
           [zoomed](TimelineShot& s) {
             zoomed(s);
             s.fixture().view->seekTo(3 * kSecond);
             s.fixture().view->setSelection({TimelineIdentity(s.fixture().handle("d"))});
           }},
      {.name = "timeline-empty", .empty = true},
      {.name = "timeline-drag-insert",
       .prepare = zoomed,
       .state =
           [](TimelineShot& s) {
             const QPointF a = rectOf(s, "a").center();
             press(s, a);
             // 870 pixels to the right is about 6.2 seconds at this zoom, on the same height.
             moveTo(s, a, a + QPointF(870, 0));
           }},
      {.name = "timeline-drag-rejected",
       .prepare = zoomed,
       .state =
           [](TimelineShot& s) {
             const QPointF a = rectOf(s, "a").center();
             press(s, a);
             // The target is a fixed point, not an offset as in the insert case, and its negative
             // y lies above the region.
             moveTo(s, a, QPointF(600, -80));
           }},
      {.name = "timeline-trim",
       .prepare = zoomed,
       .state =
           [](TimelineShot& s) {
             const QRectF d = rectOf(s, "d");
             // Three pixels inside the right end, so the press hits the clip's edge and not what
             // follows it. The 90 pixels to the left are about 0.64 seconds.
             const QPointF edge(d.right() - 3, d.center().y());
             press(s, edge);
             moveTo(s, edge, edge - QPointF(90, 0));
           }},
      {.name = "timeline-keyframe-invalid",
       .prepare = zoomed,
       .state =
           [](TimelineShot& s) {
             // d's keyframe at 7 s of the timeline, on its body's centre line, dragged far before d's start.
             const QRectF d = rectOf(s, "d");
             // The keyframe is two seconds into d, thus 2 × 140 pixels from its left edge. Moving
             // 700 pixels left is five seconds, which ends three seconds before d begins.
             const QPointF mark(d.left() + 2 * 140, d.center().y());
             press(s, mark);
             moveTo(s, mark, mark - QPointF(700, 0));
           }},
      {.name = "timeline-marquee",
       .prepare =
           [zoomed](TimelineShot& s) {
             zoomed(s);
             // With d selected beforehand, the shot starts the marquee from an existing selection.
             s.fixture().view->setSelection({TimelineIdentity(s.fixture().handle("d"))});
           },
       .state =
           [](TimelineShot& s) {
             // From the empty lane above b across b, the gap and d's start.
             const QRectF a = rectOf(s, "a");
             press(s, QPointF(360, 4));
             moveTo(s, QPointF(360, 4), QPointF(760, a.bottom() - 20));
           }},
      {.name = "timeline-ruler-frames",
       .style = TimelineRulerStyle::elapsed,
       .prepare =
           [](TimelineShot& s) {
             // Starting half a second in at 400 pixels a second, the playhead at one second stands
             // 200 pixels from the camera's start.
             s.fixture().view->setCamera(TimelineCamera(kSecond / 2, 400.0 / kSecond));
             s.fixture().view->seekTo(kSecond);
           }},
      {.name = "timeline-ruler-overlay",
       .layout = TimelineRulerTimecodeLayout::overlay,
       .prepare =
           [](TimelineShot& s) {
             s.fixture().view->setCamera(TimelineCamera(0, 300.0 / kSecond));
             s.fixture().view->seekTo(2 * kSecond);
           }},
  };
}

}  // namespace
}  // namespace timeline_shots

void addTimelineShots(std::vector<Shot>& shots) {
  using namespace timeline_shots;
  // Nine states in two themes give eighteen shots. The lambdas below copy `state`, since the
  // vector looped over is a temporary that ends with the loop.
  for (const TimelineState& state : timelineStates()) {
    for (const ui::Brightness b : {ui::Brightness::dark, ui::Brightness::light}) {
      const std::string suffix = b == ui::Brightness::dark ? "-dark" : "-light";
      shots.push_back({state.name + suffix, QSize(1440, 300),
                       [state, b](TourContext& context) -> std::unique_ptr<QWidget> {
                         auto shot = std::make_unique<TimelineShot>(b, *context.executor, state.style, state.layout,
                                                                    state.empty);
                         if (state.prepare) state.prepare(*shot);
                         return shot;
                       },
                       [state](QWidget& widget) {
                         auto& shot = static_cast<TimelineShot&>(widget);
                         // Let the viewport place the camera and reconcile before the state.
                         QApplication::processEvents();
                         // Repeated because the first layout may have moved the camera that
                         // `prepare` set during the build; rectOf in the state step depends on it.
                         if (state.prepare) state.prepare(shot);
                         if (state.state) state.state(shot);
                       }});
    }
  }
}

}  // namespace velmor::screenshots
