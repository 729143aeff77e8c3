/*
 * Drives the plug-in through a test host that carries method calls to it, with real files in a
 * temporary folder and a Qt file dialog steered by a script. The fixture registers the plug-in and
 * gives each test its own folder; call sends a method and returns the reply, and choose sets what
 * the next dialogs do. A test therefore calls choose before the pick or save it should steer, or
 * sets an empty script when the dialog is to stay open. The script and the session counter outlive
 * a single test.
 */
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <kestrune/extensions.hpp>
#include <kestrune/kestrune_plugin.hpp>

#include <velmor_com/apartment.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_shell/file_dialog.hpp>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace velmor::ui_engine;
using velmor::plugin_testing::PluginHost;

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders, so one call can build a tree such as media/a/b, and replaces the
// content of an existing file. The stream is closed before the function returns.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Kestrune : ::testing::Test {
  Kestrune() {
    registerKestrune(&host);
    dir = fs::temp_directory_path() / ("kestrune-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an aborted run could still be here; tests that
    // count or list entries need it empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Kestrune() override {
    // The script is set through a free function, not held by the fixture, so it would go on
    // steering the dialogs of the next test.
    velmor::shell::testing::setFileDialogScript({});
    fs::remove_all(dir);
  }

  // The host's optional tells whether the method was answered at all; the Envelope inside tells
  // success from a failure with code, message and details. A missing answer records a test failure
  // and goes on with a default Envelope, so a test that expects no answer must use the host
  // directly.
  Envelope call(const std::string& method, const ChannelValue& arguments = {}) {
    auto reply = host.call("kestrune", method, arguments);
    EXPECT_TRUE(reply.has_value()) << method;
    return reply.value_or(Envelope{});
  }
  // The dialog chooses `path` (or cancels with an empty one) as soon as it shows.
  static void choose(const std::string& path) {
    // The path is captured by value because the script runs after choose has returned. It stays in
    // force until replaced, so one choose can serve several picks.
    velmor::shell::testing::setFileDialogScript([path](QFileDialog& dialog) {
      if (path.empty()) return dialog.reject();
      // The overwrite question, answered yes inside its own loop.
      QTimer::singleShot(0, [] {
        // Queued before accept is invoked, since accept does not return while the question is
        // waiting. When no message box is visible, nothing is clicked.
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            box->button(QMessageBox::Yes)->click();
        }
      });
      // As a person would: into the folder, or the file under "All files".
      if (fs::is_directory(path)) {
        dialog.setDirectory(QString::fromStdString(path));
      } else {
        // The last filter is the catch-all one, which lets a test choose a file outside the
        // allowed extensions.
        if (!dialog.nameFilters().isEmpty()) dialog.selectNameFilter(dialog.nameFilters().back());
        // Typed into the name box, which has the focus.
        dialog.findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(path));
      }
      // Invoked by name because QFileDialog declares accept as protected.
      QMetaObject::invokeMethod(&dialog, "accept");
    });
  }
  std::string p(const std::string& name) const { return (dir / name).string(); }

  PluginHost host;
  fs::path dir;
};

// Runs first: session numbers are counted per process.
TEST_F(Kestrune, SessionIdentifiersCountFromOneAndFailedStartsUseNone) {
  // The file has to exist beforehand, because startWrite refuses a missing path.
  writeFile(dir / "out.bin", "old");
  const Envelope first = call("startWrite", ChannelMap{{"path", p("out.bin")}});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, ChannelValue("write-1"));
  ASSERT_TRUE(call("finishWrite", ChannelMap{{"sessionId", "write-1"}}).has_value());
  // A refused start must not use up a number, otherwise the next session would be write-3.
  EXPECT_FALSE(call("startWrite", ChannelMap{{"path", p("missing.bin")}}).has_value());
  // Append keeps what the first session left. That session had no mode and received no chunk, yet
  // it emptied "old", so the two chunks below make exactly "abc", 3 bytes.
  const Envelope second = call("startWrite", ChannelMap{{"path", p("out.bin")}, {"mode", "append"}});
  EXPECT_EQ(second.value_or(ChannelValue()), ChannelValue("write-2"));
  ASSERT_TRUE(call("writeChunk", ChannelMap{{"sessionId", "write-2"}, {"bytes", ChannelBytes{'a', 'b'}}}).has_value());
  ASSERT_TRUE(call("writeChunk", ChannelMap{{"sessionId", "write-2"}, {"bytes", ChannelBytes{'c'}}}).has_value());
  const Envelope done = call("finishWrite", ChannelMap{{"sessionId", "write-2"}});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(readAll(dir / "out.bin"), "abc") << "the first session emptied the file";
  const auto& metadata = *done->as<ChannelMap>()->find("metadata")->as<ChannelMap>();
  EXPECT_EQ(*metadata.find("size"), ChannelValue(std::int64_t{3}));
  // A finished session is gone for good: even an empty chunk is refused, with the identifier as
  // details.
  const Envelope again = call("writeChunk", ChannelMap{{"sessionId", "write-2"}, {"bytes", ChannelBytes{}}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "write_session_not_found");
  EXPECT_EQ(again.error().details, ChannelValue("write-2"));
  EXPECT_TRUE(call("cancelWrite", ChannelMap{{"sessionId", "write-2"}}).has_value()) << "unknown: still null";
}

// Each row is one bad call with the exact failure it must give. The file starts with content so
// that a handler opening it for writing before checking its arguments would be noticed.
TEST_F(Kestrune, FailuresAnswerTheirCodeMessageAndDetails) {
  writeFile(dir / "file.txt", "x");
  fs::create_directories(dir / "folder");
  const ChannelBytes bytes{1, 2};
  struct Case {
    const char* method;
    ChannelValue arguments;
    const char* code;
    const char* message;
    ChannelValue details;
  };
  const std::string file = p("file.txt"), folder = p("folder"), missing = p("missing");
  // Some rows also fix the order of the checks: writeChunk without bytes for the unknown session
  // "s" complains about the payload, not the session. Arguments that are not a map count as a
  // missing path, mode names are case-sensitive, and a suggested name is refused when it is blank
  // or holds either kind of slash.
  const Case cases[] = {
      {"write", ChannelMap{{"bytes", bytes}}, "invalid_args", "A non-empty file path is required.", {}},
      {"write", ChannelValue("not a map"), "invalid_args", "A non-empty file path is required.", {}},
      {"write", ChannelMap{{"path", file}}, "invalid_args", "A byte payload is required.", file},
      {"write", ChannelMap{{"path", file}, {"bytes", ChannelList{1, 2}}}, "invalid_args", "A byte payload is required.",
       file},
      {"write", ChannelMap{{"path", file}, {"bytes", bytes}, {"mode", "merge"}}, "invalid_args", "Unknown write mode.",
       "merge"},
      {"write", ChannelMap{{"path", missing}, {"bytes", bytes}}, "path_not_found", "The provided path does not exist.",
       missing},
      {"write", ChannelMap{{"path", folder}, {"bytes", bytes}}, "not_a_file",
       "The provided path is a directory, not a file.", folder},
      {"startWrite", ChannelMap{{"path", ""}}, "invalid_args", "A non-empty file path is required.", {}},
      {"startWrite", ChannelMap{{"path", file}, {"mode", "Append"}}, "invalid_args", "Unknown write mode.", "Append"},
      {"startWrite", ChannelMap{{"path", folder}}, "not_a_file", "The provided path is a directory, not a file.",
       folder},
      {"writeChunk", ChannelMap{{"bytes", bytes}}, "invalid_args", "A non-empty sessionId is required.", {}},
      {"writeChunk", ChannelMap{{"sessionId", "s"}}, "invalid_args", "A byte payload is required.", "s"},
      {"writeChunk", ChannelMap{{"sessionId", "s"}, {"bytes", bytes}}, "write_session_not_found",
       "The write session was not found.", "s"},
      {"finishWrite", ChannelMap{}, "invalid_args", "A non-empty sessionId is required.", {}},
      {"finishWrite", ChannelMap{{"sessionId", "s"}}, "write_session_not_found", "The write session was not found.",
       "s"},
      {"cancelWrite", ChannelMap{{"sessionId", ""}}, "invalid_args", "A non-empty sessionId is required.", {}},
      {"getFileSize", ChannelMap{}, "invalid_args", "A non-empty file path is required.", {}},
      {"getFileSize", ChannelMap{{"path", missing}}, "path_not_found", "The provided path does not exist.", missing},
      {"getFileSize", ChannelMap{{"path", folder}}, "not_a_file", "The provided path is a directory, not a file.",
       folder},
      {"pick",
       ChannelMap{{"selectionMode", "filesAndDirectories"}},
       "unsupported_mode",
       "Windows file open dialog does not provide a single standard picker for mixed file and directory selection.",
       {}},
      {"pick", ChannelMap{{"selectionMode", "files"}}, "invalid_args", "Unknown selection mode.", {}},
      {"save", ChannelMap{{"suggestedName", "a.bin"}}, "invalid_args", "A byte payload is required.", {}},
      {"save", ChannelMap{{"bytes", bytes}}, "invalid_args", "A non-empty file name is required.", {}},
      {"save",
       ChannelMap{{"bytes", bytes}, {"suggestedName", "   "}},
       "invalid_args",
       "A non-empty file name is required.",
       {}},
      {"save",
       ChannelMap{{"bytes", bytes}, {"suggestedName", "a/b"}},
       "invalid_args",
       "A non-empty file name is required.",
       {}},
      {"save",
       ChannelMap{{"bytes", bytes}, {"suggestedName", "a\\b"}},
       "invalid_args",
       "A non-empty file name is required.",
       {}},
  };
  for (const Case& c : cases) {
    const Envelope reply = call(c.method, c.arguments);
    // Stops here on an unexpected success, because there would be no error to read below.
    ASSERT_FALSE(reply.has_value()) << c.method << " " << c.message;
    EXPECT_EQ(reply.error().code, c.code) << c.method << " " << c.message;
    EXPECT_EQ(reply.error().message, c.message) << c.method;
    EXPECT_EQ(reply.error().details, c.details) << c.method << " " << c.message;
  }
  EXPECT_EQ(readAll(dir / "file.txt"), "x") << "no failure touched the file";
  // Sent through the host itself, since call would record the expected missing answer as a
  // failure.
  EXPECT_FALSE(host.call("kestrune", "Pick").has_value()) << "names match exactly";
  // The pick and save rows must be refused without leaving a dialog open.
  EXPECT_FALSE(velmor::shell::fileDialogOpen());
}

TEST_F(Kestrune, ExtensionListsAreNormalised) {
  // Blanks and leading dots are stripped and case is folded, so " .MP4 " becomes "mp4" and "..MoV"
  // becomes "mov". The second "mp4" is a duplicate, and the empty string and the number 7 are
  // dropped; first-seen order is kept.
  const ChannelValue allowed = ChannelList{" .MP4 ", "mp4", "", "..MoV", 7};
  const auto extensions = normalizedExtensions(&allowed);
  EXPECT_EQ(extensions, (std::vector<std::string>{"mp4", "mov"}));
  // One entry joins all the extensions and a catch-all follows it; an empty list gives no entries,
  // not even the catch-all.
  const auto types = fileTypesFor(extensions);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].pattern, "*.mp4;*.mov");
  EXPECT_EQ(types[1].pattern, "*");
  EXPECT_TRUE(fileTypesFor({}).empty());
  struct Case {
    const char* path;
    bool matches;
  };
  // The text after the last dot of the file name decides, and it must match in full. A name that
  // merely starts with a dot has no extension, and neither has "clip" in the folder "v1.2", whose
  // dot belongs to the folder.
  for (const Case& c : {Case{"/m/a.MP4", true}, Case{"/m/.mp4", false}, Case{"/m/a.", false}, Case{"/m/..", false},
                        Case{"/m/v1.2/clip", false}, Case{"/m/a.b.mov", true}, Case{"/m/a.mp4x", false}}) {
    EXPECT_EQ(matchesExtensions(c.path, extensions), c.matches) << c.path;
  }
  // With no extensions given, everything matches, even a name without a dot.
  EXPECT_TRUE(matchesExtensions("/m/clip", {}));
}

TEST_F(Kestrune, FolderPicksListFilesSortedByBytes) {
  writeFile(dir / "media/a.mp4", "aa");
  writeFile(dir / "media/B.mp4", "b");
  writeFile(dir / "media/notes.txt", "n");
  writeFile(dir / "media/a/b/c.mp4", "ccc");
  // The target does not exist, so this link has an allowed name but no file behind it.
  fs::create_symlink(dir / "gone", dir / "media/broken.mp4");
  // Following this link would list the deep file a second time, as link/b/c.mp4.
  fs::create_directory_symlink(dir / "media/a", dir / "media/link");
  choose(p("media"));
  // Without enumeration the chosen folder itself is the single entry. The whole map is compared,
  // so it must carry no relativePath or metadata.
  const Envelope only = call("pick", ChannelMap{{"selectionMode", "directoriesOnly"}, {"enumerateDirectories", false}});
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(*only,
            ChannelValue(ChannelList{ChannelMap{{"path", p("media")}, {"name", "media"}, {"kind", "directory"}}}));

  // Leaving out enumerateDirectories lists the files, so enumeration is the default.
  const ChannelMap recursive{
      {"selectionMode", "directoriesOnly"}, {"recursive", true}, {"allowedExtensions", ChannelList{"mp4"}}};
  const Envelope listed = call("pick", recursive);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> relative;
  for (const ChannelValue& entry : *listed->as<ChannelList>()) {
    relative.push_back(*entry.as<ChannelMap>()->find("relativePath")->as<std::string>());
  }
  // Bytes decide the order: 'B' (0x42) sorts before 'a' (0x61), and "a.mp4" before "a/b/c.mp4"
  // because '.' (0x2E) is below '/' (0x2F). The text file falls to the extension filter.
  EXPECT_EQ(relative, (std::vector<std::string>{"B.mp4", "a.mp4", "a/b/c.mp4"}))
      << "upper case first; links to folders and broken links are not taken";
  const auto& deep = *listed->as<ChannelList>()->back().as<ChannelMap>();
  EXPECT_EQ(*deep.find("path"), ChannelValue(p("media/a/b/c.mp4")));
  EXPECT_EQ(*deep.find("metadata")->as<ChannelMap>()->find("size"), ChannelValue(std::int64_t{3}));
  EXPECT_TRUE(deep.find("metadata")->as<ChannelMap>()->contains("modifiedAt"));
}

TEST_F(Kestrune, AListingWithANameThatIsNotUtf8Fails) {
  writeFile(dir / "media/ok.mp4", "x");
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. The file lies one folder down, so that a flat
  // listing misses it and a recursive one reaches it.
  writeFile(dir / "media/sub/\xff\xfe.mp4", "x");
  choose(p("media"));
  const Envelope flat = call("pick", ChannelMap{{"selectionMode", "directoriesOnly"}});
  ASSERT_TRUE(flat.has_value()) << "the flat listing does not meet the name";
  EXPECT_EQ(flat->as<ChannelList>()->size(), 1u);
  const Envelope deep = call("pick", ChannelMap{{"selectionMode", "directoriesOnly"}, {"recursive", true}});
  // One unreadable name fails the whole listing instead of being skipped, and the message names
  // the folder that holds it.
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, "enumeration_failed");
  EXPECT_NE(deep.error().message->find(p("media/sub")), std::string::npos) << *deep.error().message;
}

TEST_F(Kestrune, FilePicksDropDisallowedFilesAndCancelsAreNull) {
  writeFile(dir / "notes.txt", "n");
  writeFile(dir / "clip.mov", "m");
  choose(p("notes.txt"));
  const Envelope dropped = call("pick", ChannelMap{{"allowedExtensions", ChannelList{"mov"}}});
  ASSERT_TRUE(dropped.has_value());
  // An empty list says that something was chosen but nothing was allowed; null is kept for a
  // cancel, as the last step shows.
  EXPECT_EQ(*dropped, ChannelValue(ChannelList{})) << "chosen under All files, not allowed";
  choose(p("clip.mov"));
  const Envelope kept = call("pick");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->as<ChannelList>()->size(), 1u);
  // A file picked directly has its bare name as relativePath.
  EXPECT_EQ(*kept->as<ChannelList>()->front().as<ChannelMap>()->find("relativePath"), ChannelValue("clip.mov"));
  choose("");
  const Envelope cancelled = call("pick");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->isNull());
}

TEST_F(Kestrune, SaveReplacesTheWholeFileKeepingItsMode) {
  // Longer than the new bytes on purpose: writing three bytes over the start without shortening
  // the file would leave "new content".
  writeFile(dir / "out.bin", "old content");
  ::chmod(p("out.bin").c_str(), 0640);
  choose(p("out.bin"));
  const Envelope saved = call("save", ChannelMap{{"bytes", ChannelBytes{'n', 'e', 'w'}}, {"suggestedName", "out.bin"}});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(readAll(dir / "out.bin"), "new");
  struct stat status{};
  ::stat(p("out.bin").c_str(), &status);
  // The mask drops the file type bits. A replacement file that did not take over the old
  // permissions would show up here.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(*saved->as<ChannelMap>()->find("name"), ChannelValue("out.bin"));
  // The saved file must be the one entry in the folder; a forgotten temporary beside it would make
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";

  choose("");
  const Envelope cancelled = call("save", ChannelMap{{"bytes", ChannelBytes{'x'}}, {"suggestedName", "other.bin"}});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->isNull());
  EXPECT_FALSE(fs::exists(dir / "other.bin"));
  EXPECT_EQ(velmor::com::apartment_init_count(), 0u) << "each dialog's apartment was given back";
}

TEST_F(Kestrune, ADialogWhileOneIsOpenFailsAndTheOpenOneAnswersWhenItCloses) {
  // With an empty script nobody answers the dialog, so it stays open until the test closes it.
  velmor::shell::testing::setFileDialogScript({});
  // The outer optional tells whether the callback has run, the inner one whether the method was
  // answered.
  std::optional<std::optional<Envelope>> saved;
  // Sent asynchronously because the reply comes after the dialog closes, and the test has to act
  // before that.
  host.callAsync("kestrune", "save", ChannelMap{{"bytes", ChannelBytes{'x'}}, {"suggestedName", "x.bin"}},
                 [&](std::optional<Envelope> reply) { saved = reply; });
  ASSERT_TRUE(velmor::plugin_testing::spinUntil([] { return velmor::shell::fileDialogOpen(); }));
  const Envelope second = call("pick");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, "picker_failed");
  EXPECT_EQ(second.error().message, "Windows file dialog failed.");
  EXPECT_FALSE(saved.has_value()) << "the open dialog has not answered";
  // Rejecting the dialog plays the user's cancel, which lets the first call answer.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QFileDialog*>(w)) dialog->reject();
  }
  ASSERT_TRUE(velmor::plugin_testing::spinUntil([&] { return saved.has_value(); }));
  ASSERT_TRUE(saved->has_value());
  // The fallback value 1 is not null, so an error reply fails this check as well.
  EXPECT_TRUE((*saved)->value_or(ChannelValue(1)).isNull()) << "cancelled";
}

TEST_F(Kestrune, TeardownAnswersAnOpenDialog) {
  velmor::shell::testing::setFileDialogScript({});
  std::optional<std::optional<Envelope>> picked;
  host.callAsync("kestrune", "pick", ChannelValue(), [&](std::optional<Envelope> reply) { picked = reply; });
  ASSERT_TRUE(velmor::plugin_testing::spinUntil([] { return velmor::shell::fileDialogOpen(); }));
  // The plug-in goes away while its call is still unanswered: the dialog must close at once, and
  // the caller must still get a reply.
  host.destroyPlugins();
  EXPECT_FALSE(velmor::shell::fileDialogOpen());
  ASSERT_TRUE(velmor::plugin_testing::spinUntil([&] { return picked.has_value(); }));
  // Checked in this order so that neither level is dereferenced while empty.
  ASSERT_TRUE(picked->has_value() && (*picked)->has_value());
  EXPECT_TRUE((**picked)->isNull()) << "as a cancel";
}

TEST_F(Kestrune, ChunksToAFullDeviceFailAtFinishAndEndTheSession) {
  // On Linux this device accepts being opened, but writes to it fail as if the disk were full.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Envelope started = call("startWrite", ChannelMap{{"path", "/dev/full"}});
  ASSERT_TRUE(started.has_value());
  const std::string id = *started->as<std::string>();
  // The 100 bytes stay in a buffer, so the chunk succeeds and the error surfaces when finishing
  // flushes it.
  EXPECT_TRUE(call("writeChunk", ChannelMap{{"sessionId", id}, {"bytes", ChannelBytes(100, 7)}}).has_value())
      << "buffered, not yet written";
  const Envelope finished = call("finishWrite", ChannelMap{{"sessionId", id}});
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().code, "write_failed");
  EXPECT_EQ(finished.error().message, "Unable to write the file.");
  EXPECT_EQ(finished.error().details, ChannelValue("/dev/full"));
  // A failed finish still ends the session, so it cannot be retried under the same identifier.
  EXPECT_EQ(call("finishWrite", ChannelMap{{"sessionId", id}}).error().code, "write_session_not_found");
}

TEST_F(Kestrune, WritesAndSizesWorkOnExistingFilesOnly) {
  writeFile(dir / "data.bin", "12345");
  fs::create_symlink(dir / "data.bin", dir / "link.bin");
  EXPECT_EQ(call("getFileSize", ChannelMap{{"path", p("link.bin")}}).value_or(ChannelValue()),
            ChannelValue(std::int64_t{5}))
      << "the link's target";
  // Appending no bytes is a valid write that leaves the content alone.
  ASSERT_TRUE(call("write", ChannelMap{{"path", p("data.bin")}, {"bytes", ChannelBytes{}}, {"mode", "append"}}));
  EXPECT_EQ(readAll(dir / "data.bin"), "12345");
  // Without a mode the write replaces the content, so the same empty payload now cuts the file
  // from 5 bytes to 0.
  const Envelope emptied = call("write", ChannelMap{{"path", p("data.bin")}, {"bytes", ChannelBytes{}}});
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(readAll(dir / "data.bin"), "");
  EXPECT_EQ(*emptied->as<ChannelMap>()->find("metadata")->as<ChannelMap>()->find("size"),
            ChannelValue(std::int64_t{0}));
  EXPECT_EQ(*emptied->as<ChannelMap>()->find("relativePath"), ChannelValue("data.bin"));
  EXPECT_FALSE(fs::exists(dir / "new.bin"));
  // A write does not create its target; the path must already exist.
  EXPECT_EQ(call("write", ChannelMap{{"path", p("new.bin")}, {"bytes", ChannelBytes{1}}}).error().code,
            "path_not_found");
  EXPECT_FALSE(fs::exists(dir / "new.bin")) << "nothing is created";
}

}  // namespace
}  // namespace kestrune
