#pragma once
// The UI side of the update plug-in: `Pramol` over the channel "pramol".
//
// Built with the Windows policy (or none), it holds the "ready" map from the start, so a policy
// that breaks a rule fails the constructor. `initialize` installs the handler of the plug-in's
// "statusChanged" calls and sends "ready" once; a failed "ready" is forgotten, so the next
// `initialize` sends it again. Every status the plug-in sends comes out of `events` (broadcast).
//
// Refusals of the plug-in arrive as `ChannelException`s with its code and message; a missing
// plug-in (or no messenger) as `MissingHandlerException`. After `dispose` every call throws
// PramolStateError "Pramol is disposed". UI thread only; calls may be in flight when the facade
// goes, and end without touching it.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pramol/update_configuration.hpp>
#include <pramol/update_status.hpp>

#include <velmor_async/shared_future.hpp>
#include <velmor_async/stream.hpp>
#include <velmor_async/task.hpp>
#include <velmor_ui_engine/binary_messenger.hpp>

namespace velmor::pramol {

class PramolStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The messenger the facade sends on by default; the application's entry installs its app end.
// Not owned.
[[nodiscard]] ui_engine::BinaryMessenger* pramolMessenger() noexcept;
void setPramolMessenger(ui_engine::BinaryMessenger* messenger) noexcept;

class Pramol {
 public:
  static constexpr const char* channelName = "pramol";

  explicit Pramol(std::optional<WindowsUpdateConfiguration> windows,
                  ui_engine::BinaryMessenger* messenger = pramolMessenger());
  ~Pramol();
  Pramol(const Pramol&) = delete;
  Pramol& operator=(const Pramol&) = delete;

  [[nodiscard]] async::SharedFuture<void> initialize();
  [[nodiscard]] async::Task<UpdateStatus> status();
  [[nodiscard]] async::Task<void> check();
  [[nodiscard]] async::Task<void> download();
  [[nodiscard]] async::Task<void> validateInstall();
  [[nodiscard]] async::Task<void> setAutomaticChecks(bool enabled);
  // Silent, restarting; an argument holding a NUL throws PramolArgumentError "Invalid restart
  // arguments" before anything is sent.
  [[nodiscard]] async::Task<void> install(std::vector<std::string> restartArguments = {});

  [[nodiscard]] async::Stream<UpdateStatus> events() const;
  void dispose();
  [[nodiscard]] bool disposed() const noexcept;

  // The map "ready" sends.
  [[nodiscard]] const ui_engine::ChannelMap& readyMap() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmor::pramol
