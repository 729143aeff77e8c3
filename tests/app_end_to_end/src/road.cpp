/*
 * Drives the application through a fixed list of steps as a user would, and checks windows, files,
 * database and log along the way. The steps share one Desktop and one RoadState and build on each
 * other: the import, for instance, needs the project that the step before it created. runRoad sets
 * up the desktop, the model server and the media, then hands over to runSteps. The first failing
 * step takes a screenshot and ends the run, and runRoad turns its exception into exit status 1.
 */
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <sqlite3.h>
#include <support/media_fixtures.hpp>
#include <support/process.hpp>

#include "checks.hpp"
#include "model_server.hpp"

namespace velmor::app_check {

namespace {

using namespace std::chrono_literals;
using ffmpeg::testing::run_checked;

// PRAGMA user_version of a database, read beside the program's own connection.
long long userVersion(const fs::path& file) {
  sqlite3* db = nullptr;
  // Stays -1 when the file cannot be opened or the query gives no row, so a caller that polls
  // reads it as "not yet".
  long long version = -1;
  // Read-only without the create flag: polling before the program has made its database must not
  // leave an empty file in its place.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      version = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  // Outside the branch because SQLite usually hands out a handle even when opening fails, and that
  // one must be closed too; closing a null handle does nothing.
  sqlite3_close(db);
  return version;
}

// The first diagnostics log of the runs under the application's Diagnostics folder.
std::vector<QJsonObject> diagnosticEvents(const fs::path& support) {
  // Stays empty while no log exists. A line the program has only half written parses to an empty
  // object, so callers poll until the events they need are complete.
  std::vector<QJsonObject> events;
  QDirIterator it(QString::fromStdString((support / "Diagnostics").string()), {"events-0.jsonl"}, QDir::Files,
                  QDirIterator::Subdirectories);
  if (!it.hasNext()) return events;
  QFile file(it.next());
  if (!file.open(QIODevice::ReadOnly)) return events;
  while (!file.atEnd()) events.push_back(QJsonDocument::fromJson(file.readLine()).object());
  return events;
}

}  // namespace

// The road's media, made once in the build folder and copied into each run's media folder (the
// road deletes one of them).
void makeMedia(Desktop& desktop) {
  // Makes one file with ffmpeg and copies it into the run. The recipe joins the arguments with
  // spaces, so changing an argument changes the recipe as well; the output path is left out of it
  // and added last on the command line.
  const auto made = [&](const std::string& name, std::vector<std::string> arguments) {
    std::string recipe;
    for (const auto& a : arguments) recipe += a + " ";
    const fs::path& kept = ffmpeg::testing::cached_media_file("app_road_" + name, recipe, [&](const fs::path& out) {
      std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      argv.push_back(out.string());
      run_checked(argv);
    });
    fs::copy_file(kept, desktop.media() / name, fs::copy_options::overwrite_existing);
  };
  // Ten seconds at 30 frames a second make 300 frames, with a key frame at least every 30. The
  // tone's loudness swells and fades once a second, between 0 and 0.8. The import step expects
  // this length as "00:10".
  made("clip.mp4", {"-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=1920x1080:rate=30:duration=10",
                    "-f",
                    "lavfi",
                    "-i",
                    "aevalsrc=0.8*sin(2*PI*440*t)*(0.5+0.5*sin(2*PI*t)):s=48000:d=10",
                    "-ac",
                    "2",
                    "-c:v",
                    "libx264",
                    "-colorspace",
                    "bt709",
                    "-color_primaries",
                    "bt709",
                    "-color_trc",
                    "bt709",
                    "-preset",
                    "ultrafast",
                    "-g",
                    "30",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "aac",
                    "-shortest"});
  made("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=660:duration=4:sample_rate=48000", "-ac", "2"});
  made("still.png", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:duration=1", "-frames:v", "1"});
}

namespace {

// The keyboard focus lies inside `control`: what is typed now goes there.
void waitForFocusIn(Probe& probe, const Control& control, const QString& what) {
  waitUntil(
      [&] {
        // Both rectangles are in screen pixels, so they can be compared directly. Testing the
        // centre also accepts a smaller focused widget nested in the control. No focus at all
        // means another try.
        const auto focused = probe.focus();
        return focused && control.rect.contains(focused->rect.center());
      },
      what, 10s);
}

void firstStart(Desktop& desktop, RoadState&) {
  desktop.start();
  Probe& probe = desktop.probe();
  bool titled = false;
  for (const Control& window : probe.windows()) titled = titled || window.title == "Velmor";
  check(titled, "step 1: no window titled \"Velmor\"");
  for (const char* key : {"window-minimize", "window-maximize", "window-close"}) {
    probe.waitFor(key, QStringLiteral("step 1: the caption button %1").arg(key), 20s);
  }
  // Polled because the database may not exist or be at its final version yet when the editing page
  // already shows.
  waitUntil([&] { return userVersion(desktop.support() / "app.sqlite") == 5; }, "step 1: app.sqlite at version 5", 30s);
  waitUntil(
      [&] {
        const auto events = diagnosticEvents(desktop.support());
        // The size is tested first, since the second event is read by index.
        return events.size() >= 2 && events[1].value("operation") == "applicationInfo";
      },
      "step 1: the diagnostics log's first two events", 30s);
  // Read again because the copy inside the wait is gone; the size just tested makes indexes 0 and
  // 1 valid here.
  const auto events = diagnosticEvents(desktop.support());
  check(events[0].value("component") == "app" && events[0].value("operation") == "start",
        "step 1: the log does not open with app/start");
  // Searches the whole event as text, so it does not matter which field holds the version. The
  // quotes are part of the search: "0.1.3+45" would not match.
  check(events[1].value("component") == "app" && QJsonDocument(events[1]).toJson().contains("\"0.1.3+4\""),
        "step 1: app/applicationInfo does not carry 0.1.3+4: " + QJsonDocument(events[1]).toJson());
  desktop.shot("first-start");
}

void createProject(Desktop& desktop, RoadState&) {
  Probe& probe = desktop.probe();
  // A click while the workspace still loads may go unanswered: a person clicks again.
  for (int attempt = 0; attempt < 4 && probe.find("name-dialog-field").empty(); ++attempt) {
    desktop.display().click(probe.waitFor("project-tabs-add", "step 2: the new-project button", 20s).centre());
    // A field that does not come within 10 s only leads to the next click, four at most. The
    // waitFor after the loop is what reports a dialog that never opened.
    try {
      probe.waitFor("name-dialog-field", "step 2: the project name field", 10s);
    } catch (const std::runtime_error&) {}
  }
  const Control field = probe.waitFor("name-dialog-field", "step 2: the project name field", 10s);
  desktop.display().click(field.centre());
  // Keys go to whatever has the focus, so typing before the field has it would lose the name or
  // send it elsewhere.
  waitForFocusIn(probe, field, "step 2: the name field's focus");
  // Selects all first, so the typed name replaces whatever the field already holds.
  desktop.display().key("a", true);
  desktop.display().type("Road");
  desktop.display().key("Return");
  const fs::path project = desktop.documents() / "Velmor" / "Projects" / "Road.velmor";
  waitUntil([&] { return fs::exists(project / "manifest.json") && fs::exists(project / "project.sqlite"); },
            "step 2: Road.velmor with manifest.json and project.sqlite", 30s);
  probe.waitFor("media-import-button", "step 2: the editor's media pane", 30s);
  desktop.shot("project");
}

void importMedia(Desktop& desktop, RoadState&) {
  Probe& probe = desktop.probe();
  XDisplay& x = desktop.display();
  // As with the new project, a click while the editor still opens may go unanswered.
  for (int attempt = 0; attempt < 4 && probe.find("fileNameEdit").empty(); ++attempt) {
    x.click(probe.waitFor("media-import-button", "step 3: the import button", 20s).centre());
    try {
      probe.waitFor("fileNameEdit", "step 3: the file dialog's name field", 10s);
    } catch (const std::runtime_error&) {}
  }
  const Control name = probe.waitFor("fileNameEdit", "step 3: the file dialog's name field", 10s);
  x.click(name.centre());
  waitForFocusIn(probe, name, "step 3: the name field's focus");
  // The folder first, then the three names in it.
  x.type(QString::fromStdString(desktop.media().string()));
  x.key("Return");
  // The dialog empties its name field once it has entered the folder. Names typed before that
  // would mix with the path still standing there.
  waitUntil([&] { return probe.find("fileNameEdit").at(0).text.isEmpty(); }, "step 3: the dialog in the media folder",
            10s);
  // Quoted names separated by spaces select several files in one go.
  x.type(R"("clip.mp4" "tone.wav" "still.png")");
  x.key("Return");
  probe.waitGone("fileNameEdit", "step 3: the file dialog to close", 20s);
  // The final `true` makes the key a prefix, so the control is found whatever follows
  // "media-duration-" in its key.
  probe.waitFor(
      "media-duration-", "step 3: the clip's duration 00:10", 60s, [](const Control& c) { return c.shows("00:10"); },
      true);
  // Two covers are needed, for the clip and the still; the sound has its own kind of cover and is
  // waited for separately.
  waitUntil([&] { return probe.find("visual-cover-", true).size() >= 2; }, "step 3: the clip's and the image's covers",
            60s);
  waitUntil([&] { return !probe.find("audio-cover-", true).empty(); }, "step 3: the sound's cover", 60s);
  desktop.shot("import");
}

}  // namespace

RoadState::RoadState() = default;
RoadState::~RoadState() {
  // The MCP client ends at the end of its input.
  if (mcpClient) {
    mcpClient->closeWriteChannel();
    mcpClient->waitForFinished(5000);
  }
}

namespace {

struct Step {
  const char* name;
  void (*run)(Desktop&, RoadState&);
};

}  // namespace

namespace {

// The order is part of the test, as later steps use what earlier ones left behind. Positions count
// from 1 for the `through` option, so inserting a step shifts the numbers after it.
const Step kSteps[] = {
    {"first start", firstStart},
    {"a project from the sidebar", createProject},
    {"import through the file dialog", importMedia},
    {"timeline: drop, blade, trim", timelineEdits},
    {"inspector: W at 50", inspectorScale},
    {"assistant: trim the first clip", assistantTrim},
    {"MCP: the same trim on the second clip", mcpTrim},
    {"play and pause", playPause},
    {"export through MCP", exportMovie},
    {"quit and reopen", quitAndReopen},
    {"kill -9 five times", killsAtRandom},
    {"no secret in any file", secretsKeptOut},
    {"faults", faults},
};

}  // namespace

void runSteps(Desktop& desktop, RoadState& road, int through, bool keep) {
  int number = 0;
  for (const Step& step : kSteps) {
    // With `through` at 3 the counter reaches 4 before the fourth step and ends the loop, so three
    // steps run. At 0 the counter is not touched and the whole table runs.
    if (through > 0 && ++number > through) break;
    std::printf("step: %s\n", step.name);
    // Flushed so the step's name is visible while it runs and comes before its failure on stderr.
    std::fflush(stdout);
    try {
      step.run(desktop, road);
    } catch (const std::exception& failure) {
      // The shot has its own checks and throws on a blank or unchanged screen, which is likely
      // after a failure. The file is already written by then.
      try {
        desktop.shot("failed");
      } catch (const std::exception&) {}  // the step's own failure is the one to tell
      std::fprintf(stderr, "velmor-app-check: FAILED: %s\n", failure.what());
      // Must come before the rethrow: unwinding destroys the Desktop, and its destructor kills the
      // program one would want to look at.
      if (keep) desktop.hold();
      throw;
    }
  }
}

int runRoad(const Options& options) {
  try {
    Desktop desktop(options);
    // Declared after the desktop and so destroyed before it: the MCP client and the model server
    // go while the desktop's services still exist.
    RoadState road;
    road.model = std::make_unique<ModelServer>(RoadState::kApiKey);
    makeMedia(desktop);
    runSteps(desktop, road, options.through, options.keep);
    std::printf("road: every step held; screenshots in %s\n", desktop.run().c_str());
    if (options.keep) desktop.hold();
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "velmor-app-check: %s\n", failure.what());
    return 1;
  }
}

}  // namespace velmor::app_check
