// The timeline and the inspector, used by sight: the clip dragged from the media pane, cut and
// trimmed with the pointer, found again on screen by its painted pixels.
#include <algorithm>
#include <cmath>
#include <thread>

#include <QRegularExpression>
#include <support/process.hpp>

#include "checks.hpp"
#include "picture.hpp"

namespace velmor::app_check {

namespace {

using namespace std::chrono_literals;

const QString kViewport = QStringLiteral("velmor::timeline_ui::TimelineViewport");
const QString kRuler = QStringLiteral("velmor::timeline_ui::TimelineRuler");

Control only(Probe& probe, const QString& className, const QString& what) {
  Control found;
  waitUntil(
      [&] {
        const auto all = probe.findClass(className);
        if (all.empty() || all.front().rect.isEmpty()) return false;
        found = all.front();
        return true;
      },
      what, 30s);
  return found;
}

}  // namespace

// The media tile whose duration reads `duration`.
Control mediaTileWithDuration(Probe& probe, const QString& duration, const QString& what) {
  const Control badge =
      probe.waitFor("media-duration-", what, 60s, [&](const Control& c) { return c.shows(duration); }, true);
  const QString id = badge.key.mid(QStringLiteral("media-duration-").size());
  return probe.waitFor("media-item-" + id, what, 10s);
}

// The seconds of the preview's time read-out (hours:minutes:seconds:frames at 30 fps).
double readoutSeconds(Probe& probe) {
  const Control readout = probe.find("preview-time", false, true).at(0);
  static const QRegularExpression time(QStringLiteral("(\\d+):(\\d+):(\\d+):(\\d+)"));
  const QRegularExpressionMatch m = time.match(readout.texts.join(QString()));
  if (!m.hasMatch()) throw StepFailure(("the time read-out shows no time: " + readout.texts.join('|')).toStdString());
  return m.captured(1).toInt() * 3600 + m.captured(2).toInt() * 60 + m.captured(3).toInt() +
         m.captured(4).toInt() / 30.0;
}

// The clips in the timeline's first lane, as the horizontal runs of painted pixels along the
// lane's middle that stand out of the empty timeline's colour; left to right.
std::vector<QRect> laneClips(const QImage& screen, const QRect& viewport) {
  const QRgb empty = screen.pixel(viewport.right() - 2, viewport.bottom() - 2);
  std::vector<QRect> best;
  for (int y = viewport.top() + 4; y < viewport.bottom() - 4; y += 2) {
    std::vector<QRect> runs;
    int start = -1;
    for (int x = viewport.left(); x <= viewport.right() + 1; ++x) {
      const QRgb p = x <= viewport.right() ? screen.pixel(x, y) : empty;
      const bool painted =
          std::abs(qRed(p) - qRed(empty)) + std::abs(qGreen(p) - qGreen(empty)) + std::abs(qBlue(p) - qBlue(empty)) >
          40;
      if (painted && start < 0) start = x;
      if (!painted && start >= 0) {
        if (x - start > 20) runs.push_back(QRect(start, y, x - start, 1));
        start = -1;
      }
    }
    int total = 0, bestTotal = 0;
    for (const QRect& r : runs) total += r.width();
    for (const QRect& r : best) bestTotal += r.width();
    if (total > bestTotal + 8) best = runs;
  }
  return best;
}

std::vector<QRect> paintedClips(Desktop& desktop, const QRect& viewport, const QString& step) {
  std::vector<QRect> clips;
  waitUntil([&] { return !(clips = laneClips(desktop.display().grab(), viewport)).empty(); },
            step + ": a clip painted in the lane", 30s);
  return clips;
}

// The preview's picture: within the canvas (the native preview), the run of pixels that stand out of
// the canvas's black along the middle row, and along the column a quarter of the way in (the
// selection's size label sits under the middle).
QRect previewPicture(Probe& probe, const QImage& screen) {
  const QRect canvas = probe.waitFor("preview-native", "the preview's canvas", 20s).rect;
  const QRgb black = qRgb(0, 0, 0);
  const int y = canvas.center().y();
  const QRect row = contentBox(screen, QRect(canvas.left(), y, canvas.width(), 1), black, 24);
  if (row.isEmpty()) return {};
  const int x = row.left() + row.width() / 4;
  const QRect column = contentBox(screen, QRect(x, canvas.top(), 1, canvas.height()), black, 24);
  return QRect(row.left(), column.top(), row.width(), column.height());
}

// The picture's box once two looks in a row agree (a moved preview has settled).
QRect settledPicture(Desktop& desktop, const QString& what) {
  QRect last, now;
  waitUntil(
      [&] {
        last = now;
        now = previewPicture(desktop.probe(), desktop.display().grab());
        return !now.isEmpty() && now == last;
      },
      what, 20s);
  return now;
}

// ffmpeg's own frame of `file` (tagged Rec. 709) at `seconds`, converted with the Rec. 709 matrix and
// scaled to `size`.
QImage ffmpegFrame(const fs::path& file, double seconds, QSize size, const fs::path& out) {
  ffmpeg::testing::run_checked({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-ss", std::to_string(seconds),
                                "-i", file.string(), "-frames:v", "1", "-vf",
                                "scale=" + std::to_string(size.width()) + ":" + std::to_string(size.height()) +
                                    ":in_color_matrix=bt709:flags=bicubic",
                                out.string()});
  return QImage(QString::fromStdString(out.string()));
}

// The preview shows the frame at `seconds`: within 30 dB of ffmpeg's.
void checkPreviewFrame(Desktop& desktop, double seconds, const QString& step) {
  QImage screen;
  QRect box;
  double best = 0;
  const fs::path reference = desktop.run() / ("reference-" + std::to_string(static_cast<int>(seconds * 1000)) + ".png");
  // ffmpeg's frame changes only with the box's size: one decode a size, not one a look.
  QImage expected;
  waitUntil(
      [&] {
        screen = desktop.display().grab();
        box = previewPicture(desktop.probe(), screen);
        if (box.width() < 64 || box.height() < 36) return false;
        if (expected.size() != box.size()) {
          expected = ffmpegFrame(desktop.media() / "clip.mp4", seconds, box.size(), reference);
        }
        best = psnr(screen.copy(box), expected);
        return best >= 30;
      },
      [&] {
        return QStringLiteral("%1: the preview within 30 dB of ffmpeg's frame at %2 s (last %3 dB over %4 × %5)")
            .arg(step)
            .arg(seconds)
            .arg(best, 0, 'f', 1)
            .arg(box.width())
            .arg(box.height());
      },
      30s);
}

// The clip's whole painted body around one of its rows: up and down while the clip's colours go on.
QRect clipBody(const QImage& screen, const QRect& row, QRgb empty) {
  const int x = row.center().x();
  const auto inside = [&](int y) {
    const QRgb p = screen.pixel(x, y);
    return std::abs(qRed(p) - qRed(empty)) + std::abs(qGreen(p) - qGreen(empty)) + std::abs(qBlue(p) - qBlue(empty)) >
           12;
  };
  int top = row.top(), bottom = row.top();
  while (top > 0 && inside(top - 1)) --top;
  while (bottom + 1 < screen.height() && inside(bottom + 1)) ++bottom;
  return QRect(row.left(), top, row.width(), bottom - top + 1);
}

void timelineEdits(Desktop& desktop, RoadState& road) {
  Probe& probe = desktop.probe();
  XDisplay& x = desktop.display();
  const Control tile = mediaTileWithDuration(probe, "00:10", "step 4: the clip's tile");
  const Control zone = probe.waitFor("timeline-empty-drop-zone", "step 4: the empty timeline's drop zone", 20s);
  x.drag(tile.centre(), zone.centre(), 24);
  probe.waitGone("timeline-empty-drop-zone", "step 4: the clip on the timeline", 30s);
  const Control viewport = only(probe, kViewport, "step 4: the timeline viewport");
  std::vector<QRect> clips;
  waitUntil([&] { return (clips = laneClips(x.grab(), viewport.rect)).size() == 1; }, "step 4: one clip painted", 30s);
  const QRect whole = clips[0];
  const double perSecond = whole.width() / 10.0;
  road.viewport = viewport.rect;
  road.perSecond = perSecond;
  // The playhead to 4 s by the ruler, nudged a pixel at a time onto the frame.
  const Control ruler = only(probe, kRuler, "step 4: the ruler");
  int at = whole.left() + static_cast<int>(std::lround(4 * perSecond));
  for (int attempt = 0; attempt < 8; ++attempt) {
    x.click(QPoint(at, ruler.centre().y()));
    double shown = -1;
    waitUntil([&] { return std::abs((shown = readoutSeconds(probe)) - 4.0) < 0.5; }, "step 4: the playhead near 4 s",
              10s);
    if (std::abs(shown - 4.0) < 1e-6) break;
    at += shown < 4.0 ? 1 : -1;
    check(attempt < 7, QStringLiteral("step 4: the playhead does not land on 4 s (at %1 s)").arg(shown));
  }
  // Select the clip and blade it at the playhead.
  x.click(QPoint(whole.left() + whole.width() / 5, whole.center().y()));
  x.key("b", true);
  waitUntil([&] { return (clips = laneClips(x.grab(), viewport.rect)).size() == 2; },
            "step 4: two parts after the blade", 20s);
  check(std::abs(clips[0].width() - 4 * perSecond) < 4,
        QStringLiteral("step 4: the first part is %1 px, not 4 s").arg(clips[0].width()));
  // The second part's end edge dragged 2 s to the left.
  const QPoint edge(clips[1].right() - 2, clips[1].center().y());
  x.drag(edge, edge - QPoint(static_cast<int>(std::lround(2 * perSecond)), 0), 16);
  waitUntil(
      [&] {
        clips = laneClips(x.grab(), viewport.rect);
        return clips.size() == 2 && std::abs(clips[1].width() - 4 * perSecond) < 4;
      },
      "step 4: the second part trimmed to 4 s", 20s);
  // Thumbnails in the clips' picture band (many colours), a waveform in their sound band below it (the
  // band's rows differ from its flat ground), painted once the trimmed parts' pictures and sound are read.
  const auto painted = [&](bool sound) {
    const QImage screen = x.grab();
    for (const QRect& clip : clips) {
      const QRect body = clipBody(screen, clip, screen.pixel(clips.back().right() + 6, clip.top()));
      if (!sound && colourCount(screen, body.adjusted(2, body.height() / 4, -2, -body.height() / 2)) <= 40)
        return false;
      const QRect band(body.left() + 2, body.bottom() - body.height() / 6, body.width() - 4, body.height() / 6 - 2);
      if (sound && contentBox(screen, band, screen.pixel(band.left(), band.bottom()), 16).width() <= band.width() / 2)
        return false;
    }
    return true;
  };
  waitUntil([&] { return painted(false); }, "step 4: thumbnails in both clips", 30s);
  waitUntil([&] { return painted(true); }, "step 4: a waveform in both clips", 30s);
  checkPreviewFrame(desktop, 4.0, "step 4");
  desktop.shot("timeline");
}

}  // namespace velmor::app_check

namespace velmor::app_check {

void RoadState::waitForClips(Desktop& desktop, const std::vector<double>& lengths, const QString& what) const {
  std::vector<QRect> clips;
  waitUntil(
      [&] {
        clips = laneClips(desktop.display().grab(), viewport);
        if (clips.size() != lengths.size()) return false;
        for (std::size_t i = 0; i < clips.size(); ++i) {
          if (std::abs(clips[i].width() - lengths[i] * perSecond) > 6) return false;
        }
        return true;
      },
      what, 30s);
}

void showInInspector(Desktop& desktop, const QRect& clip, const QString& what) {
  Probe& probe = desktop.probe();
  for (int attempt = 0; attempt < 4 && probe.find("picture-scale-x").empty(); ++attempt) {
    desktop.display().click(clip.center());
    for (const bool opened : {false, true}) {
      if (opened) desktop.click("editor-properties-button", what + ": the inspector button");
      try {
        probe.waitFor("picture-scale-x", what + ": the inspector's W", 3s);
        return;
      } catch (const std::runtime_error&) {}
    }
  }
  probe.waitFor("picture-scale-x", what + ": the inspector's W", 3s);
}

void inspectorScale(Desktop& desktop, RoadState& road) {
  Probe& probe = desktop.probe();
  XDisplay& x = desktop.display();
  // The part under the playhead, so that the preview shows the edit.
  const std::vector<QRect> clips = laneClips(x.grab(), road.viewport);
  check(clips.size() == 2, "step 5: not the two parts of step 4");
  x.click(QPoint(clips[1].center().x(), clips[1].center().y()));
  if (probe.find("picture-scale-x").empty()) desktop.click("editor-properties-button", "step 5: the inspector button");
  const Control width = probe.waitFor("picture-scale-x", "step 5: the inspector's W field", 30s);
  const QRect before = settledPicture(desktop, "step 5: the picture before the edit");
  x.click(width.centre());
  waitUntil(
      [&] {
        const auto focused = probe.focus();
        return focused && width.rect.contains(focused->rect.center());
      },
      "step 5: the W field's focus", 10s);
  x.key("a", true);
  x.type("50");
  x.key("Return");
  QRect after;
  waitUntil(
      [&] {
        after = previewPicture(probe, x.grab());
        return std::abs(after.width() - before.width() / 2.0) <= 2 &&
               std::abs(after.height() - before.height() / 2.0) <= 2;
      },
      [&] {
        return QStringLiteral("step 5: the picture's box halved from %1 × %2 (now %3 × %4)")
            .arg(before.width())
            .arg(before.height())
            .arg(after.width())
            .arg(after.height());
      },
      20s);
  desktop.shot("inspector");
}

}  // namespace velmor::app_check
