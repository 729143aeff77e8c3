/*
 * Exercises the file picker and the media source reader from request to result: the dialog plug-in
 * runs on a test host, a script plays the user, and results are compared with files in a temporary
 * folder. For replies the local dialog would not give, a scripted platform instance takes its
 * place. Tasks are run to their end by spinning, so the test bodies read as sequential code. The
 * dialog script, platform instance and messenger are shared beyond a single test, so the fixture
 * clears them when it goes.
 */
#include <velmor/integrations/platform/app_file_picker.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include <QtCore/QUrl>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <gtest/gtest.h>
#include <kestrune/kestrune.hpp>
#include <kestrune/kestrune_plugin.hpp>

#include <velmor_async/shared_future.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_shell/file_dialog.hpp>
#include <velmor_test_folder/temporary_folder.hpp>
#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::integrations::platform {
namespace {

namespace fs = std::filesystem;
using ui_engine::ChannelList;
using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

// Answers every pick with a fixed reply, as a dialog on another platform could.
class ScriptedPlatform final : public kestrune::KestrunePlatform {
 public:
  explicit ScriptedPlatform(ChannelValue reply) : reply_(std::move(reply)) {}
  async::Task<std::optional<std::vector<kestrune::PickedEntry>>> pick(kestrune::KestrunePickOptions) override {
    // The reply passes through the plug-in's own decoder, so the picker gets entries made from a
    // channel value, not hand-built ones.
    co_return kestrune::decodePickedEntries(reply_);
  }
  std::unique_ptr<kestrune::FileReadSession> openRead(std::string path) override {
    return std::make_unique<kestrune::FileReadSession>(std::move(path));
  }

 private:
  ChannelValue reply_;
};

// Runs a task from synchronous code: spins until the shared future completes, then await_resume
// returns the value or throws the task's exception, which the EXPECT_THROW checks rely on.
template <class T>
T await(async::Task<T> task) {
  auto future = async::SharedFuture<T>::from(std::move(task));
  plugin_testing::spinUntil([&] { return future.isCompleted(); });
  auto awaiter = future.operator co_await();
  return awaiter.await_resume();
}

// Turns a thrown ChannelException into a value, so that its code, message and details can be
// checked one by one. A run that throws nothing yields the code "none", which fails the
// comparison; exceptions of another type pass through.
ui_engine::ChannelException platformErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const ui_engine::ChannelException& e) {
    return e;
  }
  return ui_engine::ChannelException({"none", std::nullopt, ChannelValue(), std::nullopt});
}

struct FilePicker : ::testing::Test {
  FilePicker() {
    kestrune::registerKestrune(&host);
    kestrune::setKestruneMessenger(&host.appEnd());
    kestrune::KestrunePlatform::setInstance(nullptr);
    fs::create_directories(dir / "media");
    std::ofstream(dir / "media/clip.mov") << "m";
  }
  ~FilePicker() override {
    shell::testing::setFileDialogScript({});
    kestrune::KestrunePlatform::setInstance(nullptr);
    // The messenger belongs to host, a member destroyed only after this body, so it is unset while
    // host still exists.
    kestrune::setKestruneMessenger(nullptr);
  }
  // The dialog picks `path` (a folder by going into it, a file by typing it), or cancels.
  static void choose(const fs::path& path) {
    // The script holds its own copy of the path, because it runs when a dialog opens, after choose
    // has returned and the caller's temporary is gone.
    shell::testing::setFileDialogScript([path](QFileDialog& dialog) {
      if (path.empty()) return dialog.reject();
      if (fs::is_directory(path)) {
        dialog.setDirectory(QString::fromStdString(path.string()));
      } else {
        dialog.findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(path.string()));
      }
      // QFileDialog declares accept as protected, so it is invoked by name through the
      // meta-object.
      QMetaObject::invokeMethod(&dialog, "accept");
    });
  }

  plugin_testing::PluginHost host;
  async_qt::QtExecutor executor;
  // New for each test: a file an earlier process of the same id left here would be picked or read.
  test_folder::TemporaryFolder scratch{"velmor-file-picker"};
  // Has to stay below scratch: members are initialised in declaration order, and this one reads
  // its path.
  fs::path dir = scratch.path();
  AppFilePicker picker;
};

TEST_F(FilePicker, PicksLocalFilesAndFoldersThroughThePlugIn) {
  choose(dir / "media/clip.mov");
  EXPECT_EQ(await(picker.pickFiles({"MOV"})),
            (std::vector<ExternalMediaFile>{LocalMediaFile{(dir / "media/clip.mov").string()}}));
  choose(dir / "media");
  EXPECT_EQ(await(picker.pickDirectory("Open project")), (dir / "media").string());
  choose({});
  EXPECT_TRUE(await(picker.pickFiles({"mov"})).empty()) << "a cancel is an empty list";
  choose({});
  EXPECT_EQ(await(picker.pickDirectory()), std::nullopt);
}

// An https path is refused with that path as the error's details, and a file entry is refused
// where a directory is wanted. Content and file URIs are accepted and become the two alternatives
// of ExternalMediaFile.
TEST_F(FilePicker, RefusesEntriesWithoutALocalPathAndDirectoryRepliesOfAnotherShape) {
  const ChannelMap remote{{"path", "https://example.com/a.mp4"}, {"name", "a.mp4"}, {"kind", "file"}};
  kestrune::KestrunePlatform::setInstance(std::make_shared<ScriptedPlatform>(ChannelList{remote}));
  const auto unsupported = platformErrorOf([&] { (void)await(picker.pickFiles({"mp4"})); });
  EXPECT_EQ(unsupported.code(), "unsupported_location");
  EXPECT_EQ(unsupported.message(), "Velmor requires a local file system path.");
  EXPECT_EQ(unsupported.details(), ChannelValue("https://example.com/a.mp4"));

  const ChannelMap file{{"path", "/m/a.mp4"}, {"name", "a.mp4"}, {"kind", "file"}};
  kestrune::KestrunePlatform::setInstance(std::make_shared<ScriptedPlatform>(ChannelList{file}));
  const auto invalid = platformErrorOf([&] { (void)await(picker.pickDirectory()); });
  EXPECT_EQ(invalid.code(), "invalid_response");
  EXPECT_EQ(invalid.message(), "Expected a single directory entry.");

  const ChannelMap content{
      {"path", "content://media/7"}, {"name", "b.mp4"}, {"kind", "file"}, {"metadata", ChannelMap{{"size", 9}}}};
  // The "%20" has to be decoded on the way to a local path, which is why "/m/c d.mp4" is expected
  // below.
  const ChannelMap fileUri{{"path", "file:///m/c%20d.mp4"}, {"name", "c d.mp4"}, {"kind", "file"}};
  kestrune::KestrunePlatform::setInstance(std::make_shared<ScriptedPlatform>(ChannelList{content, fileUri}));
  const auto files = await(picker.pickFiles({}));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(toString(files[0]), "ExternalMediaFile.content(uri: content://media/7, name: b.mp4, byteLength: 9)");
  EXPECT_EQ(toString(files[1]), "ExternalMediaFile(path: /m/c d.mp4)");
  EXPECT_EQ(displayName(files[1]), "c d.mp4");
}

// Every chunk of the stream until its end; the sizes in order.
std::vector<std::size_t> chunkSizesOf(MediaSourceStream& stream, std::string* bytes = nullptr) {
  std::vector<std::size_t> sizes;
  while (auto chunk = await(stream.next())) {
    sizes.push_back(chunk->size());
    if (bytes != nullptr) bytes->append(chunk->begin(), chunk->end());
    // The buffer goes back only after its bytes were copied out, since the stream may fill it
    // again for a later chunk.
    stream.recycle(std::move(*chunk));
  }
  return sizes;
}

TEST_F(FilePicker, MediaSourcesAreReadInMebibyteChunksFromTheFileAFileUriNames) {
  // Two full chunks and 7 bytes more. The 'y' is the first byte of the second chunk, so a repeated
  // or swapped chunk would show in the comparison of the contents.
  std::string content(2 * LocalMediaSourceReader::kChunkBytes + 7, 'x');
  content[LocalMediaSourceReader::kChunkBytes] = 'y';
  std::ofstream(dir / "media/two words.bin", std::ios::binary) << content;
  const std::string uri = QUrl::fromLocalFile(QString::fromStdString((dir / "media/two words.bin").string()))
                              .toString(QUrl::FullyEncoded)
                              .toStdString();
  // Checks the setup itself: without an escaped space the test would not show that the URI is
  // decoded.
  ASSERT_NE(uri.find("%20"), std::string::npos);
  LocalMediaSourceReader reader(executor);
  auto stream = reader.openRead(uri);
  std::string read;
  EXPECT_EQ(chunkSizesOf(*stream, &read),
            (std::vector<std::size_t>{LocalMediaSourceReader::kChunkBytes, LocalMediaSourceReader::kChunkBytes, 7}));
  EXPECT_EQ(read, content) << "recycled buffers keep no bytes of an earlier chunk";
  EXPECT_FALSE(await(stream->next()).has_value()) << "the end stays the end";
  const auto closed = stream->cancel();
  plugin_testing::spinUntil([&] { return closed.isCompleted(); });
  EXPECT_TRUE(closed.isCompleted());
  // A content URI is refused by openRead itself, whereas a missing file is reported by the first
  // read.
  EXPECT_THROW((void)reader.openRead("content://media/7"), ui_engine::ChannelException);
}

TEST_F(FilePicker, AMissingSourceFailsItsFirstReadAndACancelledOneEnds) {
  LocalMediaSourceReader reader(executor);
  auto missing = reader.openRead((dir / "media/gone.bin").string());
  EXPECT_THROW((void)await(missing->next()), fs::filesystem_error);
  EXPECT_THROW((void)await(missing->next()), fs::filesystem_error) << "a failed read stays failed";
  auto folder = reader.openRead((dir / "media").string());
  EXPECT_THROW((void)await(folder->next()), fs::filesystem_error);

  // Three chunks leave data unread after the single read below, so the empty result that follows
  // comes from the cancel and not from the end of the file.
  std::ofstream(dir / "media/big.bin", std::ios::binary) << std::string(3 * LocalMediaSourceReader::kChunkBytes, 'z');
  auto stream = reader.openRead((dir / "media/big.bin").string());
  ASSERT_TRUE(await(stream->next()).has_value());
  // The next read is requested without waiting for this future, so the cancel has to take effect
  // for reads as soon as it is called.
  const auto closed = stream->cancel();
  EXPECT_FALSE(await(stream->next()).has_value()) << "nothing is read after a cancel";
  plugin_testing::spinUntil([&] { return closed.isCompleted(); });
  EXPECT_TRUE(closed.isCompleted());
}

}  // namespace
}  // namespace velmor::integrations::platform
