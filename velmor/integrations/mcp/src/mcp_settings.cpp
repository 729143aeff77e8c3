/*
 * Creates, checks, loads and saves the MCP settings: an on/off flag, a port and a token. build
 * starts load, which reads the repository or stores fresh defaults, then publishes the outcome and
 * completes loaded_. saveSettings queues apply, which waits for that load before it changes
 * anything. An alive token guards the notifier after waits, since it may have been disposed of or
 * rebuilt meanwhile.
 */
#include <velmor/integrations/mcp/mcp_settings.hpp>

#include <array>
#include <cerrno>
#include <cstddef>
#include <sys/random.h>

#include <velmor_native_bridge/validation/processing_paths.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::integrations::mcp {

namespace {

constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns three bytes into four characters and pads the last group with '='. The 32 token bytes make
// 11 groups, so 44 characters ending in one '='.
std::string base64Url(const unsigned char* bytes, std::size_t size) {
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t left = size - i;
    // Missing bytes count as zero: the single byte 0xFF gives 0xFF0000, whose first two groups are
    // 63 and 48, hence "_w==".
    const unsigned v = (bytes[i] << 16) | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
    text.push_back(kBase64Url[(v >> 18) & 63]);
    text.push_back(kBase64Url[(v >> 12) & 63]);
    text.push_back(left > 1 ? kBase64Url[(v >> 6) & 63] : '=');
    text.push_back(left > 2 ? kBase64Url[v & 63] : '=');
  }
  return text;
}

// Counts the bytes that do not continue a character: "é" is C3 A9, and only C3 counts. This is
// right only for valid UTF-8, which the caller checks first.
std::size_t codePoints(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

std::string generateMcpToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the array is full.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw timeline::StateFailure("Secure random source unavailable");
    filled += static_cast<std::size_t>(n);
  }
  std::string token = base64Url(bytes.data(), bytes.size());
  // The bytes are the secret too: they do not stay on the stack.
  volatile unsigned char* wipe = bytes.data();
  // Writes through a volatile pointer must be carried out, even though the array is not read
  // again.
  for (std::size_t i = 0; i < bytes.size(); ++i) wipe[i] = 0;
  return token;
}

bool isAcceptableMcpToken(std::string_view token) noexcept {
  // The bridge reads the token as one line, so a line break inside it could never match.
  if (token.find('\r') != std::string_view::npos || token.find('\n') != std::string_view::npos) return false;
  if (!native_bridge::isValidUtf8(token)) return false;
  // The length limits apply to characters, not bytes.
  const std::size_t length = codePoints(token);
  return length >= kMinimumTokenLength && length <= kMaximumTokenLength;
}

void validateMcpSettings(const McpSettingsValue& value) {
  // Port 0 is refused here, although the bridge accepts it, because a configuration with port 0
  // means off.
  if (value.port < 1 || value.port > 65535 || !isAcceptableMcpToken(value.token)) {
    throw timeline::ArgumentFailure("Invalid MCP configuration");
  }
}

McpSettings::Value McpSettings::build(providers::Ref& ref) {
  std::shared_ptr<persistence::McpSettingsRepository> repository =
      ref.watch(persistence::mcpSettingsRepositoryProvider);
  container_ = &ref.container();
  token_ = ref.token();
  // Made once and kept across rebuilds, so changes queued before a rebuild stay in the same queue.
  if (!queue_) queue_.emplace(container_->executor());
  async::Completer<McpSettingsValue> done;
  loaded_ = done.future();
  settledInBuild_.reset();
  // load may finish within the call below. The flag makes it leave its result in settledInBuild_,
  // which build returns, instead of calling setState during the build.
  building_ = true;
  load(this, std::move(repository), token_, std::move(done)).detach();
  building_ = false;
  return settledInBuild_ ? *settledInBuild_ : Value{};
}

async::Task<void> McpSettings::load(McpSettings* self, std::shared_ptr<persistence::McpSettingsRepository> repository,
                                    providers::AliveToken token, async::Completer<McpSettingsValue> done) {
  Value next;
  next.isLoading = false;
  try {
    std::optional<McpSettingsValue> stored = co_await repository->load();
    if (stored) {
      validateMcpSettings(*stored);
      next.value = std::move(*stored);
    } else {
      // Nothing stored yet: a disabled configuration with a new token is saved before it is
      // published, so the next load finds the same token.
      McpSettingsValue defaults{false, kDefaultMcpPort, generateMcpToken()};
      co_await repository->save(defaults);
      next.value = std::move(defaults);
    }
  } catch (...) {
    next.error = std::current_exception();
  }
  // The state first: a change waiting for the load reads it as soon as the load completes.
  const Value outcome = next;
  // Tested before self is touched, as the notifier may be gone by now.
  if (token.alive()) {
    if (self->building_) {
      self->settledInBuild_ = std::move(next);
    } else {
      self->setState(std::move(next));
    }
  }
  // Completed even when the notifier is no longer alive, so that a waiting apply is not left
  // hanging.
  if (outcome.error) {
    done.fail(outcome.error);
  } else {
    done.complete(*outcome.value);
  }
}

async::Task<void> McpSettings::saveSettings(bool enabled, std::optional<std::int64_t> port) {
  // The token is taken when the change is requested, so a change queued before a rebuild or
  // disposal is dropped.
  return queue_->run([this, enabled, port, token = token_]() { return apply(enabled, port, token); });
}

async::Task<void> McpSettings::apply(bool enabled, std::optional<std::int64_t> port, providers::AliveToken token) {
  if (!token.alive()) co_return;
  async::SharedFuture<McpSettingsValue> loaded = loaded_;
  // A failed load is thrown again here, so nothing is saved on top of settings that could not be
  // read.
  co_await loaded;
  if (!token.alive()) co_return;
  if (state().error) std::rethrow_exception(state().error);
  const McpSettingsValue current = *state().value;
  // Without a port the current one stays, and the token is carried over unchanged.
  McpSettingsValue next{enabled, port.value_or(current.port), current.token};
  validateMcpSettings(next);
  if (next == current) co_return;
  std::shared_ptr<persistence::McpSettingsRepository> repository =
      container_->read(persistence::mcpSettingsRepositoryProvider);
  // Saved before it is published: if saving throws, the visible state keeps the old settings.
  co_await repository->save(next);
  if (!token.alive()) co_return;
  Value published;
  published.isLoading = false;
  published.value = std::move(next);
  setState(std::move(published));
}

const providers::NotifierProvider<McpSettings> mcpSettingsProvider{"mcpSettingsProvider"};

}  // namespace velmor::integrations::mcp
