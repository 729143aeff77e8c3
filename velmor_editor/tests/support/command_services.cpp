#include "command_services.hpp"

namespace velmor::editor::testing {

// The project is made with the fixture's document; the asset is registered before the document that
// uses it is stored.
ServicedSession::ServicedSession(project::TimelineDocument document) {
  // The session goes first, because it was built on a reference to the save session.
  fx.session->dispose();
  fx.session.reset();
  fx.saveSession.reset();
  fx.run(fx.project->saveAsset(project::AssetDocument("asset-1", "a", project::AssetStorage::external,
                                                      "file:///media/a.mp4", std::nullopt, Json::object())));
  // Passes on the stored revision, since this save replaces a timeline the project already has.
  fx.run(fx.project->saveTimeline(project::TimelineDocument(
      document.id(), document.name(), document.sequences(), document.defaultSequenceId(),
      {.payloads = document.payloads(), .settings = document.settings().value(), .revision = fx.storedRevision()})));
  fx.saveSession = fx.run(fx.project->openTimelineSaveSession("timeline-1"));
  remake();
}

void ServicedSession::remake(bool withServices) {
  // The session may be gone, as after the constructor, or already disposed by the test.
  if (fx.session && !fx.session->disposed()) fx.session->dispose();
  fx.session.reset();
  project::TimelineDocument document = fx.run(fx.project->loadTimeline("timeline-1"));
  EditorSessionServices services;
  if (withServices) services = EditorSessionServices{.media = &media, .exports = &exporter, .workflows = &workflows};
  fx.session = std::make_unique<RecordingSession>(
      fx.executor, std::map<std::string, std::string>{{"asset-1", "file:///media/a.mp4"}},
      [this](const DiagnosticEvent& e) { fx.events.push_back(e); }, std::move(document), *fx.saveSession, services);
  fx.session->addListener(fx.listener);
}

}  // namespace velmor::editor::testing
