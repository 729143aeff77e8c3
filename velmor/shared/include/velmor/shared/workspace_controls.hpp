#pragma once
// Small pieces every workspace view shares: the generation counter that drops stale asynchronous
// results, lists compared by content, and a view that rebuilds only when its selected value
// changes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QtGui/QHideEvent>
#include <QtGui/QShowEvent>
#include <QtWidgets/QWidget>

#include <velmor_providers/change_notifier.hpp>
#include <velmor_ui/colors.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::shared {

template <class Key>
class OperationScope {
 public:
  explicit OperationScope(Key key = {}) : key_(std::move(key)) {}

  // Invalidates, and gives a check that stays true while this operation is the current one.
  [[nodiscard]] std::function<bool()> begin() {
    invalidate();
    return [state = state_, generation = state_->generation] {
      return !state->disposed && state->generation == generation;
    };
  }
  // Gives the generation before the raise.
  std::int64_t invalidate() noexcept { return state_->generation++; }
  // A different key invalidates; an equal one changes nothing.
  void bind(Key key) {
    if (key == key_) return;
    key_ = std::move(key);
    invalidate();
  }
  void dispose() noexcept {
    state_->disposed = true;
    invalidate();
  }
  [[nodiscard]] const Key& key() const noexcept { return key_; }
  [[nodiscard]] std::int64_t generation() const noexcept { return state_->generation; }
  [[nodiscard]] bool disposed() const noexcept { return state_->disposed; }

 private:
  struct State {
    std::int64_t generation = 0;
    bool disposed = false;
  };
  Key key_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A list that equals another when its items are equal, in order.
template <class T>
struct PresentationList {
  std::vector<T> items;
  [[nodiscard]] auto begin() const { return items.begin(); }
  [[nodiscard]] auto end() const { return items.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return items.size(); }
  friend bool operator==(const PresentationList&, const PresentationList&) = default;
};

// Selects one value from a notifier and calls `onChanged` only when it changes (by `==`). It
// listens only while shown: hidden, it holds no subscription and catches up when shown again.
template <class T>
class ListenableSelector final : public QWidget {
 public:
  ListenableSelector(providers::ChangeNotifier* listenable, std::function<T()> selector,
                     std::function<void(const T&)> onChanged, QWidget* parent = nullptr)
      : QWidget(parent),
        listenable_(listenable),
        selector_(std::move(selector)),
        onChanged_(std::move(onChanged)),
        value_(selector_()) {}
  ~ListenableSelector() override { unsubscribe(); }

  [[nodiscard]] const T& value() const noexcept { return value_; }
  [[nodiscard]] bool listening() const noexcept { return listenerId_ != 0; }

  // A different notifier swaps the subscription; the same one keeps it.
  void setListenable(providers::ChangeNotifier* listenable) {
    if (listenable == listenable_) return;
    unsubscribe();
    listenable_ = listenable;
    sync();
    reselect();
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    sync();
    reselect();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    sync();
  }

 private:
  void sync() {
    const bool wanted = listenable_ != nullptr && isVisible();
    if (wanted == listening()) return;
    if (wanted) {
      listenerId_ = listenable_->addListener([this] { reselect(); });
    } else {
      unsubscribe();
    }
  }
  void unsubscribe() noexcept {
    if (listenerId_ != 0 && listenable_ != nullptr) listenable_->removeListener(listenerId_);
    listenerId_ = 0;
  }
  void reselect() {
    T next = selector_();
    if (next == value_) return;
    value_ = std::move(next);
    if (onChanged_) onChanged_(value_);
  }

  providers::ChangeNotifier* listenable_;
  std::function<T()> selector_;
  std::function<void(const T&)> onChanged_;
  T value_;
  providers::ChangeNotifier::ListenerId listenerId_ = 0;
};

}  // namespace velmor::shared

template <class T>
struct std::hash<velmor::shared::PresentationList<T>> {
  std::size_t operator()(const velmor::shared::PresentationList<T>& list) const noexcept {
    std::size_t seed = list.items.size();
    for (const auto& item : list.items)
      seed ^= std::hash<T>{}(item) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

namespace velmor::shared {

// A workspace area's frame: a 1 px divider-coloured border, radius 8, around the child on the
// surface colour; a new surface colour of the theme is reached over 200 ms. A new child goes into
// the same frame; the frame itself is not rebuilt.
class WorkspaceCard final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kSurfaceAnimation{200};

  explicit WorkspaceCard(QWidget* child = nullptr, QWidget* parent = nullptr);
  // The previous child is deleted; the same child again changes nothing.
  void setChild(QWidget* child);
  [[nodiscard]] QWidget* child() const noexcept { return child_; }
  [[nodiscard]] QWidget* frame() const noexcept;
  // The surface colour painted now, part way through an animation.
  [[nodiscard]] ui::Argb surfaceColor() const;
  // The colour behind the card, as the theme in effect gives it. With one, the card paints its
  // rounded corners and edges over it and is opaque, so what lies behind is not painted under it.
  using Backdrop = std::function<ui::Argb(const ui::ThemeData&)>;
  void setBackdrop(Backdrop backdrop);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Frame;
  Frame* frame_;
  QWidget* child_ = nullptr;
};

}  // namespace velmor::shared
