#pragma once
// The four one-of-a-list settings as providers: theme mode, palette, language and ruler layout.
//
// Each notifier loads its value from its repository (loading, then data or error) and writes a
// change through its own write queue, one change at a time in the order asked: after the load and
// every earlier change, it compares with the current value (an equal value writes nothing), saves,
// and shows the new value. A notifier that was disposed or rebuilt meanwhile writes nothing.

#include <memory>
#include <optional>

#include <velmor/persistence/settings/settings_providers.hpp>
#include <velmor/persistence/settings/settings_write_queue.hpp>
#include <velmor/settings/enumerations.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::settings {

template <class E, class Repository>
class SettingNotifier : public providers::Notifier<providers::AsyncValue<E>> {
 public:
  using Value = providers::AsyncValue<E>;
  using RepositoryProvider = providers::Provider<std::shared_ptr<Repository>>;

  explicit SettingNotifier(const RepositoryProvider& repository) : repositoryProvider_(repository) {}

  Value build(providers::Ref& ref) override;

  // Ends when the change is written (or was not needed); fails with the load's or the save's error.
  async::Task<void> change(E value);

  // The completion of the current build's load.
  [[nodiscard]] async::SharedFuture<E> loaded() const { return loaded_; }

 private:
  static async::Task<void> load(SettingNotifier* self, std::shared_ptr<Repository> repository,
                                providers::AliveToken token, async::Completer<E> done);
  async::Task<void> apply(E value, providers::AliveToken token);

  const RepositoryProvider& repositoryProvider_;
  providers::ProviderContainer* container_ = nullptr;
  providers::AliveToken token_;
  async::SharedFuture<E> loaded_;
  std::optional<persistence::SettingsWriteQueue> queue_;
  std::optional<Value> settledInBuild_;
  bool building_ = false;
};

class AppearanceSettings final : public SettingNotifier<AppAppearance, persistence::AppearanceSettingsRepository> {
 public:
  AppearanceSettings();
  async::Task<void> setMode(AppAppearance mode) { return change(mode); }
};

class PaletteSettings final : public SettingNotifier<AppPalette, persistence::PaletteSettingsRepository> {
 public:
  PaletteSettings();
  async::Task<void> setPalette(AppPalette palette) { return change(palette); }
};

class LanguageSettings final : public SettingNotifier<AppLanguage, persistence::LanguageSettingsRepository> {
 public:
  LanguageSettings();
  async::Task<void> setLanguage(AppLanguage language) { return change(language); }
};

class TimelineRulerSettings final
    : public SettingNotifier<TimelineRulerTimecodeLayout, persistence::TimelineRulerSettingsRepository> {
 public:
  TimelineRulerSettings();
  async::Task<void> setLayout(TimelineRulerTimecodeLayout layout) { return change(layout); }
};

extern const providers::NotifierProvider<AppearanceSettings> appearanceSettingsProvider;
extern const providers::NotifierProvider<PaletteSettings> paletteSettingsProvider;
extern const providers::NotifierProvider<LanguageSettings> languageSettingsProvider;
extern const providers::NotifierProvider<TimelineRulerSettings> timelineRulerSettingsProvider;

// ---- implementation ----

template <class E, class Repository>
auto SettingNotifier<E, Repository>::build(providers::Ref& ref) -> Value {
  std::shared_ptr<Repository> repository = ref.watch(repositoryProvider_);
  container_ = &ref.container();
  token_ = ref.token();
  if (!queue_) queue_.emplace(container_->executor());
  async::Completer<E> done;
  loaded_ = done.future();
  settledInBuild_.reset();
  building_ = true;
  load(this, std::move(repository), token_, std::move(done)).detach();
  building_ = false;
  return settledInBuild_ ? *settledInBuild_ : Value{};
}

template <class E, class Repository>
async::Task<void> SettingNotifier<E, Repository>::load(SettingNotifier* self, std::shared_ptr<Repository> repository,
                                                       providers::AliveToken token, async::Completer<E> done) {
  Value next;
  next.isLoading = false;
  try {
    next.value = co_await repository->load();
  } catch (...) {
    next.error = std::current_exception();
  }
  // The state first: a change waiting for the load compares with it as soon as the load completes.
  const Value outcome = next;
  if (token.alive()) {  // else rebuilt or disposed: the notifier's state is not this load's
    if (self->building_) {
      self->settledInBuild_ = std::move(next);
    } else {
      self->setState(std::move(next));
    }
  }
  if (outcome.error) {
    done.fail(outcome.error);
  } else {
    done.complete(*outcome.value);
  }
}

template <class E, class Repository>
async::Task<void> SettingNotifier<E, Repository>::change(E value) {
  // The action holds the token and the value; it reaches the notifier only while the token holds.
  return queue_->run([this, value, token = token_]() { return apply(value, token); });
}

template <class E, class Repository>
async::Task<void> SettingNotifier<E, Repository>::apply(E value, providers::AliveToken token) {
  if (!token.alive()) co_return;
  async::SharedFuture<E> loaded = loaded_;
  co_await loaded;
  if (!token.alive()) co_return;
  if (this->state().value == value) co_return;
  std::shared_ptr<Repository> repository = container_->read(repositoryProvider_);
  co_await repository->save(value);
  if (!token.alive()) co_return;
  Value next;
  next.isLoading = false;
  next.value = value;
  this->setState(std::move(next));
}

}  // namespace velmor::settings
