/*
 * Keeps what the user is writing to the assistant: text documents and attachment controllers,
 * keyed by project and by conversation or draft key, so that a draft survives switching between
 * them. A controller takes files through run(), either handed in or picked, imports them through
 * the functions it was built with, and attaches the selected assets. When a draft becomes a
 * conversation, promoteDraft() moves its document and controller to the new key. Disposal only
 * marks a controller; an import still waiting checks that mark after each wait before it touches
 * attachments, feedback or listeners.
 */
#include "velmor/features/assistant/agent_composer_store.hpp"

#include <algorithm>

#include <velmor/integrations/platform/app_file_picker.hpp>
#include <velmor/shared/prepared_media.hpp>

namespace velmor::features::assistant {
namespace {

using Selection = AgentComposerController::Selection;

// The arguments are taken by value so that they live in the coroutine frame for the whole wait,
// even if the controller that started the import is gone. Without projects or a project id the
// result is nullopt, the same as when nothing was imported.
async::Task<Selection> importThrough(std::shared_ptr<ComposerProjects> projects, std::optional<std::string> projectId,
                                     ComposerFiles files) {
  if (!projects || !projectId) co_return std::nullopt;
  auto importing = projects->importFiles(*projectId, std::move(files));
  co_return co_await std::move(importing);
}

async::Task<ComposerFiles> pickWith(integrations::platform::AppFilePicker picker) {
  auto picking = picker.pickFiles(composerPickExtensions());
  co_return co_await std::move(picking);
}

}  // namespace

AgentComposerController::AgentComposerController(Functions functions) : functions_(std::move(functions)) {}

bool AgentComposerController::hasAttachment(const QString& mediaId) const noexcept {
  return std::any_of(attachments_.begin(), attachments_.end(), [&](const auto& a) { return a.id == mediaId; });
}

void AgentComposerController::attach(const project::AssetDocument& asset) {
  if (disposed_) return;
  AgentMediaAttachment attachment = AgentMediaAttachment::fromAsset(asset);
  // Ids stay unique in the list, so importing an asset that is already attached changes nothing
  // and notifies nobody.
  if (hasAttachment(attachment.id)) return;
  attachments_.push_back(std::move(attachment));
  notifyListeners();
}

async::Task<Selection> AgentComposerController::importAttachments(ComposerFiles files) { return run(std::move(files)); }

async::Task<Selection> AgentComposerController::pickAttachments() { return run(std::nullopt); }

// Shared path of both public entry points: given files are used as they are, and nullopt means the
// picker is asked. It yields nullopt when the run may not start, when no files come back, or when
// importing stops being allowed while the picker is open.
async::Task<Selection> AgentComposerController::run(std::optional<ComposerFiles> given) {
  if (disposed_ || importing_ || !functions_.canImport || !functions_.canImport()) co_return std::nullopt;
  // A deleted conversation lets the controller go; the run keeps it until its end.
  const std::shared_ptr<AgentComposerController> keep = weak_from_this().lock();
  // Set before the first wait, so a second call made meanwhile fails the guard above and returns
  // nullopt instead of importing in parallel.
  importing_ = true;
  notifyListeners();
  Selection selection;
  std::exception_ptr failure;
  try {
    ComposerFiles files;
    if (given) {
      files = std::move(*given);
    } else if (functions_.pickFiles) {
      auto picking = functions_.pickFiles();
      files = co_await std::move(picking);
    }
    // The picker may have been open for long, so both conditions are asked again: the project may
    // have changed or become busy, or the controller may have been disposed.
    if (!disposed_ && !files.empty() && functions_.canImport()) {
      auto importing = functions_.importFiles(std::move(files));
      selection = co_await std::move(importing);
      // The import cannot be called back once it is done, so a disposed controller still returns
      // the selection but neither attaches it nor reports it.
      if (!disposed_) {
        if (selection) {
          for (const project::AssetDocument& asset : selection->selected) attach(asset);
        }
        if (functions_.importFeedback) functions_.importFeedback->recordResult(selection);
      }
    }
  } catch (...) {
    // Held rather than rethrown here, so that importing_ is cleared and listeners are told on the
    // failing path too; otherwise later runs would be refused.
    failure = std::current_exception();
  }
  importing_ = false;
  if (!disposed_) notifyListeners();
  if (failure) {
    if (!disposed_ && functions_.importFeedback) functions_.importFeedback->recordFailure(failure);
    std::rethrow_exception(failure);
  }
  co_return selection;
}

void AgentComposerController::remove(const QString& mediaId) {
  std::erase_if(attachments_, [&](const AgentMediaAttachment& a) { return a.id == mediaId; });
  notifyListeners();
}

void AgentComposerController::clear() {
  attachments_.clear();
  notifyListeners();
}

void AgentComposerController::useDraftModel() {
  if (disposed_) return;
  usingDraftModel_ = true;
  notifyListeners();
}

// Leaves the attachments and the other functions in place, because a suspended run() may still
// call canImport. Only the feedback is released, which is why run() tests disposed_ before using
// it.
void AgentComposerController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  functions_.importFeedback.reset();
}

// --- the store -----------------------------------------------------------------------------------

AgentComposerStore::AgentComposerStore(ControllerFactory factory)
    : factory_(std::move(factory)), sharedDraft_(std::make_shared<ComposerDocumentController>()) {}

AgentComposerStore::~AgentComposerStore() { dispose(); }

// Finds or creates the document for a conversation or, without a conversation id, for the
// project's draft. Repeated calls with the same key return the same document until it is promoted
// or removed.
std::shared_ptr<ComposerDocumentController> AgentComposerStore::input(
    const ProjectId& projectId, const std::optional<std::string>& conversationId) {
  if (conversationId) {
    auto& document = conversations_[{projectId, *conversationId}];
    if (!document) document = std::make_shared<ComposerDocumentController>();
    return document;
  }
  if (const auto found = projectDrafts_.find(projectId); found != projectDrafts_.end()) return found->second;
  std::shared_ptr<ComposerDocumentController> document;
  if (projectId) {
    // Text typed before any project was open follows into the first project's draft.
    if (const auto orphan = projectDrafts_.find(std::nullopt); orphan != projectDrafts_.end()) {
      // Moved, not shared: after typing with no project open, the first project asked for without
      // a draft of its own gets that document, and the next call without a project starts an empty
      // one.
      document = std::move(orphan->second);
      projectDrafts_.erase(orphan);
    }
  }
  if (!document) document = std::make_shared<ComposerDocumentController>();
  projectDrafts_[projectId] = document;
  return document;
}

std::shared_ptr<AgentComposerController> AgentComposerStore::composer(const ProjectId& projectId,
                                                                      const std::string& key) {
  auto& controller = controllers_[{projectId, key}];
  if (!controller) controller = factory_(projectId);
  return controller;
}

// Rekeys a draft as a conversation. The project's draft document replaces whatever the
// conversation held; without one, sharedDraft_ is handed over and a fresh document takes its
// place, so the two never share text.
void AgentComposerStore::promoteDraft(const ProjectId& projectId, const std::string& draftKey,
                                      const std::string& conversationId) {
  const Key target{projectId, conversationId};
  conversations_.erase(target);
  if (const auto draft = projectDrafts_.find(projectId); draft != projectDrafts_.end()) {
    conversations_[target] = std::move(draft->second);
    projectDrafts_.erase(draft);
  } else {
    conversations_[target] = std::exchange(sharedDraft_, std::make_shared<ComposerDocumentController>());
  }
  const auto controller = controllers_.find({projectId, draftKey});
  if (controller == controllers_.end()) return;
  // Taken out of the map before looking up the target. If draftKey equals conversationId, the
  // lookup then finds nothing and the controller is not disposed by its own promotion.
  std::shared_ptr<AgentComposerController> moved = std::move(controller->second);
  controllers_.erase(controller);
  if (const auto previous = controllers_.find(target); previous != controllers_.end()) {
    previous->second->dispose();
    controllers_.erase(previous);
  }
  controllers_[target] = std::move(moved);
}

void AgentComposerStore::removeDraft(const ProjectId& projectId, const std::string& key) {
  const auto controller = controllers_.find({projectId, key});
  if (controller == controllers_.end()) return;
  // Others may still hold the shared pointer, and a running import holds one itself, so erasing
  // alone would not stop it from attaching its result.
  controller->second->dispose();
  controllers_.erase(controller);
}

void AgentComposerStore::removeConversation(const ProjectId& projectId, const std::string& conversationId) {
  conversations_.erase({projectId, conversationId});
  // Controllers of drafts and conversations share one map, so the conversation id serves as the
  // key here.
  removeDraft(projectId, conversationId);
}

void AgentComposerStore::dispose() {
  for (auto& [key, controller] : controllers_) controller->dispose();
  controllers_.clear();
  conversations_.clear();
  projectDrafts_.clear();
  sharedDraft_ = std::make_shared<ComposerDocumentController>();
}

std::vector<std::string> composerPickExtensions() {
  const auto& extensions = shared::selectableMediaFileExtensions();
  return {extensions.begin(), extensions.end()};
}

AgentComposerStore::ControllerFactory composerControllerFactory(std::shared_ptr<ComposerProjects> projects,
                                                                std::function<async::Task<ComposerFiles>()> pickFiles,
                                                                std::function<bool()> alive) {
  return [projects, pickFiles, alive](const AgentComposerStore::ProjectId& projectId) {
    AgentComposerController::Functions functions;
    functions.canImport = [projects, projectId, alive] {
      // The order matters: the alive check comes before the projects are asked for their state,
      // and projectId is tested before it is dereferenced below. An empty alive function counts as
      // alive.
      if ((alive && !alive()) || !projects || !projectId) return false;
      const std::optional<AssistantProjectState> state = projects->state();
      return state && state->activeProjectId == *projectId && !state->projectBusy &&
             !projects->importLoading(*projectId);
    };
    functions.pickFiles = pickFiles;
    functions.importFiles = [projects, projectId](ComposerFiles files) {
      return importThrough(projects, projectId, std::move(files));
    };
    if (projects) functions.importFeedback = projects->makeImportFeedback();
    return std::make_shared<AgentComposerController>(std::move(functions));
  };
}

// Yields null by default. With null projects canImport returns false, so the composer still takes
// text but run() refuses to import.
const providers::Provider<std::shared_ptr<ComposerProjects>> composerProjectsProvider(
    "composerProjectsProvider", [](providers::Ref&) { return std::shared_ptr<ComposerProjects>(); });

const providers::Provider<std::shared_ptr<AgentComposerStore>> agentComposerStoreProvider(
    "agentComposerStoreProvider", [](providers::Ref& ref) {
      providers::ProviderContainer* container = &ref.container();
      const providers::AliveToken token = ref.token();
      // The picker is read on each pick, not when the store is built. run() gets here only after
      // canImport has passed, and that asks the token first.
      auto pickFiles = [container] { return pickWith(container->read(integrations::platform::filePickerProvider())); };
      auto factory = [container, token, pickFiles](const AgentComposerStore::ProjectId& projectId) {
        // The projects are read when a controller is made, so the store never rebuilds.
        return composerControllerFactory(container->read(composerProjectsProvider), pickFiles,
                                         [token] { return token.alive(); })(projectId);
      };
      auto store = std::make_shared<AgentComposerStore>(factory);
      ref.onDispose([store] { store->dispose(); });
      return store;
    });

}  // namespace velmor::features::assistant
