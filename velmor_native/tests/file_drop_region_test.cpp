/*
 * Checks how drop regions filter, report and finish file drags, with the window plug-in running in
 * the same process. The fixture sends Qt drag events to the host's view widget; accepted ones come
 * back through a region's callbacks into a log, while the calls the region sends are recorded by
 * the messenger. A region's rectangle is reported around a frame, so a change is followed by a
 * frame before the calls are read. Reading a channel also empties it, which lets a test discard
 * the set-up calls and see just the effect of its next step.
 */
#include <filesystem>
#include <fstream>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtWidgets/QApplication>
#include <gtest/gtest.h>

#include "support/native_test_host.hpp"
#include <velmor_async/uncaught_error.hpp>
#include <velmor_native/native_file_drop.hpp>

namespace velmor::native {
namespace {

namespace fs = std::filesystem;
using integrations::platform::LocalMediaFile;
using testing::describe;
using testing::NativeTestHost;

// Turns a refusal into one comparable string, such as "maximumFileCount: Must be positive", or
// "accepted" when nothing is thrown. An exception of another type passes through and fails the
// test.
std::string argumentError(const std::function<void()>& make) {
  try {
    make();
  } catch (const NativeArgumentError& e) {
    return e.name() + ": " + e.what();
  }
  return "accepted";
}

TEST(NativeDropConfiguration, NormalisesExtensionsAndRefusesBadLimits) {
  // Four entries become three: MOV and mov fold into one, and the accented entry, given as UTF-8
  // bytes, shows that lower-casing reaches beyond ASCII.
  const NativeDropConfiguration configuration(std::vector<std::string>{"MOV", "mp4", "mov", "\xC3\x89T\xC3\x89"}, 2);
  EXPECT_EQ(configuration.allowedExtensions(), (std::vector<std::string>{"mov", "mp4", "\xC3\xA9t\xC3\xA9"}));
  // The same set in another order and case. Equality and hash must both ignore those differences,
  // or equal configurations could land in different hash buckets.
  EXPECT_EQ(configuration, NativeDropConfiguration(std::vector<std::string>{"mp4", "MOV", "\xC3\xA9t\xC3\xA9"}, 2));
  EXPECT_EQ(configuration.hash(),
            NativeDropConfiguration(std::vector<std::string>{"mp4", "MOV", "\xC3\xA9t\xC3\xA9"}, 2).hash());
  EXPECT_NE(configuration, NativeDropConfiguration(std::vector<std::string>{"mov", "mp4"}, 2));
  EXPECT_EQ(argumentError([] { NativeDropConfiguration(std::nullopt, 0); }), "maximumFileCount: Must be positive");
  EXPECT_EQ(argumentError([] { NativeDropConfiguration(std::nullopt, -3); }), "maximumFileCount: Must be positive");
  EXPECT_EQ(argumentError([] { NativeDropConfiguration(std::vector<std::string>{"mp4", ""}); }),
            "allowedExtensions: Extensions must not be empty");
  const auto arguments = configuration.regionArguments(QRectF(10, 20, 300, 200));
  EXPECT_EQ(testing::describeValue(arguments),
            "{x:10 y:20 width:300 height:200 allowedExtensions:[mov,mp4,\xC3\xA9t\xC3\xA9] maximumFileCount:2}");
  // Unset limits travel as explicit nulls, not as absent keys. Unset differs from 0, which is
  // refused above.
  EXPECT_EQ(testing::describeValue(NativeDropConfiguration().regionArguments(QRectF(0, 0, 1, 1))),
            "{x:0 y:0 width:1 height:1 allowedExtensions:null maximumFileCount:null}");
}

TEST(NativeDropConfiguration, AcceptsByTheFileNamesExtension) {
  const NativeDropConfiguration& timeline = configurationOf(NativeFileDropPolicy::timeline);
  // An empty list and an empty path are refused as well, so a drag without a usable file name is
  // not taken.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/m/A.MOV"}, true},
      {{"/m/clip.mp4"}, true},
      {{"/m/a.mp4", "/m/b.mp4"}, false},  // at most one file
      {{}, false},
      {{""}, false},
      {{"/m/.mp4"}, false},       // a leading-dot name has no extension
      {{"/m/v1.2/clip"}, false},  // the dot is in a folder's name
      {{"/m/notes.txt"}, false},
      {{"/m/clip."}, false},
  };
  for (const auto& [paths, accepted] : cases) EXPECT_EQ(timeline.accepts(paths), accepted) << paths.size();
  // This policy has neither an extension list nor a count limit: three files pass, two of them
  // without an extension.
  EXPECT_TRUE(configurationOf(NativeFileDropPolicy::mediaLibrary).accepts({"/m/notes.txt", "/m/a", "/m/b"}));
  // Even the open policy refuses a content URI, although its name ends in mp4: the kind of file
  // counts, not just its name.
  EXPECT_FALSE(policyAccepts(NativeFileDropPolicy::mediaLibrary,
                             {integrations::platform::ContentMediaFile{"content://x", "x.mp4", 1}}));
  EXPECT_TRUE(policyAccepts(NativeFileDropPolicy::timeline, {LocalMediaFile{"/m/x.MKV"}}));
}

// Keeps the callbacks in one list, so their order can be checked as well as their number. The
// callbacks hold a pointer to the log, which must therefore outlive the region.
struct DropLog {
  std::vector<std::string> lines;
  NativeFileDropRegion::Callbacks callbacks(bool failDrop = false) {
    return {
        .onEnter = [this](const auto& files) { lines.push_back("enter " + fs::path(files.at(0)).filename().string()); },
        .onExit = [this] { lines.push_back("exit"); },
        .onDrop = [this, failDrop](std::vector<std::string> files) -> async::Task<void> {
          // Logged before the throw, so a failing drop still leaves its "drop" line; the exception
          // then ends up in the returned task.
          lines.push_back("drop " + fs::path(files.at(0)).filename().string());
          if (failDrop) throw std::runtime_error("import failed");
          co_return;
        }};
  }
};

struct FileDropRegions : ::testing::Test {
  FileDropRegions() {
    // The process id keeps test processes running side by side apart. Tests within one process can
    // reuse the name because the destructor removes the folder.
    dir = fs::temp_directory_path() / ("drop-regions-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* name : {"A.MOV", "b.mp4", "c.mp4"}) std::ofstream(dir / name) << "media";
  }
  ~FileDropRegions() override { fs::remove_all(dir); }

  QString path(const char* name) const { return QString::fromStdString((dir / name).string()); }
  static QMimeData* mimeOf(const QStringList& paths) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths) urls.push_back(QUrl::fromLocalFile(p));
    mime->setUrls(urls);
    return mime;
  }
  void enter(const QStringList& paths, QPoint at = {100, 50}) {
    // The event holds just a pointer to its data, and the drag stays open after this call, so the
    // data lives in the fixture until the next enter replaces it.
    mime.reset(mimeOf(paths));
    QDragEnterEvent event(at, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
    QApplication::sendEvent(native.host.viewWidget, &event);
    native.settle();
  }
  // Sends the drop alone; a complete drag needs enter() first. The data is freed on return, after
  // the events it caused have run.
  void drop(const QStringList& paths, QPoint at = {100, 50}) {
    std::unique_ptr<QMimeData> data(mimeOf(paths));
    QDropEvent event(at, Qt::CopyAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(native.host.viewWidget, &event);
    native.settle();
  }
  // The default drag point (100, 50) falls inside the 400 by 300 area set here. Although the view
  // widget is the parent, the tests delete the region themselves: its callbacks write to a log
  // local to the test, which is gone before the fixture takes the widget tree down.
  NativeFileDropRegion* region(const std::string& id, NativeDropConfiguration configuration, DropLog& log,
                               bool failDrop = false) {
    auto* made = new NativeFileDropRegion(id, std::move(configuration), log.callbacks(failDrop), new QWidget,
                                          native.host.viewWidget);
    made->setGeometry(0, 0, 400, 300);
    made->show();
    native.frame();
    return made;
  }
  // A region's own calls go on a channel that ends in its id; ensureRegion goes on the base
  // channel and does not show up here.
  std::vector<std::string> sent(const std::string& id) {
    return describe(native.messenger.take("velmor_native/file_drop/" + id));
  }

  NativeTestHost native;
  fs::path dir;
  std::unique_ptr<QMimeData> mime;
};

TEST_F(FileDropRegions, DesktopDragsReachTheRegionAsLocalMediaFiles) {
  std::vector<std::string> entered, dropped;
  auto* media =
      new NativeProjectDropRegion("media-library", NativeFileDropPolicy::mediaLibrary,
                                  {.onEnter = [&](const auto& files) { entered.push_back(files.at(0).toString()); },
                                   .onExit = [] {},
                                   .onDrop = [&](NativeProjectDropRegion::Files files) -> async::Task<void> {
                                     dropped.push_back(files.at(0).toString());
                                     co_return;
                                   }},
                                  new QWidget, native.host.viewWidget);
  media->setGeometry(0, 0, 400, 300);
  media->show();
  native.frame();
  EXPECT_EQ(describe(native.messenger.take("velmor_native/file_drop")),
            (std::vector<std::string>{"ensureRegion {id:media-library hidesSourceImage:false}"}));
  EXPECT_EQ(sent("media-library"),
            (std::vector<std::string>{"setRegion {x:0 y:0 width:400 height:300 allowedExtensions:null "
                                      "maximumFileCount:null}"}));
  enter({path("b.mp4")});
  drop({path("b.mp4")});
  const std::string expected = "ExternalMediaFile(path: " + (dir / "b.mp4").string() + ")";
  EXPECT_EQ(entered, (std::vector<std::string>{expected}));
  EXPECT_EQ(dropped, (std::vector<std::string>{expected}));
  // The finished drop gives its session back and leaves no current one. The enter and drop shared
  // session 1, so there is a single release.
  EXPECT_EQ(sent("media-library"), (std::vector<std::string>{"release {session:1}"}));
  EXPECT_EQ(media->currentSession(), std::nullopt);
  delete media;
}

TEST_F(FileDropRegions, TheTimelineTakesOneMediaFileInAnyCase) {
  DropLog log;
  auto* timeline = region("timeline", configurationOf(NativeFileDropPolicy::timeline), log);
  enter({path("b.mp4"), path("c.mp4")});
  drop({path("b.mp4"), path("c.mp4")});
  EXPECT_TRUE(log.lines.empty()) << "two files: neither enter nor drop";
  enter({path("A.MOV")});
  drop({path("A.MOV")});
  EXPECT_EQ(log.lines, (std::vector<std::string>{"enter A.MOV", "drop A.MOV"}));
  delete timeline;
}

TEST_F(FileDropRegions, DisablingMidDragExitsOnceAndClearsTheRectangle) {
  DropLog log;
  auto* media = region("media", NativeDropConfiguration(), log);
  enter({path("b.mp4")});
  ASSERT_EQ(log.lines, (std::vector<std::string>{"enter b.mp4"}));
  native.messenger.take();
  media->setDropEnabled(false);
  // Two frames, so that an exit repeated on the later one would show in the log.
  native.frame();
  native.frame();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"enter b.mp4", "exit"}));
  const auto calls = sent("media");
  // describe() prints a bare method name when the arguments are null, so "setRegion" alone stands
  // for the cleared rectangle.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "setRegion"), calls.end()) << "a null rectangle";
  EXPECT_NE(std::find(calls.begin(), calls.end(), "release {session:1}"), calls.end());
  delete media;
}

TEST_F(FileDropRegions, ANewIdMidDragEndsTheOldSessionAndRegistersTheNewId) {
  DropLog log;
  auto* media = region("media", NativeDropConfiguration(), log);
  enter({path("b.mp4")});
  native.messenger.take();
  media->setId("attachments");
  native.frame();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"enter b.mp4", "exit"}));
  // The order is part of the check: the open session ends before the old rectangle is cleared.
  EXPECT_EQ(sent("media"), (std::vector<std::string>{"release {session:1}", "setRegion"}))
      << "the old region is released and cleared";
  EXPECT_EQ(describe(native.messenger.take("velmor_native/file_drop")),
            (std::vector<std::string>{"ensureRegion {id:attachments hidesSourceImage:false}"}));
  delete media;
}

TEST_F(FileDropRegions, TheLaterOfTwoRegionsWithOneIdOwnsIt) {
  DropLog early, late;
  auto* first = region("media", NativeDropConfiguration(), early);
  auto* second = region("media", NativeDropConfiguration(), late);
  EXPECT_FALSE(first->connection()->isOwner());
  EXPECT_TRUE(second->connection()->isOwner());
  native.messenger.take();
  first->setGeometry(0, 0, 200, 100);
  native.frame();
  EXPECT_TRUE(sent("media").empty()) << "the earlier one stops reporting";
  // The point (100, 50) also lies inside the first region's new 200 by 100 area, so ownership of
  // the id decides who is called, not geometry.
  enter({path("b.mp4")});
  EXPECT_TRUE(early.lines.empty());
  EXPECT_EQ(late.lines, (std::vector<std::string>{"enter b.mp4"}));
  // Removing the region that lost the id must not take the id away from its present owner.
  delete first;
  native.frame();
  EXPECT_TRUE(second->connection()->isOwner());
  delete second;
}

TEST_F(FileDropRegions, AFailingDropStillReleasesTheSession) {
  DropLog log;
  auto* media = region("media", NativeDropConfiguration(), log, true);
  std::string uncaught;
  auto previous = async::setUncaughtErrorHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      uncaught = e.what();
    }
  });
  enter({path("b.mp4")});
  native.messenger.take();
  drop({path("b.mp4")});
  // Put back before the checks, because the handler writes to a local of this test and would
  // otherwise outlast it.
  async::setUncaughtErrorHandler(previous);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"enter b.mp4", "drop b.mp4"}));
  EXPECT_EQ(sent("media"), (std::vector<std::string>{"release {session:1}"}));
  EXPECT_EQ(uncaught, "import failed") << "the failure goes on after the release";
  delete media;
}

}  // namespace
}  // namespace velmor::native
