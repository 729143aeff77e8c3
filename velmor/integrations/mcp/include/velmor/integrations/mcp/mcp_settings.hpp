#pragma once
// The MCP endpoint's settings holder: whether the endpoint is served, its loopback port and the
// token a client sends first. The first read loads the stored value (validated) or, when nothing
// is stored, makes the defaults with a new token and stores them. Changes run one at a time on
// the holder's write queue: validated, written only when they differ, published once stored.
// UI thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/persistence/settings/settings_write_queue.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::integrations::mcp {

using persistence::McpSettingsValue;

inline constexpr std::int64_t kDefaultMcpPort = 47831;
inline constexpr std::size_t kMinimumTokenLength = 32;
inline constexpr std::size_t kMaximumTokenLength = 1024;

// 32 bytes of getrandom(2) in the URL-safe Base64 alphabet with "=" padding: 44 characters, the
// last "=". timeline::StateFailure "Secure random source unavailable" when the kernel refuses.
[[nodiscard]] std::string generateMcpToken();

// Valid UTF-8 of 32 to 1024 characters (code points) without carriage return or line feed.
[[nodiscard]] bool isAcceptableMcpToken(std::string_view token) noexcept;

// timeline::ArgumentFailure "Invalid MCP configuration" unless the port is 1 to 65535 and the
// token acceptable. The message never carries the value.
void validateMcpSettings(const McpSettingsValue& value);

class McpSettings final : public providers::Notifier<providers::AsyncValue<McpSettingsValue>> {
 public:
  Value build(providers::Ref& ref) override;

  // Without a port the current one is kept. Fails with the load's error (a stored value that
  // does not validate included), the validation error, or the repository's error; a failure
  // changes nothing.
  async::Task<void> saveSettings(bool enabled, std::optional<std::int64_t> port = std::nullopt);

  // The completion of the current build's load (or the stored defaults).
  [[nodiscard]] async::SharedFuture<McpSettingsValue> loaded() const { return loaded_; }

 private:
  static async::Task<void> load(McpSettings* self, std::shared_ptr<persistence::McpSettingsRepository> repository,
                                providers::AliveToken token, async::Completer<McpSettingsValue> done);
  async::Task<void> apply(bool enabled, std::optional<std::int64_t> port, providers::AliveToken token);

  providers::ProviderContainer* container_ = nullptr;
  providers::AliveToken token_;
  async::SharedFuture<McpSettingsValue> loaded_;
  std::optional<persistence::SettingsWriteQueue> queue_;
  std::optional<Value> settledInBuild_;
  bool building_ = false;
};

extern const providers::NotifierProvider<McpSettings> mcpSettingsProvider;

}  // namespace velmor::integrations::mcp
