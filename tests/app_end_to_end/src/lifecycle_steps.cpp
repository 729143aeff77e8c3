// Playback, export, a quit and a reopen, kills at random moments, and the secrets kept out of
// every file the program writes.
#include <algorithm>
#include <random>
#include <thread>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <sqlite3.h>
#include <support/process.hpp>

#include "checks.hpp"
#include "picture.hpp"

namespace velmor::app_check {

namespace {

using namespace std::chrono_literals;

std::string integrity(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return verdict;
}

// The clips of a timeline.query, without what changes on its own (the save state).
QJsonArray clipsOf(const QJsonObject& query) { return query.value("data").toObject().value("clips").toArray(); }

}  // namespace

double readoutSeconds(Probe& probe);
QRect previewPicture(Probe& probe, const QImage& screen);

void seekToStart(Desktop& desktop, const RoadState& road, const QString& step) {
  const Control ruler = desktop.probe().findClass("velmor::timeline_ui::TimelineRuler").at(0);
  // The ruler over the first clip's start (a press left of the origin is not on the ruler's time).
  const std::vector<QRect> clips = paintedClips(desktop, road.viewport, step);
  desktop.display().click(QPoint(clips[0].left(), ruler.centre().y()));
  waitUntil([&] { return readoutSeconds(desktop.probe()) < 0.05; }, step + ": the playhead at the start", 10s);
}

void playPause(Desktop& desktop, RoadState& road) {
  XDisplay& x = desktop.display();
  Probe& probe = desktop.probe();
  seekToStart(desktop, road, "step 8");
  const QRect preview = probe.waitFor("preview-canvas-region", "step 8: the preview", 10s).rect;
  const QImage still = x.grab();
  const double start = readoutSeconds(probe);
  desktop.click("preview-play", "step 8: Play");
  // Playback begins once its first pictures and sound are ready, which a loaded machine delays:
  // the two seconds are counted from the read-out's first move, not from the click.
  waitUntil([&] { return readoutSeconds(probe) > start; }, "step 8: the playback started", 10s);
  const auto begun = std::chrono::steady_clock::now();
  const double playedWhenSeen = readoutSeconds(probe) - start;
  bool changed = false;
  // The person watches for two seconds, then presses pause. The screen is looked at a frame's time
  // apart until the preview has changed, then not again: a loop without a pause takes a core from
  // the playback it watches.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    changed = changed || changedShare(still, x.grab(), preview) > 0.02;
    std::this_thread::sleep_until(changed ? until : std::min(until, std::chrono::steady_clock::now() + 33ms));
  }
  desktop.click("preview-play", "step 8: Pause");
  double moved = 0;
  waitUntil(
      [&] {
        const double a = readoutSeconds(probe);
        std::this_thread::sleep_for(100ms);
        moved = readoutSeconds(probe) - start;
        return readoutSeconds(probe) == a;
      },
      "step 8: the playback paused", 10s);
  // A loaded machine can answer the pause late: the read-out may have run for as long as it was
  // seen running, not more (a quarter second for its update cadence).
  const double running =
      playedWhenSeen + std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  check(moved >= 1.5 && moved <= running + 0.25,
        QStringLiteral("step 8: the read-out moved %1 s, not about 2 (it ran at most %2 s)").arg(moved).arg(running));
  check(changed, "step 8: the preview did not change while playing");
  desktop.shot("play");
}

void exportMovie(Desktop& desktop, RoadState& road) {
  const fs::path destination = desktop.documents() / "Road.mp4";
  const QJsonObject arguments{{"operationId", "export-1"}, {"destination", QString::fromStdString(destination)}};
  const QJsonObject first = road.call("project.export", arguments);
  check(!first.value("isError").toBool(), "step 9: project.export failed: " + QJsonDocument(first).toJson());
  check(fs::exists(destination), "step 9: no movie at the destination");
  using ffmpeg::testing::ffprobe_lines;
  const auto video = ffprobe_lines(destination.string(), "stream=codec_name,profile,width,height", "v:0");
  check(video.size() == 1 && video[0] == "h264,High,1920,1080",
        "step 9: the video stream is " + QString::fromStdString(video.empty() ? "missing" : video[0]));
  const auto audio = ffprobe_lines(destination.string(), "stream=codec_name,sample_rate,channels", "a:0");
  check(audio.size() == 1 && audio[0] == "aac,48000,2",
        "step 9: the audio stream is " + QString::fromStdString(audio.empty() ? "missing" : audio[0]));
  const double length = std::stod(ffprobe_lines(destination.string(), "format=duration").at(0));
  const double expected = seconds(road.call("timeline.query", {}).value("data").toObject().value("duration"));
  check(std::abs(length - expected) <= 1.0 / 30 + 1e-3,
        QStringLiteral("step 9: the movie lasts %1 s, the timeline %2 s").arg(length).arg(expected));
  const auto written = fs::last_write_time(destination);
  const QJsonObject again = road.call("project.export", arguments);
  check(!again.value("isError").toBool() && fs::last_write_time(destination) == written,
        "step 9: the same operation id exported again");
  // The receipt beside the movie holds the movie's digest.
  QString receiptDigest;
  for (const auto& entry : fs::directory_iterator(destination.parent_path())) {
    if (!entry.path().filename().string().starts_with(".velmor-export-")) continue;
    QFile receipt(QString::fromStdString((entry.path() / "receipt.json").string()));
    if (receipt.open(QIODevice::ReadOnly))
      receiptDigest = QJsonDocument::fromJson(receipt.readAll())["sha256"].toString();
  }
  const std::string sum = ffmpeg::testing::run_checked({"sha256sum", destination.string()});
  check(!receiptDigest.isEmpty() && sum.starts_with(receiptDigest.toStdString()),
        "step 9: the receipt's sha256 is not sha256sum's");
  // On screen, the lane's end is where the movie ends.
  const std::vector<QRect> clips = paintedClips(desktop, road.viewport, "step 9");
  const Control ruler = desktop.probe().findClass("velmor::timeline_ui::TimelineRuler").at(0);
  desktop.display().click(QPoint(clips.back().right(), ruler.centre().y()));
  waitUntil([&] { return std::abs(readoutSeconds(desktop.probe()) - length) <= 0.1; },
            "step 9: the playhead at the lane's end, the movie's length", 10s);
  desktop.shot("export");
}

void quitAndReopen(Desktop& desktop, RoadState& road) {
  XDisplay& x = desktop.display();
  const QJsonObject before = road.call("timeline.query", {});
  const double playhead = readoutSeconds(desktop.probe());
  const QRect picture = settledPicture(desktop, "step 10: the preview before the quit");
  // An edit, and the close button 100 ms after it.
  road.call("timeline.undo", {{"operationId", "quit-undo"}});
  road.call("timeline.redo", {{"operationId", "quit-redo"}});
  const Control close = desktop.probe().waitFor("window-close", "step 10: the close button", 10s);
  std::this_thread::sleep_for(100ms);
  x.click(close.centre());
  check(desktop.waitForExit(10s) == 0, "step 10: the program did not exit with 0 within 10 s");
  desktop.start();
  waitUntil([&] { return answersMcp(road); }, "step 10: MCP on again after the reopen", 60s);
  desktop.probe().waitFor("project-tab-region-", "step 10: the project's tab", 30s, {}, true);
  road.waitForClips(desktop, {2.0, 2.0}, "step 10: the same timeline on screen");
  check(std::abs(readoutSeconds(desktop.probe()) - playhead) < 1e-6, "step 10: the playhead moved over the reopen");
  const QJsonObject after = road.call("timeline.query", {});
  check(clipsOf(after) == clipsOf(before), "step 10: timeline.query differs after the reopen");
  // The restored preview may first show the frame without the clip's scale: it settles on the same box.
  QRect reopened;
  const auto same = [&] {
    reopened = previewPicture(desktop.probe(), desktop.display().grab());
    return (reopened.topLeft() - picture.topLeft()).manhattanLength() <= 4 &&
           (reopened.bottomRight() - picture.bottomRight()).manhattanLength() <= 4;
  };
  try {
    waitUntil(same, "step 10: the preview's picture as before the quit", 30s);
  } catch (const std::runtime_error&) {
    throw StepFailure(
        QStringLiteral("step 10: the preview's picture is %1,%2 %3×%4 after the reopen, %5,%6 %7×%8 before")
            .arg(reopened.x())
            .arg(reopened.y())
            .arg(reopened.width())
            .arg(reopened.height())
            .arg(picture.x())
            .arg(picture.y())
            .arg(picture.width())
            .arg(picture.height())
            .toStdString());
  }
  // The provider is kept (its key is checked by the next request the assistant sends).
  desktop.click("desktop-rail-settings", "step 10: the settings button");
  desktop.click("settings-navigation-1", "step 10: the Agent tab");
  desktop.probe().waitFor("agent-provider-list", "step 10: the provider kept", 20s,
                          [](const Control& c) { return c.shows("Loopback"); });
  desktop.click("desktop-rail-home", "step 10: back to the editor");
  desktop.probe().waitFor("preview-native", "step 10: the editor again", 20s);
  desktop.shot("reopen");
}

bool answersMcp(const RoadState& road) {
  try {
    return !road.mcp({"workspace"}).value("workspaceId").toString().isEmpty();
  } catch (const StepFailure&) {
    return false;
  }
}

void secretsKeptOut(Desktop& desktop, RoadState& road) {
  exportDiagnostics(desktop, desktop.home() / "diagnostics", "step 12");
  const QByteArray key = RoadState::kApiKey;
  const QByteArray token = road.mcpToken.toUtf8();
  QDirIterator files(QString::fromStdString(desktop.home().string()), QDir::Files | QDir::Hidden,
                     QDirIterator::Subdirectories);
  int read = 0;
  while (files.hasNext()) {
    const QString path = files.next();
    if (path.contains("/keyrings/")) continue;  // the Secret Service's own store
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = file.readAll();
    ++read;
    check(!bytes.contains(key), "step 12: the API key is in " + path);
    check(token.isEmpty() || !bytes.contains(token), "step 12: the MCP token is in " + path);
  }
  check(read > 0, "step 12: no files to search");
  desktop.probe().waitFor("update-settings", "the update row", 20s,
                          [](const Control& c) { return c.shows("Updates are unavailable in this build."); });
  desktop.shot("secrets");
}

}  // namespace velmor::app_check

namespace velmor::app_check {

// The diagnostic package exported into `folder` through the settings page and the folder dialog.
fs::path exportDiagnostics(Desktop& desktop, const fs::path& folder, const QString& step) {
  fs::create_directories(folder);
  desktop.click("desktop-rail-settings", step + ": the settings button");
  desktop.click("settings-navigation-0", step + ": the General tab");
  desktop.click("export-diagnostics", step + ": Export diagnostics");
  desktop.typeInto("fileNameEdit", QString::fromStdString(folder.string()), step + ": the folder dialog");
  desktop.display().key("Return");
  waitUntil(
      [&] {
        if (desktop.probe().find("fileNameEdit").empty()) return true;
        desktop.display().key("Return");  // in the folder now: choose it
        return false;
      },
      step + ": the folder dialog to close", 20s);
  fs::path package;
  waitUntil(
      [&] {
        for (const auto& entry : fs::directory_iterator(folder)) {
          if (entry.path().filename().string().starts_with("velmor-diagnostics-")) package = entry.path();
        }
        return !package.empty();
      },
      step + ": the diagnostic package written", 30s);
  return package;
}

namespace {

// One trim of the MCP edits: the state it leaves, and when the program answered it.
struct SentEdit {
  QString operationId;
  QJsonArray durations;
  long long answeredAt = 0;  // ms since the epoch; 0 when no answer came
};

struct EditsLog {
  QJsonArray before;  // the durations when the edits began
  std::vector<SentEdit> sent;
};

EditsLog readEdits(const QByteArray& output) {
  EditsLog log;
  for (const QByteArray& line : output.split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    const QString id = o.value("operationId").toString();
    if (id.isEmpty()) {
      if (o.contains("durations")) log.before = o.value("durations").toArray();
    } else if (o.contains("durations")) {
      log.sent.push_back({id, o.value("durations").toArray()});
    } else if (!log.sent.empty() && log.sent.back().operationId == id) {
      log.sent.back().answeredAt = static_cast<long long>(o.value("at").toDouble());
    }
  }
  return log;
}

// The operations whose receipts the project holds: the save that stores a journalled edit stores
// its receipt in the same transaction, so a receipt is the program's word that the edit is saved.
QSet<QString> storedReceipts(const fs::path& file) {
  QSet<QString> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT operation_id FROM timeline_operations WHERE result IS NOT NULL", -1, &statement,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // An MCP call's row is keyed [its workspace, its operation id].
        const QByteArray stored = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const QJsonArray key = QJsonDocument::fromJson(stored).array();
        ids.insert(key.isEmpty() ? QString::fromUtf8(stored) : key.last().toString());
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ids;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The state the reopened timeline must show: that of the newest trim whose receipt the project
// holds. Every answered trim must have its receipt: the program answers a trim once it is saved.
QJsonArray savedState(const EditsLog& log, const fs::path& project, long long killedAt, const QString& step,
                      QString& whose) {
  const QSet<QString> receipts = storedReceipts(project);
  QJsonArray state = log.before;
  whose = "the state before the edits";
  for (const SentEdit& edit : log.sent) {
    const bool stored = receipts.contains(edit.operationId);
    check(stored || edit.answeredAt == 0, step + ": " + edit.operationId + " was answered " +
                                              QString::number(killedAt - edit.answeredAt) +
                                              " ms before the kill, yet the project holds no receipt for it");
    if (!stored) continue;
    state = edit.durations;
    whose = edit.answeredAt == 0 ? edit.operationId + "'s (saved, not answered)"
                                 : edit.operationId + "'s (answered " + QString::number(killedAt - edit.answeredAt) +
                                       " ms before the kill)";
  }
  return state;
}

}  // namespace

void killsAtRandom(Desktop& desktop, RoadState& road) {
  std::mt19937 random(std::random_device{}());
  const fs::path project = desktop.documents() / "Velmor" / "Projects" / "Road.velmor" / "project.sqlite";
  desktop.click("desktop-rail-home", "step 11: the editor");
  for (int kill = 1; kill <= 5; ++kill) {
    const QString step = QStringLiteral("step 11 (kill %1)").arg(kill);
    QProcess edits;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMOR_MCP_PORT", QString::number(road.mcpPort));
    env.insert("VELMOR_MCP_TOKEN", road.mcpToken);
    edits.setProcessEnvironment(env);
    edits.start("node", {VELMOR_APP_MCP_CLIENT, QString::fromUtf8(VELMOR_SOURCE_DIR) + "/scripts/node", "edits",
                         road.workspaceId});
    QByteArray output;
    const auto running = [&] {
      check(edits.state() == QProcess::Running,
            step + ": the MCP edits ended before the kill: " + QString::fromUtf8(edits.readAllStandardError()));
    };
    // The kill comes after a first trim is saved, so that every kill has a saved edit to lose.
    waitUntil(
        [&] {
          edits.waitForReadyRead(100);
          output += edits.readAllStandardOutput();
          running();
          return output.contains("\"at\"");
        },
        step + ": the first MCP edit answered", 30s);
    // A drag held on the first clip while the edits run.
    const std::vector<QRect> clips = paintedClips(desktop, road.viewport, step);
    desktop.display().drag(clips[0].center(), clips[0].center() + QPoint(40, 0), 6, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random)));
    running();
    const long long killedAt = nowMs();
    desktop.kill();
    desktop.display().release();
    edits.waitForFinished(20000);
    output += edits.readAllStandardOutput();
    check(edits.exitStatus() == QProcess::NormalExit && edits.exitCode() == 0,
          step + ": the MCP edits failed: " + QString::fromUtf8(edits.readAllStandardError()));
    for (const fs::path& database : {project, desktop.support() / "app.sqlite"}) {
      const std::string verdict = integrity(database);
      check(verdict == "ok", step + ": integrity_check of " + QString::fromStdString(database.string()) + " says " +
                                 QString::fromStdString(verdict));
    }
    QString whose;
    const QJsonArray saved = savedState(readEdits(output), project, killedAt, step, whose);
    desktop.start();
    waitUntil([&] { return answersMcp(road); }, step + ": MCP after the reopen", 60s);
    // As after step 10's reopen, the project's tab before any click: the endpoint may answer first.
    desktop.probe().waitFor("project-tab-region-", step + ": the project's tab", 30s, {}, true);
    QJsonArray reopened;
    for (const QJsonValue& clip : clipsOf(road.call("timeline.query", {}))) {
      reopened.append(seconds(clip.toObject().value("duration")));
    }
    check(reopened == saved, step + ": the reopened timeline " +
                                 QJsonDocument(reopened).toJson(QJsonDocument::Compact) + " is not " +
                                 QJsonDocument(saved).toJson(QJsonDocument::Compact) + ", " + whose +
                                 ", the newest the project holds a receipt for");
  }
  exportDiagnostics(desktop, desktop.home() / "diagnostics-after-kills", "step 11");
  desktop.click("desktop-rail-home", "step 11: the editor");
  // The edits trim to 1 s and 2 s in turn, so the reopened timeline may look as step 10's did: the
  // step shows its first clip picked, in the inspector.
  const std::vector<QRect> clips = paintedClips(desktop, road.viewport, "step 11");
  showInInspector(desktop, clips[0], "step 11");
  desktop.shot("kills");
}

}  // namespace velmor::app_check
