#pragma once

#include <memory>
#include <vector>

#include <QJsonObject>
#include <QProcess>
#include <QRect>

#include "session.hpp"

namespace velmor::app_check {

class ModelServer;

// What the steps learn and hand on: the timeline's scale on screen, the peers and the endpoint.
struct RoadState {
  static constexpr const char* kApiKey = "sk-velmor-app-check-0123456789";
  RoadState();
  ~RoadState();
  std::unique_ptr<ModelServer> model;
  QRect viewport;        // the timeline's clip area
  double perSecond = 0;  // pixels a second at the timeline's zoom
  std::uint16_t mcpPort = 0;
  QString mcpToken;
  QString workspaceId;
  mutable std::unique_ptr<QProcess> mcpClient;  // mcp's, started at its first call

  QJsonObject mcp(const QStringList& arguments) const;
  QJsonObject call(const QString& tool, QJsonObject arguments) const;
  // Waits until the lane shows clips of these lengths (±6 px: the painted runs lose their rounded
  // ends and the gap between clips), left to right.
  void waitForClips(Desktop& desktop, const std::vector<double>& lengths, const QString& what) const;
};

// A step's condition: unmet, it fails the step with `what`.
inline void check(bool ok, const QString& what) {
  if (!ok) throw StepFailure(what.toStdString());
}

double seconds(const QJsonValue& time);  // a {numerator, denominator} time
std::vector<QRect> laneClips(const QImage& screen, const QRect& viewport);
// The lane's clips once it shows any: a page switch or a reopen paints the lane a moment later.
std::vector<QRect> paintedClips(Desktop& desktop, const QRect& viewport, const QString& step);
// The preview's picture box once two looks in a row agree.
QRect settledPicture(Desktop& desktop, const QString& what);
bool answersMcp(const RoadState& road);
void seekToStart(Desktop& desktop, const RoadState& road, const QString& step);
void assistantTrim(Desktop& desktop, RoadState& road);
void playPause(Desktop& desktop, RoadState& road);
void exportMovie(Desktop& desktop, RoadState& road);
void quitAndReopen(Desktop& desktop, RoadState& road);
void secretsKeptOut(Desktop& desktop, RoadState& road);
void faults(Desktop& desktop, RoadState& road);
void killsAtRandom(Desktop& desktop, RoadState& road);
fs::path exportDiagnostics(Desktop& desktop, const fs::path& folder, const QString& step);
void mcpTrim(Desktop& desktop, RoadState& road);

void timelineEdits(Desktop& desktop, RoadState& road);
// Clicks the clip at `clip` until the inspector shows its W field, opening the inspector when it is
// closed: a click right after a project opens may go unanswered, and a person clicks again.
void showInInspector(Desktop& desktop, const QRect& clip, const QString& what);
void inspectorScale(Desktop& desktop, RoadState& road);

// The media of the run: a 10 s 1080p30 H.264 + AAC clip, a WAV and a PNG in the media folder.
void makeMedia(Desktop& desktop);
// The road's steps 1 to `through` (0: all); a failed step leaves a screenshot and throws.
void runSteps(Desktop& desktop, RoadState& road, int through, bool keep = false);
// The road from a first start to an exported movie; 0 when every step held.
int runRoad(const Options& options);

}  // namespace velmor::app_check
