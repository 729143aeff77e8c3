#pragma once
// Waits for the first of several Qt signals of one watched object. The race lives in the awaiting
// frame; its connections end with it. The winner is handed over through the current executor, so
// the awaiting task never resumes inside the sender's signal emission (where deleting the sender
// would be unsafe). When the watched object is gone by the time the winner is handed over (its
// destructor may emit other signals first), the outcome is `destroyed`, whatever signal won.

#include <memory>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <velmor_async/executor.hpp>
#include <velmor_async/shared_future.hpp>

namespace velmor::async_qt::detail {

// Hands `deliver` to the current executor, or runs it now when there is none.
template <class F>
void handOver(F deliver) {
  if (async::Executor* executor = async::Executor::current()) {
    executor->post(std::move(deliver));
  } else {
    deliver();
  }
}

class SignalRace {
 public:
  static constexpr int destroyed = -1;

  explicit SignalRace(QObject& watched) : self_(std::make_shared<SignalRace*>(this)), watched_(&watched) {
    on(&watched, &QObject::destroyed, destroyed);
  }
  SignalRace(const SignalRace&) = delete;
  SignalRace& operator=(const SignalRace&) = delete;
  ~SignalRace() {
    for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
  }

  template <class Sender, class Signal>
  void on(Sender* sender, Signal signal, int outcome) {
    connections_.push_back(QObject::connect(sender, signal, [this, outcome] { settle(outcome); }));
  }

  [[nodiscard]] async::SharedFuture<int> winner() const { return completer_.future(); }

  void settle(int outcome) {
    if (settled_) return;
    settled_ = true;
    handOver([alive = std::weak_ptr<SignalRace*>(self_), outcome] {
      if (auto race = alive.lock()) {
        (*race)->completer_.complete((*race)->watched_.isNull() ? destroyed : outcome);
      }
    });
  }

 private:
  std::shared_ptr<SignalRace*> self_;
  QPointer<QObject> watched_;
  async::Completer<int> completer_;
  std::vector<QMetaObject::Connection> connections_;
  bool settled_ = false;
};

}  // namespace velmor::async_qt::detail
