#pragma once
// The conversation tree's file work, run on the repository's worker: plain functions over paths
// that fail with std::filesystem::filesystem_error or ConversationException.

#include <filesystem>
#include <optional>
#include <string>

#include <velmor/integrations/agent/conversation_repository.hpp>
#include <velmor_project/json.hpp>

namespace velmor::integrations::agent::detail {

// ConversationException(argument) "conversationId" unless the id is in UUID form.
void checkConversationId(const std::string& id);

// By the reading rules of metadata.json; the identity must be the folder's.
[[nodiscard]] ConversationMetadata decodeConversationMetadata(const project::Json& stored, const std::string& projectId,
                                                              const std::string& conversationId);

// The file's bytes, or none when there is no such file.
[[nodiscard]] std::optional<std::string> readFileIfPresent(const std::filesystem::path& file);
// ConversationException(format) for text that is not JSON.
[[nodiscard]] project::Json parseJsonText(const std::string& text);
// The file's text as JSON; a missing file is a file-system error.
[[nodiscard]] project::Json readJsonFile(const std::filesystem::path& file);

// Writes the text to "<target>.<uuid>.tmp", flushes it and its folder, and renames it over the
// target; the temporary file is gone afterwards whatever happened.
void replaceFile(const std::filesystem::path& target, const std::string& text, const ConversationFileHooks& hooks);

// Renames a folder onto a path that must not exist (as a rename does on Windows).
void renameFolderNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the entry and, for a real folder, its content; links are removed, never followed.
void removeTree(const std::filesystem::path& path);

// Whether there is an entry of any kind (a link counts, whatever it points at).
[[nodiscard]] bool entryExists(const std::filesystem::path& path);

}  // namespace velmor::integrations::agent::detail
