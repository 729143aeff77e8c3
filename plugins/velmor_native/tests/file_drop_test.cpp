/*
 * Drives the plug-in's file drop with synthetic Qt drag events and checks the events its region
 * channels send to the UI. The fixture registers the plug-in on a test host, ensures and sets
 * regions through channel calls, then sends enter, move and drop events to the view widget. The
 * events() helper drains a region's messages into short strings, so an expectation covers just
 * what happened since the previous look. The dragged files are real ones in a temporary folder,
 * since a missing path or a folder makes the drag refused.
 */
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <velmor_native/velmor_native_plugin_c_api.hpp>
#include <velmor_plugin_test/plugin_host.hpp>

namespace velmor {
namespace {

using namespace ui_engine;
using plugin_testing::PluginHost;

// A small movie made by the ffmpeg command once for the build: each case runs in a process of its
// own. Made under a name of the process's own and renamed, so that no case reads a half-made one.
const QString& clip() {
  // Runs once per process; if the function throws, the static stays uninitialised and the next
  // call tries again.
  static const QString made = [] {
    const std::filesystem::path folder =
        std::filesystem::path(VELMOR_BINARY_DIR) / "test-media" / "velmor_native_plugin";
    std::filesystem::create_directories(folder);
    const std::filesystem::path target = folder / "file_drop_clip.mp4";
    // The movie stays in the build folder, so later processes skip ffmpeg. Two processes may both
    // find it missing: each then writes its own partial file, and the last rename puts a complete
    // movie in place.
    if (!std::filesystem::exists(target)) {
      const std::filesystem::path partial = target.string() + ".partial-" + std::to_string(::getpid());
      QProcess ffmpeg;
      ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.2", "-f", "mp4",
                              QString::fromStdString(partial.string())});
      // A failed run must not leave a broken movie for the next cases to copy.
      if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
        std::filesystem::remove(partial);
        throw std::runtime_error("ffmpeg could not make " + target.string());
      }
      std::filesystem::rename(partial, target);
    }
    return QString::fromStdString(target.string());
  }();
  return made;
}

// Copies of the movie: "a.MP4", "b.mp4", "v1.2/clip" and the folder "folder".
struct Media {
  QTemporaryDir dir;
  Media() {
    QDir(dir.path()).mkpath("v1.2");
    QDir(dir.path()).mkpath("folder");
    // "v1.2/clip" has its dot in the folder's name and none in the file's, for the extension case
    // below.
    for (const char* name : {"a.MP4", "b.mp4", "v1.2/clip"}) QFile::copy(clip(), dir.filePath(name));
  }
  QString path(const char* name) const { return dir.filePath(name); }
};

const Media& media() {
  static const Media* made = new Media;
  return *made;
}

// Registers the plug-in anew for each case, after media() has made the files the cases drag.
struct FileDrop : ::testing::Test {
  FileDrop() {
    media();
    VelmorNativePluginCApiRegisterWithRegistrar(&host);
  }

  void ensure(const std::string& id) {
    const auto reply = host.call("velmor_native/file_drop", "ensureRegion", ChannelMap{{"id", id}});
    // ASSERT_ macros return from the enclosing function, so these helpers are void and a failure
    // here does not itself stop the case.
    ASSERT_TRUE(reply && reply->has_value());
    // Drops whatever is already waiting on the region's channel, so the case starts with an empty
    // list.
    host.take("velmor_native/file_drop/" + id);
  }
  void setRegion(const std::string& id, ChannelValue arguments) {
    const auto reply = host.call("velmor_native/file_drop/" + id, "setRegion", arguments);
    ASSERT_TRUE(reply && reply->has_value());
  }
  // Both limits are sent as null by default, which means no limit. The keys must still be present:
  // without "maximumFileCount" the region becomes inactive, as a case below shows.
  static ChannelMap area(double x, double width, ChannelValue extensions = {}, ChannelValue count = {}) {
    return ChannelMap{{"x", x},
                      {"y", 0.0},
                      {"width", width},
                      {"height", 300.0},
                      {"allowedExtensions", extensions},
                      {"maximumFileCount", count}};
  }
  // The events of a region since the last look, as "phase session x files".
  std::vector<std::string> events(const std::string& id) {
    // A line reads "enter 1 100 a.MP4": phase, session, x cut to an integer, then file names
    // without folders. Events with an empty file list end after x, as in "move 1 120".
    std::vector<std::string> out;
    for (const MethodCall& call : host.take("velmor_native/file_drop/" + id)) {
      const auto& map = *call.arguments.as<ChannelMap>();
      std::string line = *map.find("phase")->as<std::string>() + " " +
                         std::to_string(map.find("session")->integerOr(-1)) + " " +
                         std::to_string(static_cast<int>(*map.find("x")->as<double>()));
      for (const ChannelValue& file : *map.find("files")->as<ChannelList>()) {
        line += " " + QFileInfo(QString::fromStdString(*file.as<ChannelMap>()->find("path")->as<std::string>()))
                          .fileName()
                          .toStdString();
      }
      out.push_back(line);
    }
    return out;
  }

  static QMimeData* mimeOf(const QStringList& paths) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths) urls.push_back(QUrl::fromLocalFile(path));
    mime->setUrls(urls);
    return mime;
  }
  // Whether the view shows the copy cursor.
  bool enter(const QStringList& paths, QPoint at) {
    // Kept in the fixture because the Qt event stores only the pointer, and move() passes the same
    // data for the rest of the drag.
    mime_.reset(mimeOf(paths));
    // Offers copy and move together, so the check below also shows that the view chose copy.
    QDragEnterEvent event(at, Qt::CopyAction | Qt::MoveAction, mime_.get(), Qt::LeftButton, {});
    QApplication::sendEvent(host.viewWidget, &event);
    host.settle();
    return event.isAccepted() && event.dropAction() == Qt::CopyAction;
  }
  bool move(QPoint at) {
    QDragMoveEvent event(at, Qt::CopyAction, mime_.get(), Qt::LeftButton, {});
    QApplication::sendEvent(host.viewWidget, &event);
    host.settle();
    return event.isAccepted();
  }
  // Takes its own paths, not those given to enter(), so a case can drop something other than what
  // was dragged in.
  bool drop(const QStringList& paths, QPoint at) {
    std::unique_ptr<QMimeData> data(mimeOf(paths));
    QDropEvent event(at, Qt::CopyAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(host.viewWidget, &event);
    host.settle();
    return event.isAccepted();
  }

  PluginHost host;
  std::unique_ptr<QMimeData> mime_;
};

// The region allows "mp4" and takes "a.MP4". The drop at 130 first reports the new position, which
// gives the second move, and then the files.
TEST_F(FileDrop, ExtensionsAreMatchedWithoutCaseAndOnlyInTheName) {
  ensure("media");
  setRegion("media", area(0, 400, ChannelList{"mp4"}));
  EXPECT_TRUE(enter({media().path("a.MP4")}, {100, 50}));
  EXPECT_TRUE(move({120, 60}));
  EXPECT_TRUE(drop({media().path("a.MP4")}, {130, 60}));
  EXPECT_EQ(events("media"),
            (std::vector<std::string>{"enter 1 100 a.MP4", "move 1 120", "move 1 130", "drop 1 130 a.MP4"}));
  EXPECT_FALSE(enter({media().path("v1.2/clip")}, {100, 50})) << "the dot is in a folder's name";
  EXPECT_TRUE(events("media").empty());
}

// Region a spans 0 to 400 and b 200 to 600, and x is relative to the region. At 250 both match and
// b gets 250 - 200 = 50. At 100 b is left with 100 - 200 = -100, and a starts at 100. The session
// number is shared by the regions, so a begins with 2.
TEST_F(FileDrop, OverlapsGoToTheLaterRegionAndCrossingStartsANewSession) {
  ensure("a");
  ensure("b");
  setRegion("a", area(0, 400));
  setRegion("b", area(200, 400));
  EXPECT_TRUE(enter({media().path("b.mp4")}, {250, 50}));
  EXPECT_TRUE(events("a").empty());
  EXPECT_EQ(events("b"), (std::vector<std::string>{"enter 1 50 b.mp4"}));
  EXPECT_TRUE(move({100, 50}));
  EXPECT_EQ(events("b"), (std::vector<std::string>{"exit 1 -100"}));
  EXPECT_EQ(events("a"), (std::vector<std::string>{"enter 2 100 b.mp4"}));
  // 700 is past the end of both regions, so a gets its exit and no region takes over.
  EXPECT_FALSE(move({700, 50}));
  EXPECT_EQ(events("a"), (std::vector<std::string>{"exit 2 700"}));
}

TEST_F(FileDrop, CountsAndFoldersRefuseTheDrag) {
  ensure("one");
  setRegion("one", area(0, 400, ChannelValue(), 1));
  EXPECT_FALSE(enter({media().path("a.MP4"), media().path("b.mp4")}, {100, 50})) << "two files, at most one";
  EXPECT_FALSE(enter({media().path("a.MP4"), media().path("folder")}, {100, 50})) << "a folder empties the drag";
  EXPECT_FALSE(enter({media().path("missing.mp4")}, {100, 50}));
  EXPECT_TRUE(events("one").empty());
  // The same region takes a single file, so the refusals above came from the files and not from
  // the region.
  EXPECT_TRUE(enter({media().path("a.MP4")}, {100, 50}));
}

TEST_F(FileDrop, AnInvalidRegionBecomesInactiveAndEndsTheDragInIt) {
  ensure("media");
  setRegion("media", area(0, 400));
  ASSERT_TRUE(enter({media().path("a.MP4")}, {100, 50}));
  // A width of 0 is answered with success, as setRegion() asserts, but leaves the region inactive.
  // The drag over it ends at once, without waiting for the next move.
  setRegion("media", area(0, 0));
  EXPECT_EQ(events("media"), (std::vector<std::string>{"enter 1 100 a.MP4", "exit 1 100"})) << "width 0";
  EXPECT_FALSE(move({110, 50}));
  setRegion("media", area(0, 400));
  // The drag has not left the view, so its files are still known: making the region valid again
  // starts session 2 without a second enter event from Qt.
  EXPECT_TRUE(move({110, 50}));
  const ChannelMap withoutCount{
      {"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}, {"allowedExtensions", ChannelValue()}};
  setRegion("media", withoutCount);
  EXPECT_EQ(events("media"), (std::vector<std::string>{"enter 2 110 a.MP4", "exit 2 110"}))
      << "no maximumFileCount key";
  setRegion("media", ChannelValue());
  EXPECT_FALSE(move({120, 50}));
}

TEST_F(FileDrop, DroppedDataUnlikeTheEnteredDataOnlyExits) {
  ensure("media");
  setRegion("media", area(0, 400));
  ASSERT_TRUE(enter({media().path("a.MP4")}, {100, 50}));
  // The drop is compared with what was dragged in. On a difference the UI gets an exit and no
  // drop, and Qt sees the event refused.
  EXPECT_FALSE(drop({media().path("b.mp4")}, {100, 50}));
  EXPECT_EQ(events("media"), (std::vector<std::string>{"enter 1 100 a.MP4", "exit 1 100"}));
}

TEST_F(FileDrop, RegionIdsAreCheckedAndEnsuredOnce) {
  // The reply has two layers: an empty outer value means that the call was not answered as a
  // method, while an envelope without a value carries an error. An empty id gives the second, and
  // an argument that is not a map the first.
  const auto missing = host.call("velmor_native/file_drop", "ensureRegion", ChannelMap{{"id", ""}});
  ASSERT_TRUE(missing && !missing->has_value());
  EXPECT_EQ(missing->error().code, "invalid_arguments");
  EXPECT_EQ(missing->error().message, "Expected a region id");
  EXPECT_FALSE(host.call("velmor_native/file_drop", "ensureRegion", ChannelValue("media"))) << "not a map";
  ensure("media");
  setRegion("media", area(0, 400));
  ensure("media");
  EXPECT_TRUE(enter({media().path("a.MP4")}, {100, 50})) << "the second ensure kept the region as it was";
  const auto release = host.call("velmor_native/file_drop/media", "release", ChannelMap{{"session", 1}});
  EXPECT_TRUE(release && release->has_value());
}

TEST_F(FileDrop, TeardownEndsTheDragWithExit) {
  ensure("media");
  setRegion("media", area(0, 400));
  ASSERT_TRUE(enter({media().path("a.MP4")}, {100, 50}));
  // Takes the enter away, so the list after teardown holds just what teardown sent.
  events("media");
  host.destroyPlugins();
  // The exit can still reach the UI because the plug-in destroys its drop controller before its
  // messenger.
  EXPECT_EQ(events("media"), (std::vector<std::string>{"exit 1 100"}));
  EXPECT_FALSE(host.viewWidget->acceptDrops());
}

}  // namespace
}  // namespace velmor
