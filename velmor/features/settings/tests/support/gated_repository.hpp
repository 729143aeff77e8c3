#pragma once
// A setting's database repository with a gate before its load and its save, and a save that can
// be made to fail, to hold a field in its loading or saving state.

#include <memory>
#include <optional>
#include <stdexcept>

#include <velmor/persistence/settings/settings_repositories.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>

namespace velmor::features::settings::testing {

class SettingGate {
 public:
  [[nodiscard]] async::SharedFuture<void> future() const { return completer_->future(); }
  void open() {
    if (!opened_) completer_->complete();
    opened_ = true;
  }

 private:
  std::shared_ptr<async::Completer<void>> completer_ = std::make_shared<async::Completer<void>>();
  bool opened_ = false;
};

template <class Base, class Inner, class V>
class GatedSettingRepository final : public Base {
 public:
  explicit GatedSettingRepository(persistence::AppDatabase& database) : inner_(database) {}

  async::Task<V> load() override {
    if (loadGate) {
      auto waiting = loadGate->future();
      co_await waiting;
    }
    auto loading = inner_.load();
    co_return co_await loading;
  }
  async::Task<void> save(V value) override {
    ++saves;
    if (saveGate) {
      auto waiting = saveGate->future();
      co_await waiting;
    }
    if (failSaves) throw std::runtime_error("The disk is full");
    auto saving = inner_.save(value);
    co_await saving;
  }

  std::optional<SettingGate> loadGate;
  std::optional<SettingGate> saveGate;
  bool failSaves = false;
  int saves = 0;

 private:
  Inner inner_;
};

}  // namespace velmor::features::settings::testing
