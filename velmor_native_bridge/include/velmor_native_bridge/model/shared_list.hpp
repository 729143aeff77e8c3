#pragma once
// SharedList: an immutable sequence of shared references, held in chunks that lists made from one
// another share.
//
// A list is a vector of chunk references and each chunk's first position. Copying a list copies
// one reference per chunk (a chunk holds 32 to 127 items, a list's last chunk fewer), never the
// items. A list built from another (`Builder::append`) takes the other's whole chunks by
// reference and copies only the items of the chunks it cuts, so a list that differs from another
// in one place costs a few chunks, not its length. Item access is a binary search over the chunk
// starts (O(log c)); iteration is linear; chunk identity tells two lists' shared stretches apart
// without reading them. Nothing changes after construction.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace velmor::native_bridge {

template <class T>
class SharedList {
 public:
  using value_type = std::shared_ptr<const T>;
  using Chunk = std::vector<value_type>;
  using ChunkRef = std::shared_ptr<const Chunk>;
  static constexpr std::size_t kChunkSize = 64;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SharedList::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type&;
    using pointer = const value_type*;

    const_iterator() = default;
    reference operator*() const { return (*list_->chunks_[chunk_])[at_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++at_ == list_->chunks_[chunk_]->size()) {
        ++chunk_;
        at_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.chunk_ == b.chunk_ && a.at_ == b.at_;
    }

   private:
    friend class SharedList;
    const_iterator(const SharedList* list, std::size_t chunk, std::size_t at) : list_(list), chunk_(chunk), at_(at) {}
    const SharedList* list_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  class Builder;

  SharedList() = default;
  // A plan's lists are often made as vectors first.
  SharedList(std::vector<value_type> items);  // NOLINT(google-explicit-constructor)
  SharedList(std::initializer_list<value_type> items) : SharedList(std::vector<value_type>(items)) {}

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const value_type& operator[](std::size_t index) const {
    const std::size_t chunk = chunkOf(index);
    return (*chunks_[chunk])[index - starts_[chunk]];
  }
  [[nodiscard]] const value_type& front() const { return chunks_.front()->front(); }
  [[nodiscard]] const value_type& back() const { return chunks_.back()->back(); }
  [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(this, 0, 0); }
  [[nodiscard]] const_iterator end() const noexcept { return const_iterator(this, chunks_.size(), 0); }
  // The iterator at `index` (at most size()).
  [[nodiscard]] const_iterator at(std::size_t index) const {
    if (index >= size_) return end();
    const std::size_t chunk = chunkOf(index);
    return const_iterator(this, chunk, index - starts_[chunk]);
  }

  [[nodiscard]] std::size_t chunkCount() const noexcept { return chunks_.size(); }
  [[nodiscard]] const ChunkRef& chunk(std::size_t i) const noexcept { return chunks_[i]; }
  [[nodiscard]] std::size_t chunkStart(std::size_t i) const noexcept { return starts_[i]; }
  // The chunk holding item `index` (below size()).
  [[nodiscard]] std::size_t chunkOf(std::size_t index) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), index) - starts_.begin()) - 1;
  }

  [[nodiscard]] std::vector<value_type> toVector() const { return std::vector<value_type>(begin(), end()); }

 private:
  void adopt(ChunkRef chunk) {
    starts_.push_back(size_);
    size_ += chunk->size();
    chunks_.push_back(std::move(chunk));
  }

  std::vector<ChunkRef> chunks_;     // never an empty chunk
  std::vector<std::size_t> starts_;  // starts_[i]: the position of chunk i's first item
  std::size_t size_ = 0;
};

// Items and stretches of other lists appended in order. A whole chunk of another list that falls
// inside an appended stretch is shared when it is not small and nothing waits before it;
// otherwise its items are copied, so chunks stay between half and twice the chunk size.
template <class T>
class SharedList<T>::Builder {
 public:
  void reserve(std::size_t items) { pending_.reserve(std::min(items, kChunkSize)); }
  void push_back(value_type item) {
    pending_.push_back(std::move(item));
    if (pending_.size() == kChunkSize) flush();
  }
  // Items [from, to) of `list`.
  void append(const SharedList& list, std::size_t from, std::size_t to) {
    if (from >= to) return;
    for (std::size_t c = list.chunkOf(from); c < list.chunks_.size() && list.starts_[c] < to; ++c) {
      const Chunk& items = *list.chunks_[c];
      const std::size_t start = list.starts_[c];
      const std::size_t lo = std::max(from, start) - start;
      const std::size_t hi = std::min(to, start + items.size()) - start;
      if (lo != 0 || hi != items.size() || items.size() < kChunkSize / 2) {
        for (std::size_t i = lo; i < hi; ++i) push_back(items[i]);
      } else {
        share(list.chunks_[c]);
      }
    }
  }
  [[nodiscard]] std::size_t size() const noexcept { return built_.size() + pending_.size(); }
  [[nodiscard]] SharedList finish() && {
    flush();
    return std::move(built_);
  }

 private:
  void share(const ChunkRef& chunk) {
    if (pending_.size() >= kChunkSize / 2) flush();
    if (pending_.empty()) {
      built_.adopt(chunk);
      return;
    }
    // A few items wait: they and the chunk make one chunk of less than twice the size, or the
    // chunk's items follow them one by one.
    if (pending_.size() + chunk->size() >= 2 * kChunkSize) {
      for (const auto& item : *chunk) push_back(item);
      return;
    }
    pending_.insert(pending_.end(), chunk->begin(), chunk->end());
    flush();
  }
  void flush() {
    if (pending_.empty()) return;
    built_.adopt(std::make_shared<const Chunk>(std::move(pending_)));
    pending_ = Chunk();
  }

  SharedList built_;
  Chunk pending_;
};

template <class T>
SharedList<T>::SharedList(std::vector<value_type> items) {
  if (items.size() <= kChunkSize) {
    if (!items.empty()) adopt(std::make_shared<const Chunk>(std::move(items)));
    return;
  }
  Builder builder;
  for (auto& item : items) builder.push_back(std::move(item));
  *this = std::move(builder).finish();
}

}  // namespace velmor::native_bridge
