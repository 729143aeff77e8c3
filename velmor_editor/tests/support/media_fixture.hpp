#pragma once
// The ports a session's media work goes through, as small test classes: a probe answering from a
// table, a project media service answering prepared media from a table (optionally held at a
// gate), and a session over a real project folder made with them.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "session_fixture.hpp"
#include <velmor_async/shared_future.hpp>
#include <velmor_editor/session/editor_services.hpp>
#include <velmor_editor/session/media_preparation.hpp>

namespace velmor::editor::testing {

// Primary clips of 2 s, one per (clip id, payload id), with 10 s of media except for stills.
inline timeline::TimelineDto sequenceOf(const std::string& id,
                                        const std::vector<std::pair<std::string, std::string>>& clips,
                                        const std::set<std::string>& stills = {}) {
  using namespace timeline;
  std::vector<ElementDto> elements;
  std::vector<ElementId> members;
  for (const auto& [clip, payload] : clips) {
    const std::optional<TimeRange> media =
        stills.contains(clip) ? std::nullopt : std::optional(TimeRange(RationalTime(0, 1), RationalTime(10, 1)));
    elements.emplace_back(ElementId(clip), ElementStructure::content, TimeRange(RationalTime(0, 1), RationalTime(2, 1)),
                          RationalTime(2, 1),
                          ElementDtoOptions{.payloadRef = PayloadRef(payload), .mediaRange = media});
    members.emplace_back(clip);
  }
  return TimelineDto(SequenceId(id), TimelineFormat(RationalTime(1, 25)), StorylineId("primary-" + id),
                     {StorylineDto(StorylineId("primary-" + id), std::move(members), TimeDomain::serial)},
                     std::move(elements));
}

// Answers by media id; an id without an answer is a probe failure.
class TableProbe {
 public:
  std::map<std::string, std::optional<native_bridge::MediaInfo>> answers;
  std::vector<std::string> probed;

  [[nodiscard]] EditorMediaProbe function() {
    return [this](native_bridge::MediaReference media) { return probe(std::move(media)); };
  }

 private:
  async::Task<std::optional<native_bridge::MediaInfo>> probe(native_bridge::MediaReference media) {
    probed.push_back(media.id());
    const auto it = answers.find(media.id());
    if (it == answers.end()) throw std::runtime_error("probe failed for " + media.id());
    co_return it->second;
  }
};

class TableMediaService final : public EditorMediaService {
 public:
  std::map<std::string, PreparedEditorMedia> media;
  // While set and not completed, preparations wait for it.
  std::optional<async::Completer<>> gate;
  std::vector<std::string> calls;
  std::function<bool()> importCancellation;
  EditorMediaImportResult importResult;

  async::Task<PreparedEditorMedia> prepare(std::string mediaId) override {
    calls.push_back("prepare " + mediaId);
    if (gate) {
      const async::SharedFuture<> open = gate->future();
      co_await open;
    }
    const auto it = media.find(mediaId);
    if (it == media.end()) throw std::runtime_error("Media no longer exists");
    co_return it->second;
  }
  async::Task<EditorMediaImportResult> importFile(std::string path, std::function<bool()> isCancelled) override {
    calls.push_back("import " + path);
    importCancellation = std::move(isCancelled);
    co_return importResult;
  }
  async::Task<std::vector<EditorMediaAsset>> query() override { co_return std::vector<EditorMediaAsset>{}; }
  async::Task<bool> remove(std::string mediaId) override {
    calls.push_back("remove " + mediaId);
    co_return true;
  }
  async::Task<bool> rename(std::string mediaId, std::string name) override {
    calls.push_back("rename " + mediaId + " '" + name + "'");
    co_return true;
  }
  // Generated files go into this project (the fixture's real folder) under their recovery key;
  // what the import answers is `describe` of the file, or else by its extension: ".wav" audio of
  // 100 s, ".png" a still, anything else video (with audio when `generatedAudio`).
  project::ProjectFile* project = nullptr;
  std::function<PreparedEditorMedia(const std::string& path)> describe;
  bool generatedAudio = false;
  // While set and not completed, generated imports wait for it after copying.
  std::optional<async::Completer<>> importGate;
  std::function<void()> duringImport;
  int generatedImports = 0;

  async::Task<PreparedEditorMedia> importGenerated(std::string path, std::string displayName) override {
    calls.push_back("importGenerated " + displayName);
    if (project == nullptr) throw CommandRejected("closed", "Media project has changed");
    const std::string absolute = std::filesystem::absolute(path).string();
    auto importing = project->importFile(absolute, displayName, {.recoveryKey = "generated:" + absolute});
    const project::AssetDocument asset = co_await std::move(importing);
    ++generatedImports;
    if (duringImport) duringImport();
    if (importGate) {
      const async::SharedFuture<> open = importGate->future();
      co_await open;
    }
    PreparedEditorMedia prepared = describe ? describe(absolute) : describedByExtension(absolute);
    prepared.asset = {.mediaId = asset.id(), .name = asset.name()};
    auto resolving = project->resolveAsset(asset);
    prepared.sourceUri = co_await std::move(resolving);
    co_return prepared;
  }
  [[nodiscard]] PreparedEditorMedia describedByExtension(const std::string& path) const {
    const std::string extension = std::filesystem::path(path).extension().string();
    PreparedEditorMedia media;
    const auto track = [](std::int64_t seconds) {
      return native_bridge::MediaTrackTiming{native_bridge::MediaTime(0, 1), native_bridge::MediaTime(seconds, 1)};
    };
    if (extension == ".wav") {
      media.duration = timeline::RationalTime(100, 1);
      media.kind = EditorMediaKind::audio;
      media.hasAudio = true;
      media.audioTrackTimings = {track(100)};
    } else if (extension == ".png") {
      media.duration = timeline::RationalTime(5, 1);
      media.kind = EditorMediaKind::image;
    } else {
      media.duration = timeline::RationalTime(2, 1);
      media.kind = EditorMediaKind::video;
      media.hasAudio = generatedAudio;
      if (generatedAudio) media.audioTrackTimings = {track(2)};
    }
    return media;
  }

  // By media id; held at the gate like preparations.
  std::map<std::string, native_bridge::MediaWaveform> waveforms;
  async::Task<native_bridge::MediaWaveform> waveform(std::string mediaId, std::int64_t audioTrackIndex) override {
    calls.push_back("waveform " + mediaId + " " + std::to_string(audioTrackIndex));
    if (gate) {
      const async::SharedFuture<> open = gate->future();
      co_await open;
    }
    const auto it = waveforms.find(mediaId);
    if (it == waveforms.end()) throw CommandRejected("missingMedia", "Audio asset is unavailable");
    co_return it->second;
  }
};

// The fixture's project holding the document and an external asset per URI, and a session over it
// made with those URIs and these services in place of the fixture's own.
class MediaSessionFixture {
 public:
  MediaSessionFixture(const project::TimelineDocument& document, std::map<std::string, std::string> assetUris,
                      EditorSessionServices services = {})
      : assetUris_(std::move(assetUris)), services_(services) {
    f.session->dispose();
    f.session.reset();
    f.saveSession.reset();
    for (const auto& [id, uri] : assetUris_) {
      f.run(f.project->saveAsset(
          project::AssetDocument(id, id, project::AssetStorage::external, uri, std::nullopt, project::Json::object())));
    }
    f.run(f.project->saveTimeline(project::TimelineDocument(
        document.id(), document.name(), document.sequences(), document.defaultSequenceId(),
        {.payloads = document.payloads(), .settings = document.settings().value(), .revision = f.storedRevision()})));
    f.saveSession = f.run(f.project->openTimelineSaveSession("timeline-1"));
    open();
  }
  // A new session over the stored timeline (after the previous one was closed).
  void open() {
    f.session = std::make_unique<RecordingSession>(
        f.executor, assetUris_, [this](const DiagnosticEvent& e) { f.events.push_back(e); },
        f.run(f.project->loadTimeline("timeline-1")), *f.saveSession, services_);
    f.session->addListener(f.listener);
  }

  SessionFixture f;

 private:
  std::map<std::string, std::string> assetUris_;
  EditorSessionServices services_;
};

}  // namespace velmor::editor::testing
