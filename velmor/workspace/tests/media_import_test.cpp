// Media import into the asset catalogue, on files made by ffmpeg: local files catalogued in place
// once per source (also through a link), their refusals, hidden assets coming back under their id,
// provider content copied with its length checked, cancellation part way, generated media, and the
// catalogue's renames and hides.
#include <fstream>

#include "workspace_test_support.hpp"
#include <velmor/workspace/project_workspace.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_project/file_uri.hpp>
#include <velmor_project/project_exception.hpp>

namespace velmor::workspace {
namespace {

using namespace testing;
using errors::AppErrorCode;
using integrations::platform::ContentMediaFile;
using integrations::platform::LocalMediaFile;

struct ImportCase : ::testing::Test {
  // Members are made in the order they are declared further down: `reader` before `f`, which takes
  // it, and `project` after `f`, which makes it. By the time this body runs the project exists and
  // can be opened.
  explicit ImportCase(std::shared_ptr<ChosenChunksReader> chosen = std::make_shared<ChosenChunksReader>())
      : reader(std::move(chosen)), f(false, reader) {
    makeClip(f.folder / "take.mp4");
    (void)f.run(f.workspace->open(project.path, project.id));
    subscription = f.workspace->assetChanges().listen(
        [this](const ProjectAssetsChanged& change) { announced.push_back(change.assets.size()); });
  }

  MediaImportResult import(std::vector<ExternalMediaFile> files, std::function<bool()> isCancelled = {}) {
    return f.run(f.workspace->importExternalMedia(project.id, std::move(files), std::move(isCancelled)));
  }
  [[nodiscard]] std::string local(const std::string& leaf) const { return (f.folder / leaf).string(); }
  // Keeps the order of the failures, which the tests compare with the order of the files asked
  // for.
  static std::vector<AppErrorCode> codesOf(const MediaImportResult& result) {
    std::vector<AppErrorCode> codes;
    for (const MediaImportFailure& failure : result.failures) codes.push_back(failure.failure.code());
    return codes;
  }
  // Finds an asset by the URI of its file, so it serves for files catalogued in place. A hidden
  // asset is not in the list and gives nothing.
  [[nodiscard]] std::optional<AssetDocument> assetAt(const fs::path& file) {
    for (const AssetDocument& asset : f.run(f.workspace->listAssets(project.id))) {
      if (asset.location() == project::fileUri(file)) return asset;
    }
    return std::nullopt;
  }

  std::shared_ptr<ChosenChunksReader> reader;
  WorkspaceFixture f;
  WorkspaceFixture::MadeProject project = f.makeProject("Media", emptyTimeline("timeline-1", 1));
  // One entry per announcement, holding how many assets it carried.
  std::vector<std::size_t> announced;
  async::StreamSubscription<ProjectAssetsChanged> subscription;
};

TEST_F(ImportCase, ALocalFileIsCataloguedInPlaceOnceAlsoThroughALinkOrTwiceInOneRequest) {
  fs::create_symlink(f.folder / "take.mp4", f.folder / "linked.mp4");
  // The same file twice in one request: the first must already be known when the second is looked
  // at.
  const MediaImportResult first = import({LocalMediaFile{local("take.mp4")}, LocalMediaFile{local("take.mp4")}});
  EXPECT_EQ(first.added, 1);
  EXPECT_EQ(first.duplicates, 1);
  ASSERT_EQ(first.assets.size(), 3U) << "every visible asset of the project, the existing two included";
  const auto asset = assetAt(f.folder / "take.mp4");
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->storage(), project::AssetStorage::external);
  EXPECT_EQ(asset->name(), "take.mp4");
  EXPECT_EQ(asset->byteLength(), static_cast<std::int64_t>(fs::file_size(f.folder / "take.mp4")));
  EXPECT_EQ(asset->metadata()->at("kind"), "video");

  // The link leads to the same source as the file, so both count as duplicates and no asset is
  // added for `linked.mp4`.
  const MediaImportResult again = import({LocalMediaFile{local("take.mp4")}, LocalMediaFile{local("linked.mp4")}});
  EXPECT_EQ(again.added, 0);
  EXPECT_EQ(again.duplicates, 2);
  EXPECT_EQ(announced, (std::vector<std::size_t>{3, 3})) << "announced even when nothing changed";
}

TEST_F(ImportCase, FilesThatAreNoMediaFailOneByOneWithTheirCodes) {
  fs::copy_file(f.folder / "take.mp4", f.folder / "TAKE.MP4");
  std::ofstream(f.folder / "notes.txt") << "text";
  // The name ends like a video's, so the failure has to come from its being a folder.
  fs::create_directory(f.folder / "folder.mov");
  const MediaImportResult result = import({LocalMediaFile{local("notes.txt")}, LocalMediaFile{local("folder.mov")},
                                           LocalMediaFile{"relative/clip.mp4"}, LocalMediaFile{local("missing.mp4")},
                                           LocalMediaFile{local("TAKE.MP4")}});
  // Five files give four codes, in the order the files were asked for. The last file is still
  // added, so a failure does not stop the rest.
  EXPECT_EQ(codesOf(result),
            (std::vector<AppErrorCode>{AppErrorCode::unsupportedMediaType, AppErrorCode::foldersUnsupported,
                                       AppErrorCode::localFilesOnly, AppErrorCode::fileAccessFailed}));
  EXPECT_EQ(result.failures[2].name, "clip.mp4");
  EXPECT_EQ(result.added, 1);
  EXPECT_EQ(assetAt(f.folder / "TAKE.MP4")->metadata()->at("kind"), "video") << "extensions in any case";
}

TEST_F(ImportCase, AHiddenAssetComesBackUnderItsOldIdWhenItsSourceIsImportedAgain) {
  (void)import({LocalMediaFile{local("take.mp4")}});
  const std::string id = assetAt(f.folder / "take.mp4")->id();
  // Without a name the call hides the asset; `true` means that something changed.
  EXPECT_TRUE(f.run(f.workspace->editCatalog(project.id, id)));
  EXPECT_FALSE(assetAt(f.folder / "take.mp4").has_value());
  const MediaImportResult back = import({LocalMediaFile{local("take.mp4")}});
  EXPECT_EQ(back.added, 1);
  EXPECT_EQ(back.duplicates, 0);
  EXPECT_EQ(assetAt(f.folder / "take.mp4")->id(), id);

  // Renames and hides that change nothing announce nothing.
  announced.clear();
  // Blanks around a name are trimmed before it is judged: three spaces are an empty name, and the
  // padded `take.mp4` on the next line is the name it already has, so that call gives `false`.
  EXPECT_EQ(textOf(f.failure(f.workspace->editCatalog(project.id, id, std::string("   ")))), "Name is empty");
  EXPECT_FALSE(f.run(f.workspace->editCatalog(project.id, id, std::string("  take.mp4 "))));
  EXPECT_EQ(f.run(f.workspace->editAsset(project.id, id, " Take 1 ")).size(), 3U);
  EXPECT_EQ(assetAt(f.folder / "take.mp4")->name(), "Take 1");
  EXPECT_EQ(textOf(f.failure(f.workspace->editCatalog(project.id, "nothing"))), "Media does not exist");
  // Only the rename to `Take 1` counts. The two refusals and the unchanged name announced nothing.
  EXPECT_EQ(announced.size(), 1U);
}

TEST_F(ImportCase, ACancelledImportKeepsWhatItCataloguedBeforeAndStillAnnounces) {
  makeStill(f.folder / "one.png");
  makeStill(f.folder / "two.png");
  int asked = 0;
  // The callback answers no the first time (1 > 1) and yes from then on (2 > 1). So `take.mp4`
  // goes in, and the two stills are each reported as cancelled instead of being left out of the
  // result.
  const MediaImportResult result =
      import({LocalMediaFile{local("take.mp4")}, LocalMediaFile{local("one.png")}, LocalMediaFile{local("two.png")}},
             [&] { return ++asked > 1; });
  EXPECT_EQ(result.added, 1);
  EXPECT_EQ(codesOf(result),
            (std::vector<AppErrorCode>{AppErrorCode::mediaImportCancelled, AppErrorCode::mediaImportCancelled}));
  EXPECT_TRUE(assetAt(f.folder / "take.mp4").has_value());
  EXPECT_FALSE(assetAt(f.folder / "one.png").has_value());
  EXPECT_EQ(announced.size(), 1U);
}

// The test compares this list before and after an import rather than expect it to be empty, since
// the shared temporary directory may hold such folders from elsewhere.
std::vector<std::string> importFolders() {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("velmor-media-import-")) left.push_back(entry.path().string());
  }
  return left;
}

TEST_F(ImportCase, ProviderContentIsCopiedIntoTheProjectAndItsAnnouncedLengthChecked) {
  const auto before = importFolders();
  // The chunks make 60 + 30 = 90 bytes. The first file below announces 100 and fails for its
  // length; the second announces the right 90 but has a `file:` URI and is refused for that.
  reader->chunks = {integrations::platform::MediaChunk(60, 1), integrations::platform::MediaChunk(30, 2)};
  const MediaImportResult short_ = import({ContentMediaFile{"content://media/short", "short.wav", 100},
                                           ContentMediaFile{"file:///media/short.wav", "short.wav", 90}});
  ASSERT_EQ(short_.failures.size(), 2U);
  EXPECT_EQ(short_.failures[0].failure,
            errors::AppFailure(AppErrorCode::mediaReadFailed, "Expected 100 bytes, received 90"));
  EXPECT_EQ(short_.failures[1].failure, errors::AppFailure(AppErrorCode::fileAccessFailed, "Invalid provider URI"));
  EXPECT_EQ(reader->cancelled, 1) << "the read of the short content ends once";
  EXPECT_EQ(importFolders(), before) << "no import folder is left";

  // Now the length fits. The second entry names the same content URI, so it counts as a duplicate
  // and adds no second asset.
  const MediaImportResult whole = import({ContentMediaFile{"content://media/whole", "Whole.WAV", 90},
                                          ContentMediaFile{"content://media/whole", "Whole.WAV", 90}});
  EXPECT_EQ(whole.added, 1);
  EXPECT_EQ(whole.duplicates, 1);
  const auto copied =
      std::ranges::find_if(whole.assets, [](const AssetDocument& a) { return a.name() == "Whole.WAV"; });
  ASSERT_NE(copied, whole.assets.end());
  EXPECT_EQ(copied->storage(), project::AssetStorage::managed);
  EXPECT_EQ(copied->byteLength(), 90);
  EXPECT_EQ(copied->metadata()->at("velmor.sourceUri"), "content://media/whole");
  EXPECT_EQ(copied->metadata()->at("kind"), "audio");
  // The copy is called `source` and keeps the extension as it was written, in capitals.
  EXPECT_TRUE(copied->location().ends_with("/source.WAV"));

  // With no announced length there is nothing to compare; the reader's own failure ends this
  // import, and its text goes into the reported failure.
  reader->failAfter = "provider went away";
  const MediaImportResult broken = import({ContentMediaFile{"content://media/broken", "broken.mp4", std::nullopt}});
  ASSERT_EQ(broken.failures.size(), 1U);
  EXPECT_EQ(broken.failures[0].failure, errors::AppFailure(AppErrorCode::registerMediaFailed, "provider went away"));
  EXPECT_EQ(importFolders(), before);
}

TEST_F(ImportCase, TheEditorsPortImportsOneFileAndFailsWithItsFailure) {
  const TimelineDocument document = *f.workspace->cachedTimelineDocument(project.id, "timeline-1");
  const auto session = f.run(f.workspace->openTimelineSession(project.id, document));
  editor::EditorMediaService& port = *session->mediaService();
  const editor::EditorMediaImportResult added = f.run(port.importFile(local("take.mp4"), {}));
  EXPECT_EQ(added.added, 1);
  EXPECT_EQ(added.media.size(), 3U);
  // The port throws the file's failure, where the workspace's import lists it in the result.
  EXPECT_EQ(codeOf(f.failure(port.importFile(local("nothing.mp4"), {}))), AppErrorCode::fileAccessFailed);
}

TEST(GeneratedMediaTest, AGeneratedFileIsCopiedOnceAndAChangedCopyIsRefused) {
  WorkspaceFixture f(true);
  const auto project = f.makeProject("Generated", emptyTimeline("timeline-1", 1));
  (void)f.run(f.workspace->open(project.path, project.id));
  makeClip(f.folder / "stem.mp4");
  const editor::PreparedEditorMedia first =
      f.run(f.workspace->importGeneratedMedia(project.id, f.folder / "stem.mp4", "Stem"));
  const editor::PreparedEditorMedia again =
      f.run(f.workspace->importGeneratedMedia(project.id, f.folder / "stem.mp4", "Stem"));
  EXPECT_EQ(first.asset.mediaId, again.asset.mediaId);
  EXPECT_EQ(first.kind, editor::EditorMediaKind::video);
  // The project's own copy, not `stem.mp4`. The source stays unchanged, so the refusal below is
  // due to the copy alone.
  const fs::path copy = native_bridge::processingPathOf(first.sourceUri);
  std::ofstream(copy, std::ios::app) << "changed";
  // The third import meets a copy that has changed and fails with `conflict` instead of handing it
  // out or writing over it.
  const std::exception_ptr refused =
      f.failure(f.workspace->importGeneratedMedia(project.id, f.folder / "stem.mp4", "Stem"));
  try {
    // Thrown again to get at its type: the error code is read from a `ProjectFileException`, and
    // anything else fails the test with its text.
    std::rethrow_exception(refused);
  } catch (const project::ProjectFileException& e) {
    EXPECT_EQ(e.error(), project::ProjectFileError::conflict);
  } catch (...) {
    ADD_FAILURE() << textOf(refused);
  }
  EXPECT_EQ(textOf(f.failure(f.workspace->importGeneratedMedia("elsewhere", f.folder / "stem.mp4", "Stem"))),
            "Media project has changed");
}

}  // namespace
}  // namespace velmor::workspace
