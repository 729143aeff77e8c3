/*
 * Stores conversations as folders, one per conversation inside a folder per project, with trashed
 * ones in a parallel tree under Trash. The coroutines hand the metadata and folder work to one
 * worker, while messages live in a session store inside the conversation's folder. A conversation
 * starts out pending through begin and becomes a normal one through publish, once its journal
 * holds a user message. Listing also settles pending conversations left behind, sparing those this
 * repository began itself, whose ids it keeps in begun_. The selection is kept per project in
 * state.json, and the providers at the end build the repository on the configured root.
 */
#include <velmor/integrations/agent/conversation_repository.hpp>

#include <algorithm>

#include "conversation_files.hpp"
#include "trimmed.hpp"
#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor_agent/storage/journal.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::integrations::agent {

namespace {

namespace fs = std::filesystem;
using project::Json;

constexpr const char* kMetadataFile = "metadata.json";
constexpr const char* kStateFile = "state.json";

using detail::trimmed;

// No snapshot, meaning no saved session, counts as no user message.
bool hasUserMessage(const std::optional<velmor::agent::SessionSnapshot>& snapshot) {
  return snapshot && std::ranges::any_of(snapshot->history(), [](const velmor::agent::AgentMessage& m) {
           return m.role() == velmor::agent::MessageRole::user;
         });
}

// The failures that make a folder unreadable as a conversation rather than end an operation.
template <class F>
auto unlessUnreadable(F read) -> std::optional<decltype(read())> {
  // Only these two exception types are swallowed; anything else still ends the caller's operation.
  try {
    return read();
  } catch (const ConversationException&) {
  } catch (const fs::filesystem_error&) {}
  return std::nullopt;
}

std::optional<ConversationMetadata> readMetadataFile(const fs::path& folder, const std::string& projectId,
                                                     const std::string& conversationId) {
  // One open, no separate check: a listing reads thousands of these.
  const std::optional<std::string> text = detail::readFileIfPresent(folder / kMetadataFile);
  // A missing file is an empty result while a malformed one throws, so callers can tell the two
  // apart.
  if (!text) return std::nullopt;
  return detail::decodeConversationMetadata(detail::parseJsonText(*text), projectId, conversationId);
}

// Every readable conversation folder of a project folder, in directory order.
std::vector<ConversationMetadata> scanProjectFolder(const fs::path& folder, const std::string& projectId) {
  std::vector<ConversationMetadata> found;
  // A project without a folder simply has no conversations yet.
  if (!fs::exists(folder)) return found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // symlink_status looks at the entry itself, so a link to a folder is skipped, as is
    // state.json.
    if (!fs::is_directory(entry.symlink_status())) continue;
    const std::string id = entry.path().filename().string();
    auto read = unlessUnreadable([&] {
      // The name is checked before anything inside is opened, so a folder not named by a UUID is
      // passed over.
      detail::checkConversationId(id);
      return readMetadataFile(entry.path(), projectId, id);
    });
    // The outer optional is empty for an unreadable folder, the inner one for a folder without
    // metadata.json.
    if (read && *read) found.push_back(std::move(**read));
  }
  return found;
}

// The remembered id when state.json names one, version 1 only.
std::optional<std::string> rememberedId(const fs::path& file) {
  const Json state = detail::readJsonFile(file);
  if (!state.is_object()) throw ConversationException(ConversationErrorKind::type, "State is not an object");
  const auto version = state.find("version");
  // Compared as a number, so 1.0 is accepted as well as 1.
  if (version == state.end() || !version->is_number() || version->get<double>() != 1) {
    throw ConversationException(ConversationErrorKind::format, "Unsupported conversation state");
  }
  const auto id = state.find("conversationId");
  if (id == state.end())
    throw ConversationException(ConversationErrorKind::missingKey, "Missing key \"conversationId\"");
  // select writes null for a cleared selection; that is a valid state with nothing remembered, not
  // an error.
  if (!id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

ConversationRepository::ConversationRepository(async::Executor& executor, fs::path root, Clock clock,
                                               ConversationFileHooks hooks)
    : executor_(executor),
      root_(std::move(root)),
      clock_(std::move(clock)),
      hooks_(std::move(hooks)),
      worker_(std::make_unique<async::Worker>(executor, "velmor-conversations")) {}

ConversationRepository::~ConversationRepository() { worker_->stop(); }

ConversationTime ConversationRepository::now() const {
  if (clock_) return clock_();
  // Cut to microseconds, the precision of the stored timestamps, so a time compares equal after
  // being written and read back.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

fs::path ConversationRepository::projectFolder(const std::string& projectId, bool trash) const {
  // The base64url alphabet has no dots or path separators, so a project id containing them still
  // becomes a single folder name.
  const std::string name = velmor::agent::base64UrlWithoutPadding(projectId);
  return trash ? root_ / "Trash" / name : root_ / name;
}

fs::path ConversationRepository::directory(const std::string& projectId, const std::string& conversationId,
                                           bool trash) const {
  // The id goes into the path as it is, so its form is checked here, for the methods below that
  // build their paths through this one.
  detail::checkConversationId(conversationId);
  return projectFolder(projectId, trash) / conversationId;
}

std::unique_ptr<velmor::agent::FileSessionStore> ConversationRepository::store(
    const ConversationMetadata& metadata) const {
  // Refers to the live folder; there is no store for a trashed conversation.
  return std::make_unique<velmor::agent::FileSessionStore>(executor_, directory(metadata.projectId, metadata.id));
}

async::Task<void> ConversationRepository::writeMetadata(ConversationMetadata metadata) {
  const fs::path file = directory(metadata.projectId, metadata.id) / kMetadataFile;
  // The text is built before the job is handed over, and the job holds copies of all it needs, so
  // it does not touch the repository's members from the worker.
  auto writing = worker_->call(
      [file, text = conversationMetadataJson(metadata), hooks = hooks_] { detail::replaceFile(file, text, hooks); });
  co_await writing;
}

async::Task<ConversationMetadata> ConversationRepository::begin(std::string projectId, std::string title,
                                                                std::string providerId, std::string modelId,
                                                                std::string timelineId) {
  const ConversationTime time = now();
  // Both times come from one reading of the clock, so a new conversation has equal createdAt and
  // updatedAt.
  ConversationMetadata metadata{project::randomUuidV4(), std::move(projectId), trimmed(title),        time, time,
                                std::move(providerId),   std::move(modelId),   std::move(timelineId), true, {}};
  auto writing = writeMetadata(metadata);
  co_await writing;
  // Until publish removes the id, list leaves this conversation alone. Without the entry, a
  // listing before the first user message could take it for abandoned and remove its folder.
  begun_.insert(metadata.id);
  co_return metadata;
}

async::Task<std::optional<ConversationMetadata>> ConversationRepository::read(std::string projectId,
                                                                              std::string conversationId, bool trash) {
  const fs::path folder = directory(projectId, conversationId, trash);
  auto reading = worker_->call(
      [folder, projectId, conversationId] { return readMetadataFile(folder, projectId, conversationId); });
  co_return co_await reading;
}

async::Task<ConversationMetadata> ConversationRepository::update(ConversationMetadata metadata) {
  auto reading = read(metadata.projectId, metadata.id);
  // Reading first makes the update of a trashed or deleted conversation an error instead of a
  // write to its old place. The stored content is not merged: the fields passed in replace it.
  if (!co_await reading) {
    throw ConversationException(ConversationErrorKind::state, "Conversation no longer exists");
  }
  metadata.updatedAt = now();
  auto writing = writeMetadata(metadata);
  co_await writing;
  co_return metadata;
}

async::Task<ConversationMetadata> ConversationRepository::publish(ConversationMetadata metadata) {
  std::unique_ptr<velmor::agent::FileSessionStore> sessions = store(metadata);
  auto reading = sessions->read(metadata.id);
  const std::optional<velmor::agent::SessionSnapshot> snapshot = co_await reading;
  // The journal decides, not the caller: a conversation without a saved user message stays
  // pending.
  if (!hasUserMessage(snapshot)) {
    throw ConversationException(ConversationErrorKind::state, "Conversation has no saved user message");
  }
  metadata.pending = false;
  metadata.updatedAt = now();
  auto writing = writeMetadata(metadata);
  co_await writing;
  // Forgotten only after the write succeeded, so after a failed one the conversation is still
  // spared by list.
  begun_.erase(metadata.id);
  co_return metadata;
}

// Publishes a pending conversation that has a user message and returns it, or removes the folder
// of one that has none. An empty result means removed or skipped. A failure while publishing or
// removing is thrown on and so ends the listing too.
async::Task<std::optional<ConversationMetadata>> ConversationRepository::settleLeftOver(ConversationMetadata metadata) {
  std::unique_ptr<velmor::agent::FileSessionStore> sessions = store(metadata);
  std::optional<velmor::agent::SessionSnapshot> snapshot;
  std::optional<velmor::agent::SessionLease> lease;
  try {
    auto reading = sessions->read(metadata.id);
    snapshot = co_await reading;
    if (!hasUserMessage(snapshot)) {
      // Only the one writer of the session may decide it is abandoned: a conversation another
      // process (or this one) is writing is left alone, and its journal is read again under the lock.
      auto acquiring = sessions->acquire(metadata.id);
      lease = co_await acquiring;
      auto again = sessions->read(metadata.id);
      snapshot = co_await again;
    }
  } catch (...) {
    // A read that failed, or a journal held by another writer: this listing skips it.
    co_return std::nullopt;
  }
  // The failure is held back because co_await is not allowed in a catch handler, and the lease has
  // to be released before it is rethrown.
  std::exception_ptr failure;
  std::optional<ConversationMetadata> kept;
  try {
    if (hasUserMessage(snapshot)) {
      if (lease) {
        // A message turned up between the first read and the lock. The exchange empties lease
        // before the release starts, so the release further down does not run a second time for
        // it.
        auto releasing = sessions->release(metadata.id, *std::exchange(lease, std::nullopt));
        co_await releasing;
      }
      auto publishing = publish(metadata);
      kept = co_await publishing;
    } else {
      // The lease is still held here, which keeps other writers out of the session while its
      // folder is removed.
      auto removing =
          worker_->call([folder = directory(metadata.projectId, metadata.id)] { detail::removeTree(folder); });
      co_await removing;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (lease) {
    auto releasing = sessions->release(metadata.id, *lease);
    co_await releasing;
  }
  if (failure) std::rethrow_exception(failure);
  co_return kept;
}

async::Task<std::vector<ConversationMetadata>> ConversationRepository::list(std::string projectId, bool trash) {
  auto scanning = worker_->call(
      [folder = projectFolder(projectId, trash), projectId] { return scanProjectFolder(folder, projectId); });
  std::vector<ConversationMetadata> scanned = co_await scanning;
  std::vector<ConversationMetadata> listed;
  listed.reserve(scanned.size());
  for (ConversationMetadata& metadata : scanned) {
    // The trash is shown as it is: pending entries are listed there too and nothing is settled.
    if (trash || !metadata.pending) {
      listed.push_back(std::move(metadata));
    } else if (!begun_.contains(metadata.id)) {
      auto settling = settleLeftOver(std::move(metadata));
      // A conversation published here gets the current time as updatedAt, so it moves towards the
      // front of the list.
      if (std::optional<ConversationMetadata> published = co_await settling) listed.push_back(std::move(*published));
    }
  }
  // Newest first; selected relies on this order when it takes the front entry.
  std::ranges::sort(listed, std::ranges::greater{}, &ConversationMetadata::updatedAt);
  co_return listed;
}

async::Task<void> ConversationRepository::select(std::string projectId, std::optional<std::string> conversationId) {
  if (conversationId) {
    auto reading = read(projectId, *conversationId);
    // Only a live conversation can be selected; one in the trash is refused like an unknown id.
    if (!co_await reading) {
      throw ConversationException(ConversationErrorKind::argument,
                                  "Invalid argument (conversationId): \"" + *conversationId + "\"", "conversationId",
                                  *conversationId);
    }
  }
  project::ObjectWriter state(2);
  // rememberedId accepts no version but this one, so the two must change together.
  state.add("version", 1).add("conversationId", conversationId ? Json(*conversationId) : Json());
  auto writing =
      worker_->call([file = projectFolder(projectId, false) / kStateFile, text = project::writeJson(state.done()),
                     hooks = hooks_] { detail::replaceFile(file, text, hooks); });
  co_await writing;
}

async::Task<std::optional<std::string>> ConversationRepository::selected(std::string projectId) {
  std::optional<std::string> remembered;
  try {
    auto reading = worker_->call([file = projectFolder(projectId, false) / kStateFile] { return rememberedId(file); });
    remembered = co_await reading;
    if (remembered) {
      auto live = read(projectId, *remembered);
      // The remembered id counts only while its conversation is still live.
      if (co_await live) co_return remembered;
    }
  } catch (const ConversationException&) {
  } catch (const fs::filesystem_error&) {}
  auto listing = list(projectId);
  const std::vector<ConversationMetadata> conversations = co_await listing;
  if (conversations.empty()) co_return std::nullopt;
  co_return conversations.front().id;
}

async::Task<void> ConversationRepository::trash(std::string projectId, std::string conversationId) {
  const fs::path live = directory(projectId, conversationId);
  const fs::path trashed = directory(projectId, conversationId, true);
  auto checking = worker_->call([live] { return fs::exists(live); });
  // Nothing to move is not an error, unlike in restore.
  if (!co_await checking) co_return;
  // Asked before the move: afterwards the conversation is no longer live, and selected would name
  // another one or none.
  auto selecting = selected(projectId);
  const bool wasSelected = co_await selecting == conversationId;
  auto moving = worker_->call([live, trashed] {
    // A rename does not create the parent folder, which is missing until the project's first
    // conversation is trashed.
    fs::create_directories(trashed.parent_path());
    detail::renameFolderNoReplace(live, trashed);
  });
  co_await moving;
  if (wasSelected) {
    auto clearing = select(projectId, std::nullopt);
    co_await clearing;
  }
}

async::Task<void> ConversationRepository::restore(std::string projectId, std::string conversationId) {
  const fs::path live = directory(projectId, conversationId);
  const fs::path trashed = directory(projectId, conversationId, true);
  // Checks and move are one job, so the coroutine is not suspended between them. The selection
  // stays as it was.
  auto moving = worker_->call([live, trashed, conversationId] {
    if (!fs::exists(trashed)) {
      throw ConversationException(ConversationErrorKind::argument,
                                  "Invalid argument (conversationId): \"" + conversationId + "\"", "conversationId",
                                  conversationId);
    }
    if (fs::exists(live)) throw ConversationException(ConversationErrorKind::state, "Conversation already exists");
    fs::create_directories(live.parent_path());
    detail::renameFolderNoReplace(trashed, live);
  });
  co_await moving;
}

async::Task<void> ConversationRepository::deletePermanently(std::string projectId, std::string conversationId) {
  auto selecting = selected(projectId);
  // The selection is cleared before the folders go, so state.json does not keep naming a removed
  // conversation. If the removal then fails, the selection is already cleared.
  if (co_await selecting == conversationId) {
    auto clearing = select(projectId, std::nullopt);
    co_await clearing;
  }
  const fs::path live = directory(projectId, conversationId);
  const fs::path trashed = directory(projectId, conversationId, true);
  auto removing = worker_->call([live, trashed] {
    // Both places are tried, and finding neither is no error. entryExists also sees a dangling
    // link, which fs::exists would report as absent.
    for (const fs::path& folder : {live, trashed}) {
      if (detail::entryExists(folder)) detail::removeTree(folder);
    }
  });
  co_await removing;
}

async::Task<fs::path> ConversationLocation::load() {
  auto loading = settings_->load();
  const std::optional<std::string> configured = co_await loading;
  // The default folder is returned without a check that it exists; scanning treats a missing
  // project folder as empty.
  if (!configured) co_return documents_() / "Velmor" / "Conversations";
  const fs::path folder(*configured);
  std::error_code error;
  // A configured folder must already be there. Falling back to the default would make the user's
  // conversations seem to vanish. The error_code overload turns a failed lookup into false, so it
  // ends in the same exception.
  if (!folder.is_absolute() || !fs::is_directory(folder, error)) {
    throw errors::AppException(errors::AppFailure(errors::AppErrorCode::agentLocationUnavailable, *configured));
  }
  co_return folder;
}

const providers::Provider<std::shared_ptr<ConversationLocation>> conversationLocationProvider{
    "conversationLocationProvider", [](providers::Ref& ref) {
      return std::make_shared<ConversationLocation>(
          ref.watch(persistence::conversationLocationSettingsRepositoryProvider), persistence::documentsLookup());
    }};

const providers::FutureProvider<std::shared_ptr<ConversationRepository>> conversationRepositoryProvider{
    "conversationRepositoryProvider", [](providers::Ref& ref) -> async::Task<std::shared_ptr<ConversationRepository>> {
      // The coroutine takes its inputs as parameters, which are kept in its frame. Captures would
      // live in the temporary lambda and be gone after the first suspension. The executor is held
      // by reference and must outlive the load.
      return [](std::shared_ptr<ConversationLocation> location,
                async::Executor& executor) -> async::Task<std::shared_ptr<ConversationRepository>> {
        auto loading = location->load();
        fs::path root = co_await loading;
        co_return std::make_shared<ConversationRepository>(executor, std::move(root));
      }(ref.read(conversationLocationProvider), ref.container().executor());
    }};

}  // namespace velmor::integrations::agent
