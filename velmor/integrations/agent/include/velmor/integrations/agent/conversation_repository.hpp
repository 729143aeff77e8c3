#pragma once
// The assistant's conversations on disk. Under the root R (the conversation location):
//
//   R/P/C/metadata.json   one conversation (and its agent session's journal files)
//   R/P/state.json        the project's remembered selection
//   R/Trash/P/C/…         a trashed conversation, moved whole
//
// P is the project id's UTF-8 bytes in base64url without "=" (any id makes a folder name); C is
// the conversation id, a version-4 UUID (the all-zero and all-f ids are accepted too). JSON files
// are written compact with their keys in a fixed order and replaced whole through
// "<target>.<uuid>.tmp", flushed to disk with its folder, then renamed: a failed write leaves the
// old file and no temporary one. Deletes never follow links.
//
// A conversation is pending from `begin` until `publish` (its first user message is in its
// journal); the live listing hides the pending conversations begun in this run, publishes those an
// earlier run left with a user message, and deletes those it left without one, but only after a
// successful read of the session and while no other writer holds the session's lock.
//
// Every operation runs its file work on a worker and resumes on the executor; the repository
// takes no locks of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <velmor/errors/app_failure.hpp>
#include <velmor/persistence/settings/settings_repositories.hpp>
#include <velmor_agent/storage/file_session_store.hpp>
#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>
#include <velmor_async/worker.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::agent {

using ConversationTime = std::chrono::sys_time<std::chrono::microseconds>;

// How a conversation operation refused or failed to read. File-system failures are
// std::filesystem::filesystem_error as they come.
enum class ConversationErrorKind : std::uint8_t { argument, state, format, missingKey, nullValue, type };

class ConversationException : public std::runtime_error {
 public:
  ConversationException(ConversationErrorKind kind, const std::string& message, std::string name = {},
                        std::string value = {})
      : std::runtime_error(message), kind_(kind), name_(std::move(name)), value_(std::move(value)) {}
  [[nodiscard]] ConversationErrorKind kind() const noexcept { return kind_; }
  // For argument errors: the argument's name ("conversationId") and the refused value.
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& value() const noexcept { return value_; }

 private:
  ConversationErrorKind kind_;
  std::string name_;
  std::string value_;
};

struct ConversationMetadata {
  std::string id;
  std::string projectId;
  std::string title;
  ConversationTime createdAt;
  ConversationTime updatedAt;
  std::string providerId;
  std::string modelId;
  std::string timelineId;
  bool pending = false;
  // One slot per assistant reply; none where its duration is unknown.
  std::vector<std::optional<std::int64_t>> responseDurationsMs;

  [[nodiscard]] std::string toString() const;
  friend bool operator==(const ConversationMetadata&, const ConversationMetadata&) = default;
};

// "2025-03-04T05:06:07.123Z", with three more digits when the microseconds are not zero.
[[nodiscard]] std::string conversationTimestamp(ConversationTime time);
// ISO 8601; "Z" or an offset gives that zone, none the local time. ConversationException(format).
[[nodiscard]] ConversationTime parseConversationTimestamp(std::string_view text);
// The exact bytes of metadata.json.
[[nodiscard]] std::string conversationMetadataJson(const ConversationMetadata& metadata);

// Files of the tree, and the test hook that fails a replacement between writing and renaming.
struct ConversationFileHooks {
  std::function<void(const std::filesystem::path& temporary)> beforeRename{};
};

class ConversationRepository {
 public:
  using Clock = std::function<ConversationTime()>;

  ConversationRepository(async::Executor& executor, std::filesystem::path root, Clock clock = {},
                         ConversationFileHooks hooks = {});
  ConversationRepository(const ConversationRepository&) = delete;
  ConversationRepository& operator=(const ConversationRepository&) = delete;
  ~ConversationRepository();

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

  // A new pending conversation with a fresh id, the title trimmed.
  [[nodiscard]] async::Task<ConversationMetadata> begin(std::string projectId, std::string title,
                                                        std::string providerId, std::string modelId,
                                                        std::string timelineId);
  // Newest first (equal times in no defined order). Unreadable conversations are skipped.
  [[nodiscard]] async::Task<std::vector<ConversationMetadata>> list(std::string projectId, bool trash = false);
  // None when the folder has no metadata.json; ConversationException(format, "Conversation
  // identity mismatch") for a file of another conversation or project.
  [[nodiscard]] async::Task<std::optional<ConversationMetadata>> read(std::string projectId, std::string conversationId,
                                                                      bool trash = false);
  // Writes the metadata as given with updatedAt now; state "Conversation no longer exists" when
  // it is not in the live tree.
  [[nodiscard]] async::Task<ConversationMetadata> update(ConversationMetadata metadata);
  // Pending false, updatedAt now; state "Conversation has no saved user message" unless its
  // journal holds one.
  [[nodiscard]] async::Task<ConversationMetadata> publish(ConversationMetadata metadata);
  // A new session store over the conversation's live folder.
  [[nodiscard]] std::unique_ptr<velmor::agent::FileSessionStore> store(const ConversationMetadata& metadata) const;
  // Remembers the conversation (none clears); argument "conversationId" when it is not live.
  [[nodiscard]] async::Task<void> select(std::string projectId, std::optional<std::string> conversationId);
  // The remembered conversation while it is live, else the newest live one, else none.
  [[nodiscard]] async::Task<std::optional<std::string>> selected(std::string projectId);
  // Moves the live folder into the trash (nothing when it is gone); clears the selection of it.
  [[nodiscard]] async::Task<void> trash(std::string projectId, std::string conversationId);
  // Argument "conversationId" when it is not in the trash; state "Conversation already exists"
  // when the live folder exists. The selection is left alone.
  [[nodiscard]] async::Task<void> restore(std::string projectId, std::string conversationId);
  // Removes the live and the trashed folder; clears the selection of it.
  [[nodiscard]] async::Task<void> deletePermanently(std::string projectId, std::string conversationId);

  // The conversation's folder (not created); argument "conversationId" for an id not in UUID form.
  [[nodiscard]] std::filesystem::path directory(const std::string& projectId, const std::string& conversationId,
                                                bool trash = false) const;
  // Whether the conversation was begun in this run and not yet published.
  [[nodiscard]] bool begun(const std::string& conversationId) const { return begun_.contains(conversationId); }

 private:
  [[nodiscard]] std::filesystem::path projectFolder(const std::string& projectId, bool trash) const;
  [[nodiscard]] async::Task<void> writeMetadata(ConversationMetadata metadata);
  // The live listing's verdict on a conversation an earlier run left pending.
  [[nodiscard]] async::Task<std::optional<ConversationMetadata>> settleLeftOver(ConversationMetadata metadata);
  [[nodiscard]] ConversationTime now() const;

  async::Executor& executor_;
  std::filesystem::path root_;
  Clock clock_;
  ConversationFileHooks hooks_;
  std::unique_ptr<async::Worker> worker_;
  std::set<std::string> begun_;
};

// Where the conversations live: the configured folder (absolute and existing, else
// errors::AppException agentLocationUnavailable with the configured text), or the Documents
// folder's "Velmor/Conversations" (created by the first write).
class ConversationLocation {
 public:
  ConversationLocation(std::shared_ptr<persistence::ConversationLocationSettingsRepository> settings,
                       std::function<std::filesystem::path()> documents)
      : settings_(std::move(settings)), documents_(std::move(documents)) {}
  [[nodiscard]] async::Task<std::filesystem::path> load();

 private:
  std::shared_ptr<persistence::ConversationLocationSettingsRepository> settings_;
  std::function<std::filesystem::path()> documents_;
};

// Kept alive. The repository is made once per run over the location resolved then.
extern const providers::Provider<std::shared_ptr<ConversationLocation>> conversationLocationProvider;
extern const providers::FutureProvider<std::shared_ptr<ConversationRepository>> conversationRepositoryProvider;

}  // namespace velmor::integrations::agent
