#pragma once
// What the run loop and the session manager need of a session store: the latest snapshot, the
// next revision saved, and the exclusive right to write a session (a lease).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <velmor_agent/session/session_snapshot.hpp>
#include <velmor_async/task.hpp>

namespace velmor::agent {

// An opaque token of one writer's right; only the store that made it reads it.
class SessionLease {
 public:
  struct Token {
    virtual ~Token() = default;
  };
  SessionLease() = default;
  explicit SessionLease(std::shared_ptr<Token> token) noexcept : token_(std::move(token)) {}
  [[nodiscard]] const std::shared_ptr<Token>& token() const noexcept { return token_; }

 private:
  std::shared_ptr<Token> token_;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The latest stored revision, or none for a session never saved.
  virtual async::Task<std::optional<SessionSnapshot>> read(std::string id) = 0;
  // Appends `snapshot` as the revision after `expectedRevision` (none: the session must not
  // exist yet).
  virtual async::Task<void> save(SessionSnapshot snapshot, std::optional<std::int64_t> expectedRevision) = 0;
  virtual async::Task<SessionLease> acquire(std::string id) = 0;
  virtual async::Task<void> release(std::string id, SessionLease lease) = 0;
};

}  // namespace velmor::agent
