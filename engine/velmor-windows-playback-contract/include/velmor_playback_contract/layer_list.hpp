#pragma once
// LayerList: a plan's layers held as shared records and read as values.
//
// A list is a vector of references to layers. Copying a list copies the references, so a plan made
// from another by a patch shares every layer it keeps, and the session's plan and its canvas's
// plan share all of theirs. Every read is read-only (`const T&`, also on a non-const list), so
// reading never copies. Writing goes through `modify` alone, which first gives this list its own
// copy of that one layer when another holder shares it: a list never changes under another
// holder. Equality compares values (a shared layer equals itself at once).

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace velmor::playback_contract {

template <class T>
class LayerList {
  using Slots = std::vector<std::shared_ptr<T>>;

 public:
  using value_type = T;
  using Ref = std::shared_ptr<const T>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;

    const_iterator() = default;
    explicit const_iterator(typename Slots::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    typename Slots::const_iterator at_;
  };
  using iterator = const_iterator;

  LayerList() = default;
  // Plans and tests build their layers as values first.
  LayerList(std::vector<T> items) {  // NOLINT(google-explicit-constructor)
    slots_.reserve(items.size());
    for (T& item : items) slots_.push_back(std::make_shared<T>(std::move(item)));
  }
  LayerList(std::initializer_list<T> items) {
    slots_.reserve(items.size());
    for (const T& item : items) slots_.push_back(std::make_shared<T>(item));
  }

  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }
  [[nodiscard]] bool empty() const noexcept { return slots_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(slots_.begin()); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(slots_.end()); }
  [[nodiscard]] const T& operator[](std::size_t i) const { return *slots_[i]; }
  [[nodiscard]] const T& front() const { return *slots_.front(); }
  [[nodiscard]] const T& back() const { return *slots_.back(); }
  // The shared record at `i`.
  [[nodiscard]] Ref ref(std::size_t i) const { return slots_[i]; }
  // Whether item `i` is the very record of `other`'s item `j`.
  [[nodiscard]] bool shares(std::size_t i, const LayerList& other, std::size_t j) const noexcept {
    return slots_[i] == other.slots_[j];
  }

  // Writable access: this list's own copy of the layer.
  [[nodiscard]] T& modify(std::size_t i) {
    auto& slot = slots_[i];
    if (slot.use_count() != 1) slot = std::make_shared<T>(std::as_const(*slot));
    return *slot;
  }
  // Every layer writable in turn, as `modify` gives it (`for (T& layer : list.modify_all())`).
  class Modifying {
   public:
    class iterator {
     public:
      iterator(LayerList* list, std::size_t at) : list_(list), at_(at) {}
      T& operator*() const { return list_->modify(at_); }
      iterator& operator++() { return ++at_, *this; }
      friend bool operator==(const iterator&, const iterator&) = default;

     private:
      LayerList* list_;
      std::size_t at_;
    };
    explicit Modifying(LayerList& list) : list_(&list) {}
    [[nodiscard]] iterator begin() const { return iterator(list_, 0); }
    [[nodiscard]] iterator end() const { return iterator(list_, list_->size()); }

   private:
    LayerList* list_;
  };
  [[nodiscard]] Modifying modify_all() { return Modifying(*this); }

  void reserve(std::size_t n) { slots_.reserve(n); }
  void clear() noexcept { slots_.clear(); }
  void push_back(T item) { slots_.push_back(std::make_shared<T>(std::move(item))); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return *slots_.emplace_back(std::make_shared<T>(std::forward<Args>(args)...));
  }
  // Another list's record, shared.
  void push_shared(const LayerList& other, std::size_t j) { slots_.push_back(other.slots_[j]); }
  void pop_back() { slots_.pop_back(); }
  void resize(std::size_t n) {
    if (n < slots_.size()) {
      slots_.resize(n);
      return;
    }
    while (slots_.size() < n) slots_.push_back(std::make_shared<T>());
  }
  // Drops the layers `pred` holds for; the count dropped.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    return std::erase_if(slots_, [&](const std::shared_ptr<T>& slot) { return pred(std::as_const(*slot)); });
  }

  friend bool operator==(const LayerList& a, const LayerList& b) {
    return std::ranges::equal(a.slots_, b.slots_, [](const std::shared_ptr<T>& x, const std::shared_ptr<T>& y) {
      return x == y || *x == *y;
    });
  }

 private:
  Slots slots_;
};

}  // namespace velmor::playback_contract
