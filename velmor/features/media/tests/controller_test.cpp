// The media browser controller on the real projects notifier: setters that notify only on change,
// imports of media made by ffmpeg (what they select and show, the picker, the busy guard) and the
// asset operations with their refusals.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "media_test_support.hpp"
#include <velmor/features/media/media_browser_controller.hpp>
#include <velmor/workspace/external_media_import.hpp>

namespace velmor::features::media {
namespace controller_tests {

using namespace testing;
using integrations::platform::LocalMediaFile;

// The tests call the controller directly, without widgets, on a project that starts with one
// video, m-clip, named Beach.mp4. Operations return tasks: f.run() drives one to its end, while a
// task left alone shows the state in between or proves that a refusal came at once. Outcomes are
// read from the controller's getters, from the project state through assetNamed(), and from the
// count of notifications. The fixture listens to the controller and to the import entry for as
// long as a test lasts.
struct ControllerCase : ::testing::Test {
  ControllerCase() {
    makeStill(f.file("still.png"));
    makeTone(f.file("tone.wav"));
    makeClip(f.file("take.mp4"));
    // Only the clip is part of the project from the start; the still and the tone lie on disk,
    // ready to be imported.
    project = f.makeProject("Media", {{"m-clip", "Beach.mp4", "video", f.file("take.mp4")}});
    EXPECT_TRUE(f.open(project));
    controller = f.controller(project.id);
    listener = controller->addListener([this] { ++notified; });
    // The busy flag reads the import's entry; the pane watches it.
    importWatch =
        f.container->listen(workspace::externalMediaImportProvider(project.id), [](const auto*, const auto&) {});
  }
  // The listener captures this, and the controller is shared with others, so it is detached before
  // the counter it writes to goes away.
  ~ControllerCase() override { controller->removeListener(listener); }

  // Runs the import to its end; an empty result means that the controller refused it.
  std::optional<ExternalMediaSelection> import(std::vector<fs::path> files) {
    std::vector<ExternalMediaFile> media;
    for (const fs::path& file : files) media.emplace_back(LocalMediaFile{file.string()});
    return f.run(controller->importFiles(std::move(media)));
  }
  // Gives the first asset with that name, or null, so it shows both that an import arrived and
  // that a removal took effect.
  [[nodiscard]] const AssetDocument* assetNamed(const std::string& name) {
    for (const AssetDocument& asset : f.state().assets) {
      if (asset.name() == name) return &asset;
    }
    return nullptr;
  }

  MediaFixture f;
  MadeProject project;
  std::shared_ptr<MediaBrowserController> controller;
  providers::ChangeNotifier::ListenerId listener = 0;
  providers::Subscription importWatch;
  int notified = 0;
};

TEST_F(ControllerCase, EachSetterNotifiesOnceAndOnlyWhenItsValueChanges) {
  // Each value differs from what a new controller holds, otherwise the first call would not
  // notify. An entry added here has to keep to that.
  const std::vector<std::pair<const char*, std::function<void()>>> setters{
      {"selection", [&] { controller->setSelectedAssetId("m-clip"); }},
      {"filter", [&] { controller->setFilter(MediaFilter::video); }},
      {"grid", [&] { controller->setGrid(false); }},
      {"query", [&] { controller->setQuery("beach"); }},
      {"sort", [&] { controller->setSort(MediaSort::nameDescending); }},
      {"size", [&] { controller->setGridSize(MediaGridSize::large); }},
      {"section", [&] { controller->setResourceSection(ResourceSection::effects); }}};
  for (const auto& [what, set] : setters) {
    // Taken anew for each setter. The first call must raise the count by one and the second, with
    // the same value, must leave it alone.
    const int before = notified;
    set();
    set();
    EXPECT_EQ(notified - before, 1) << what;
  }
  const int before = notified;
  controller->setBrowseAnchor(BrowseAnchor{"m-clip", 0.25});
  EXPECT_EQ(notified, before) << "the anchor is stored without notifying";
  EXPECT_EQ(controller->browseAnchor(), (BrowseAnchor{"m-clip", 0.25}));
}

TEST_F(ControllerCase, AnImportShowsAndSelectsWhatItBroughtUnlessTheViewAlreadyShowsIt) {
  // These three settings each hide an image called still.png: the wrong kind, the wrong section
  // and a query that its name does not contain. The import therefore has to change them all.
  controller->setFilter(MediaFilter::audio);
  controller->setResourceSection(ResourceSection::stickers);
  controller->setQuery("tone");
  const std::optional<ExternalMediaSelection> image = import({f.file("still.png")});
  ASSERT_TRUE(image);
  ASSERT_EQ(image->selected.size(), 1U);
  ASSERT_NE(assetNamed("still.png"), nullptr);
  EXPECT_EQ(controller->selectedAssetId(), image->selected[0].id());
  EXPECT_EQ(controller->filter(), MediaFilter::all) << "an image is not shown under audio";
  EXPECT_EQ(controller->resourceSection(), ResourceSection::imported);
  EXPECT_EQ(controller->query(), "") << "the query would hide it";
  EXPECT_FALSE(controller->importRunning());

  controller->setFilter(MediaFilter::audio);
  // Trimmed and lower-cased this is "ton", which tone.wav contains. The view already shows the new
  // asset, so filter and query stay exactly as typed, spaces included.
  controller->setQuery(" TON ");
  const std::optional<ExternalMediaSelection> tone = import({f.file("tone.wav")});
  ASSERT_TRUE(tone);
  EXPECT_EQ(controller->filter(), MediaFilter::audio) << "the tone is shown under audio";
  EXPECT_EQ(controller->query(), " TON ") << "and matched by the query";
  EXPECT_FALSE(controller->importFeedback()->hasPending()) << "nothing failed";
}

TEST_F(ControllerCase, ThePickersFilesAreImportedAndACancelledPickGivesNothing) {
  PickerScript picker;
  // A cancelled pick must leave no trace beyond the change to busy and back: no result, no
  // feedback and no running import.
  picker.cancel();
  const int before = notified;
  EXPECT_EQ(f.run(controller->pickFiles()), std::nullopt);
  EXPECT_EQ(picker.picks(), 1);
  EXPECT_FALSE(controller->importRunning());
  EXPECT_FALSE(controller->importFeedback()->hasPending());
  EXPECT_EQ(notified - before, 2) << "busy, then idle again";

  // The picker is handed paths only, so notes.txt may be written on the next line; it has to exist
  // by the time pickFiles() runs.
  picker.give({f.file("tone.wav"), f.file("notes.txt")});
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // import reads it.
  std::ofstream(f.file("notes.txt")) << "not media";
  const std::optional<ExternalMediaSelection> picked = f.run(controller->pickFiles());
  ASSERT_TRUE(picked && picked->result);
  // One of two files counts as added: the one that fails does not hold up the other.
  EXPECT_EQ(picked->result->added, 1);
  EXPECT_NE(assetNamed("tone.wav"), nullptr);
  EXPECT_TRUE(controller->importFeedback()->hasPending()) << "the text file failed and is reported";
}

TEST_F(ControllerCase, WhileAnImportRunsEveryOtherOperationIsRefused) {
  PickerScript picker;
  picker.give({f.file("still.png")});
  // The task is not driven yet. It runs up to its first wait when called, which is enough to set
  // the busy flag.
  auto running = controller->pickFiles();
  ASSERT_TRUE(controller->busy()) << "busy from the first moment, the pick included";
  // A copy, so the calls below do not depend on a pointer into a project state that may change.
  const AssetDocument clip = *assetNamed("Beach.mp4");
  auto second = controller->importFiles({LocalMediaFile{f.file("tone.wav").string()}});
  auto rename = controller->rename(clip, "Other");
  auto insert = controller->insertAsset(clip);
  auto remove = controller->remove(clip);
  auto reveal = controller->reveal(clip);
  // Nothing has driven these five tasks, so being done shows that each refusal is given before any
  // waiting. It also means that result() may be read below.
  for (const bool done : {second.done(), rename.done(), insert.done(), remove.done(), reveal.done()}) EXPECT_TRUE(done);
  EXPECT_EQ(second.result(), std::nullopt);
  EXPECT_FALSE(rename.result());
  EXPECT_FALSE(insert.result());
  EXPECT_FALSE(remove.result());
  EXPECT_FALSE(reveal.result());
  // The refused calls must not disturb the first import, which still ends with a selection.
  EXPECT_TRUE(f.run(std::move(running)));
  EXPECT_EQ(picker.picks(), 1);
  EXPECT_NE(assetNamed("Beach.mp4"), nullptr) << "nothing was renamed or removed";
  // The file service notes here what it was asked to reveal, so an empty list shows that the
  // refused call never got that far.
  EXPECT_TRUE(f.files->shown.empty());
}

TEST_F(ControllerCase, AnAssetWhoseFileIsGoneIsNotInsertedAndProjectsIsNotAsked) {
  const AssetDocument clip = *assetNamed("Beach.mp4");
  fs::remove(f.file("take.mp4"));
  const auto& availability = workspace::mediaAvailabilityProvider({project.id, clip});
  auto watching = f.container->listen(availability, [](const auto*, const auto&) {});
  // Waits for the check to end, so the refusal below rests on a file known to be missing and not
  // on a check still running.
  ASSERT_TRUE(f.waitFor([&] { return !f.container->read(availability).isLoading; }));
  ASSERT_EQ(f.container->read(availability).value, MediaAvailability::missing);
  auto insert = controller->insertAsset(clip);
  // The task was not driven, so the answer came from the known availability alone; the project is
  // not busy afterwards either.
  ASSERT_TRUE(insert.done()) << "answered before any project operation could start";
  EXPECT_FALSE(insert.result());
  EXPECT_FALSE(f.state().projectBusy);
}

TEST_F(ControllerCase, RenameRevealAndRemoveGoThroughProjectsAndRemovingTheSelectionClearsIt) {
  const AssetDocument clip = *assetNamed("Beach.mp4");
  EXPECT_TRUE(f.run(controller->rename(clip, "Sea")));
  ASSERT_NE(assetNamed("Sea"), nullptr);
  // The asset is fetched again under its new name. Renaming changes the asset and not the file, so
  // the path revealed is still take.mp4.
  EXPECT_TRUE(f.run(controller->reveal(*assetNamed("Sea"))));
  EXPECT_EQ(f.files->shown, (std::vector<fs::path>{f.file("take.mp4")}));
  // Selection goes by id, which the rename left as it was, so m-clip still names the asset now
  // called Sea.
  controller->setSelectedAssetId("m-clip");
  EXPECT_TRUE(f.run(controller->remove(*assetNamed("Sea"))));
  EXPECT_EQ(assetNamed("Sea"), nullptr);
  EXPECT_EQ(controller->selectedAssetId(), std::nullopt);
}

TEST_F(ControllerCase, AControllerOfAProjectThatIsNotActiveOffersNothing) {
  // This project was never opened. Asking for its controller still gives an object, but one that
  // is inactive and turns an import down with an empty result.
  const std::shared_ptr<MediaBrowserController> other = f.controller("another-project");
  EXPECT_FALSE(other->active());
  EXPECT_FALSE(other->canImport());
  EXPECT_EQ(f.run(other->importFiles({LocalMediaFile{f.file("tone.wav").string()}})), std::nullopt);
  // Compares pointers: asking twice for the same id must give the same object, or the pane and
  // others would each hold a selection of their own.
  EXPECT_EQ(f.controller(project.id), controller) << "one controller per project";
  EXPECT_TRUE(controller->canImport());
}

}  // namespace controller_tests
}  // namespace velmor::features::media
