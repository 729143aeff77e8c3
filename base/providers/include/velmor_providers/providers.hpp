#pragma once
// The application's state providers: values computed on demand, cached per container, rebuilt when
// what they watch changes, and disposed when nobody watches them any more.
//
//   Provider<T>            a value computed by `build(Ref&)`
//   NotifierProvider<N>    a `Notifier<T>` object whose `state` the holder sets
//   FutureProvider<T>      an `AsyncValue<T>` filled by an asynchronous build
//   Family<K, P>           one provider per key, by value (`std::hash` and `==`) or by identity
//                          (a pointer key)
//
// Propagation: a changed value (by `==`) rebuilds the dependents that have watchers, lowest first,
// so each rebuilds at most once per change; unwatched dependents are only marked stale and rebuild
// on their next read. A `select` edge rebuilds its dependent only when the selected part changes.
//
// Auto-disposed entries are gone at the end of the task in which the last watcher left (a job
// posted to the executor), unless a keep-alive link is open. Every build gets an `AliveToken`
// that turns false when the entry rebuilds or is disposed: asynchronous builds check it after each
// await before touching the state.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <velmor_async/executor.hpp>
#include <velmor_async/task.hpp>

namespace velmor::providers {

class ProviderContainer;
class Ref;
template <class K, class P>
class Family;

class ProviderException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
  ~ProviderException() override;
};

// True while the build that took it is current and its entry alive.
class AliveToken {
 public:
  AliveToken() = default;
  explicit AliveToken(std::shared_ptr<const bool> alive) : alive_(std::move(alive)) {}
  [[nodiscard]] bool alive() const noexcept { return alive_ && *alive_; }
  explicit operator bool() const noexcept { return alive(); }

 private:
  std::shared_ptr<const bool> alive_;
};

// The state of an asynchronous value. `value` keeps the last data while reloading and after a
// failure.
template <class T>
struct AsyncValue {
  std::optional<T> value;
  std::exception_ptr error;
  bool isLoading = true;

  [[nodiscard]] bool hasValue() const noexcept { return value.has_value(); }
  [[nodiscard]] bool hasError() const noexcept { return error != nullptr; }
  friend bool operator==(const AsyncValue& a, const AsyncValue& b) {
    return a.isLoading == b.isLoading && a.error == b.error && a.value == b.value;
  }
};

namespace detail {

struct Entry;

struct Edge {
  Entry* dependent = nullptr;
  Entry* dependency = nullptr;
  // Null: any change of the dependency counts; else says whether the selected part changed.
  std::function<bool()> changed;
};

struct Listener {
  std::function<void()> onChange;
  bool removed = false;
};

template <class K>
std::string keyText(const K& key) {
  if constexpr (std::is_pointer_v<K>) {
    std::ostringstream out;
    out << static_cast<const void*>(key);
    return out.str();
  } else if constexpr (requires(std::ostream& o) { o << key; }) {
    std::ostringstream out;
    out << key;
    return out.str();
  } else {
    return "?";
  }
}

}  // namespace detail

class ProviderBase {
 public:
  ProviderBase(const ProviderBase&) = delete;
  ProviderBase& operator=(const ProviderBase&) = delete;
  virtual ~ProviderBase();

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& keyText() const noexcept { return keyText_; }
  // "name" or "name(key)", for diagnostics.
  [[nodiscard]] std::string describe() const { return keyText_.empty() ? name_ : name_ + "(" + keyText_ + ")"; }
  [[nodiscard]] bool autoDispose() const noexcept { return autoDispose_; }
  [[nodiscard]] const void* family() const noexcept { return family_; }

 protected:
  ProviderBase(std::string name, bool autoDispose) : name_(std::move(name)), autoDispose_(autoDispose) {}

 private:
  friend class ProviderContainer;
  template <class K, class P>
  friend class Family;
  [[nodiscard]] virtual std::shared_ptr<detail::Entry> makeEntry() const = 0;

  std::string name_;
  std::string keyText_;
  bool autoDispose_;
  const void* family_ = nullptr;
};

namespace detail {

struct Entry {
  explicit Entry(const ProviderBase& p) : provider(&p) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  virtual ~Entry();

  // Runs the build; true when the value changed.
  virtual bool rebuild(Ref& ref) = 0;

  [[nodiscard]] bool watched() const noexcept { return !dependents.empty() || liveListeners > 0; }

  const ProviderBase* provider;
  ProviderContainer* container = nullptr;
  std::vector<std::shared_ptr<Edge>> dependencies;
  std::vector<Edge*> dependents;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::size_t liveListeners = 0;
  std::vector<std::function<void()>> disposers;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::exception_ptr failure;  // the last build's failure, rethrown on read
  std::size_t keepAliveLinks = 0;
  std::size_t builds = 0;
  int depth = 0;
  bool stale = true;
  bool building = false;
  bool disposed = false;
  bool disposalPosted = false;
};

template <class T>
struct ValueEntry : Entry {
  using Entry::Entry;
  std::optional<T> value;
  std::optional<T> previous;

  bool store(T next) {
    if (value && *value == next) return false;
    previous = std::move(value);
    value = std::move(next);
    return true;
  }
};

template <class T>
struct ComputedEntry final : ValueEntry<T> {
  ComputedEntry(const ProviderBase& p, std::function<T(Ref&)> b) : ValueEntry<T>(p), build(std::move(b)) {}
  bool rebuild(Ref& ref) override { return this->store(build(ref)); }
  std::function<T(Ref&)> build;
};

}  // namespace detail

// Closes on destruction: the entry may then be disposed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { close(); }
  void close() noexcept;
  [[nodiscard]] bool active() const noexcept { return !entry_.expired() && listener_ && !listener_->removed; }

 private:
  friend class ProviderContainer;
  Subscription(std::weak_ptr<detail::Entry> e, std::shared_ptr<detail::Listener> l)
      : entry_(std::move(e)), listener_(std::move(l)) {}
  std::weak_ptr<detail::Entry> entry_;
  std::shared_ptr<detail::Listener> listener_;
};

// Keeps an auto-disposed entry alive without watching it.
class KeepAliveLink {
 public:
  KeepAliveLink() = default;
  KeepAliveLink(KeepAliveLink&& other) noexcept { *this = std::move(other); }
  KeepAliveLink& operator=(KeepAliveLink&& other) noexcept;
  ~KeepAliveLink() { close(); }
  void close() noexcept;

 private:
  friend class Ref;
  explicit KeepAliveLink(std::weak_ptr<detail::Entry> e) : entry_(std::move(e)) {}
  std::weak_ptr<detail::Entry> entry_;
};

// A replacement build for one provider, given to the root container.
struct Override {
  const ProviderBase* provider;
  std::function<std::shared_ptr<detail::Entry>()> makeEntry;
};

class ProviderContainer {
 public:
  explicit ProviderContainer(async::Executor& executor, std::vector<Override> overrides = {});
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;
  // Disposes every entry, dependents first.
  ~ProviderContainer();

  template <class P>
  const typename P::Value& read(const P& provider) {
    auto& entry = fresh(provider);
    return valueOf<typename P::Value>(entry);
  }

  // `onChange(previous, next)` on every change; `previous` is null for the first value.
  template <class P>
  [[nodiscard]] Subscription listen(const P& provider,
                                    std::function<void(const typename P::Value*, const typename P::Value&)> onChange,
                                    bool fireImmediately = false) {
    using V = typename P::Value;
    auto& entry = fresh(provider);
    auto* typed = static_cast<detail::ValueEntry<V>*>(&entry);
    auto listener = std::make_shared<detail::Listener>();
    listener->onChange = [typed, onChange] { onChange(typed->previous ? &*typed->previous : nullptr, *typed->value); };
    if (fireImmediately) onChange(nullptr, valueOf<V>(entry));
    return addListener(entry, std::move(listener));
  }

  // Like `listen`, on the part `select` picks, called only when that part changes (by `==`).
  template <class P, class F>
  [[nodiscard]] auto listenSelect(
      const P& provider, F select,
      std::function<void(const std::invoke_result_t<F, const typename P::Value&>&)> onChange) -> Subscription {
    using V = typename P::Value;
    using S = std::invoke_result_t<F, const V&>;
    auto& entry = fresh(provider);
    auto* typed = static_cast<detail::ValueEntry<V>*>(&entry);
    auto last = std::make_shared<S>(select(valueOf<V>(entry)));
    auto listener = std::make_shared<detail::Listener>();
    listener->onChange = [typed, select, last, onChange] {
      S next = select(*typed->value);
      if (next == *last) return;
      *last = std::move(next);
      onChange(*last);
    };
    return addListener(entry, std::move(listener));
  }

  // Rebuilds the entry now when watched, else on its next read. False when there is none.
  bool invalidate(const ProviderBase& provider);
  // Invalidates every entry of `family`; gives how many there were.
  template <class K, class P>
  std::size_t invalidate(const Family<K, P>& family) {
    return invalidateFamily(&family);
  }

  template <class P>
  typename P::NotifierType& notifier(const P& provider) {
    auto& entry = fresh(provider);
    return *static_cast<typename P::EntryType&>(entry).notifier;
  }

  [[nodiscard]] bool exists(const ProviderBase& provider) const { return entries_.contains(&provider); }
  // How many times the provider's entry has built, 0 when it has none.
  [[nodiscard]] std::size_t buildCount(const ProviderBase& provider) const;
  // "name(key)" of every entry, for diagnostics.
  [[nodiscard]] std::vector<std::string> describeEntries() const;
  [[nodiscard]] async::Executor& executor() const noexcept { return executor_; }

  // Called when an entry is disposed, with its description; for diagnostics and tests.
  std::function<void(const std::string&)> onEntryDisposed;

 private:
  friend class Ref;
  friend class Subscription;
  friend class KeepAliveLink;
  template <class T>
  friend class Notifier;
  template <class T>
  friend class FutureProvider;

  template <class V>
  static const V& valueOf(detail::Entry& entry) {
    if (entry.failure) std::rethrow_exception(entry.failure);
    return *static_cast<detail::ValueEntry<V>&>(entry).value;
  }

  detail::Entry& entryFor(const ProviderBase& provider);
  detail::Entry& fresh(const ProviderBase& provider);
  void build(detail::Entry& entry);
  // After the entry's value changed outside a build: tells listeners and dependents.
  void changed(detail::Entry& entry);
  void schedule(detail::Entry& entry);
  void flush();
  void maybeDispose(detail::Entry& entry);
  void dispose(detail::Entry& entry);
  std::size_t invalidateFamily(const void* family);
  Subscription addListener(detail::Entry& entry, std::shared_ptr<detail::Listener> listener);
  void listenerClosed(detail::Entry& entry);
  void keepAliveClosed(detail::Entry& entry);

  async::Executor& executor_;
  std::unordered_map<const ProviderBase*, Override> overrides_;
  std::unordered_map<const ProviderBase*, std::shared_ptr<detail::Entry>> entries_;
  std::map<std::pair<int, std::uint64_t>, detail::Entry*> pending_;
  std::unordered_map<detail::Entry*, std::uint64_t> pendingOrder_;
  std::uint64_t nextOrder_ = 0;
  bool flushing_ = false;
  bool destroying_ = false;
};

// What a build sees of the container.
class Ref {
 public:
  Ref(ProviderContainer& container, detail::Entry& entry) : container_(container), entry_(entry) {}

  // The provider's value; a change of it rebuilds this entry.
  template <class P>
  const typename P::Value& watch(const P& provider) {
    auto& dependency = dependOn(provider, nullptr);
    return ProviderContainer::valueOf<typename P::Value>(dependency);
  }

  // The part of the provider's value that `select` picks; only a change of that part (by `==`)
  // rebuilds this entry.
  template <class P, class F>
  auto select(const P& provider, F select) -> std::invoke_result_t<F, const typename P::Value&> {
    using V = typename P::Value;
    using S = std::invoke_result_t<F, const V&>;
    auto& dependency = container_.fresh(provider);
    auto* typed = static_cast<detail::ValueEntry<V>*>(&dependency);
    auto last = std::make_shared<S>(select(ProviderContainer::valueOf<V>(dependency)));
    dependOn(provider, [typed, select, last] { return !typed->value || select(*typed->value) != *last; });
    return *last;
  }

  // The provider's value, without depending on it.
  template <class P>
  const typename P::Value& read(const P& provider) {
    return container_.read(provider);
  }

  void onDispose(std::function<void()> callback) { entry_.disposers.push_back(std::move(callback)); }
  [[nodiscard]] KeepAliveLink keepAlive();
  [[nodiscard]] AliveToken token() const { return AliveToken(entry_.alive); }
  void invalidateSelf() { container_.invalidate(*entry_.provider); }
  [[nodiscard]] ProviderContainer& container() const noexcept { return container_; }

 private:
  detail::Entry& dependOn(const ProviderBase& provider, std::function<bool()> changed);

  ProviderContainer& container_;
  detail::Entry& entry_;
};

template <class T>
class Provider final : public ProviderBase {
 public:
  using Value = T;
  using Build = std::function<T(Ref&)>;

  Provider(std::string name, Build build, bool autoDispose = false)
      : ProviderBase(std::move(name), autoDispose), build_(std::move(build)) {}

  [[nodiscard]] Override overrideWith(Build build) const {
    return {this, [this, build] { return std::make_shared<detail::ComputedEntry<T>>(*this, build); }};
  }
  [[nodiscard]] Override overrideWithValue(T value) const {
    return overrideWith([value](Ref&) { return value; });
  }

 private:
  std::shared_ptr<detail::Entry> makeEntry() const override {
    return std::make_shared<detail::ComputedEntry<T>>(*this, build_);
  }
  Build build_;
};

// The holder of a `NotifierProvider`'s state: `build` gives the first state (and the state after
// each rebuild); `setState` replaces it and tells the watchers when it differs.
template <class T>
class Notifier {
 public:
  using Value = T;
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  virtual ~Notifier() = default;

  virtual T build(Ref& ref) = 0;

  [[nodiscard]] const T& state() const { return *entry_->value; }
  void setState(T next) {
    if (entry_ == nullptr || entry_->disposed) throw ProviderException("the notifier's entry is disposed");
    if (entry_->building) throw ProviderException("a notifier cannot set its state while it builds");
    if (!entry_->store(std::move(next))) return;
    entry_->container->changed(*entry_);
  }

 private:
  template <class N>
  friend struct NotifierEntry;
  detail::ValueEntry<T>* entry_ = nullptr;
};

template <class N>
struct NotifierEntry final : detail::ValueEntry<typename N::Value> {
  NotifierEntry(const ProviderBase& p, std::unique_ptr<N> n)
      : detail::ValueEntry<typename N::Value>(p), notifier(std::move(n)) {
    static_cast<Notifier<typename N::Value>&>(*notifier).entry_ = this;
  }
  bool rebuild(Ref& ref) override { return this->store(notifier->build(ref)); }
  std::unique_ptr<N> notifier;
};

template <class N>
class NotifierProvider final : public ProviderBase {
 public:
  using NotifierType = N;
  using Value = typename N::Value;
  using EntryType = NotifierEntry<N>;
  using Create = std::function<std::unique_ptr<N>()>;

  explicit NotifierProvider(
      std::string name, Create create = [] { return std::make_unique<N>(); }, bool autoDispose = false)
      : ProviderBase(std::move(name), autoDispose), create_(std::move(create)) {}

  [[nodiscard]] Override overrideWith(Create create) const {
    return {this, [this, create] { return std::make_shared<EntryType>(*this, create()); }};
  }

 private:
  std::shared_ptr<detail::Entry> makeEntry() const override { return std::make_shared<EntryType>(*this, create_()); }
  Create create_;
};

template <class T>
class FutureProvider final : public ProviderBase {
 public:
  using Value = AsyncValue<T>;
  using Build = std::function<async::Task<T>(Ref&)>;

  FutureProvider(std::string name, Build build, bool autoDispose = false)
      : ProviderBase(std::move(name), autoDispose), build_(std::move(build)) {}

  [[nodiscard]] Override overrideWith(Build build) const {
    return {this, [this, build] { return std::make_shared<AsyncEntry>(*this, build); }};
  }

 private:
  struct AsyncEntry final : detail::ValueEntry<Value> {
    AsyncEntry(const ProviderBase& p, Build b) : detail::ValueEntry<Value>(p), build(std::move(b)) {}
    bool rebuild(Ref& ref) override {
      std::optional<Value> before = this->value;
      Value loading;
      if (before) loading.value = before->value;
      this->store(std::move(loading));
      // An eager task may finish inside this call: its result then replaces the loading state.
      settle(build(ref), ref.token(), this).detach();
      this->previous = std::move(before);
      return !(this->previous && *this->previous == *this->value);
    }
    static async::Task<> settle(async::Task<T> task, AliveToken token, AsyncEntry* self) {
      Value next;
      try {
        next.value = co_await std::move(task);
      } catch (...) {
        next.error = std::current_exception();
      }
      if (!token.alive()) co_return;
      if (!next.value && self->value) next.value = self->value->value;
      next.isLoading = false;
      if (self->building) {
        self->store(std::move(next));  // finished synchronously, inside the build
        co_return;
      }
      if (self->store(std::move(next))) self->container->changed(*self);
    }
    Build build;
  };

  std::shared_ptr<detail::Entry> makeEntry() const override { return std::make_shared<AsyncEntry>(*this, build_); }
  Build build_;
};

// One provider per key. `make(key)` builds the provider of a key the first time it is asked for.
// The family keeps its providers, so a key always names the same provider.
template <class K, class P>
class Family {
 public:
  using Make = std::function<std::unique_ptr<P>(const K&)>;
  Family(std::string name, Make make) : name_(std::move(name)), make_(std::move(make)) {}
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const P& operator()(const K& key) const {
    auto found = providers_.find(key);
    if (found != providers_.end()) return *found->second;
    auto provider = make_(key);
    provider->name_ = name_;
    provider->keyText_ = detail::keyText(key);
    provider->family_ = this;
    return *providers_.emplace(key, std::move(provider)).first->second;
  }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
  Make make_;
  mutable std::unordered_map<K, std::unique_ptr<P>> providers_;
};

}  // namespace velmor::providers
