#pragma once
// The element arena: the record of every element of a version in fixed slots addressed by
// ElementHandle, paged (128 slots a page) and persistent.
//
// Invariants:
// - An ElementArena and its pages are immutable and shared by every version that reaches them.
// - A slot's generation is 0 until its first allocation and grows by one on every allocation in
//   an editor's view; a handle is valid when its page exists, the slot's generation equals the
//   handle's and the slot holds a record. The arena never frees a slot.
// - Pages hold their records by reference: a record is never changed once stored, so a page copy
//   shares every record it does not replace.
// - An editor copies a page on its first write to it and changes the copy in place afterwards;
//   freeze hands the copies to new pages without copying them again, so a frozen editor refuses
//   further writes, allocations and freezes (state failure); its owner opens a new one.
// - Slots stay below 2^29 (the ownership tour's token limit); allocation past it is a range failure.
//
// The arena never looks inside a record, so it is written over the record type.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {

inline constexpr std::int64_t kArenaPageSlots = 128;
inline constexpr std::int64_t kArenaSlotLimit = std::int64_t{1} << 29;

[[nodiscard]] constexpr std::int64_t arenaPageNumber(std::int64_t slot) noexcept { return slot / kArenaPageSlots; }
[[nodiscard]] constexpr std::size_t arenaPagePosition(std::int64_t slot) noexcept {
  return static_cast<std::size_t>(slot & (kArenaPageSlots - 1));
}

[[noreturn]] inline void throwStaleElementHandle(ElementHandle handle) {
  throw StateFailure("stale element handle " + handle.toString());
}

// One record held by reference, so that copying a page on its first write copies 128 references
// instead of 128 records; reads like an optional record.
template <class Record>
class ArenaRecordRef {
 public:
  ArenaRecordRef() noexcept = default;
  // Implicit, so that a slot is assigned a record as it would be an optional.
  ArenaRecordRef(Record record) : slot_(makeRef<Slot>(std::move(record))) {}

  explicit operator bool() const noexcept { return static_cast<bool>(slot_); }
  [[nodiscard]] const Record& operator*() const noexcept { return slot_->record; }
  [[nodiscard]] const Record* operator->() const noexcept { return &slot_->record; }

 private:
  struct Slot final : RefCounted {
    explicit Slot(Record r) : record(std::move(r)) {}
    Record record;
  };
  Ref<const Slot> slot_;
};

template <class Record>
class ArenaPage final : public RefCounted {
 public:
  using Records = std::vector<ArenaRecordRef<Record>>;
  using Generations = std::vector<std::int64_t>;

  // Takes over both lists, each of exactly 128 entries.
  ArenaPage(Records records, Generations generations) noexcept
      : records_(std::move(records)), generations_(std::move(generations)) {}

  // 128 absent records, 128 generations 0.
  [[nodiscard]] static const Ref<ArenaPage>& empty() {
    static const Ref<ArenaPage> page = makeRef<ArenaPage>(Records(kArenaPageSlots), Generations(kArenaPageSlots, 0));
    return page;
  }

  [[nodiscard]] const Records& records() const noexcept { return records_; }
  [[nodiscard]] const Generations& generations() const noexcept { return generations_; }

  // The record of a valid handle, or null.
  [[nodiscard]] const Record* find(ElementHandle handle) const noexcept {
    const std::size_t at = arenaPagePosition(handle.slot());
    if (generations_[at] != handle.generation() || !records_[at]) return nullptr;
    return &*records_[at];
  }

 private:
  Records records_;
  Generations generations_;
};

// A page's two lists, owned by one editor and changed in place.
template <class Record>
struct ArenaPageBuffer {
  typename ArenaPage<Record>::Records records;
  typename ArenaPage<Record>::Generations generations;

  [[nodiscard]] static ArenaPageBuffer fromPage(const ArenaPage<Record>& page) {
    return ArenaPageBuffer{page.records(), page.generations()};
  }
  // The page takes over both lists; the buffer is left empty.
  [[nodiscard]] Ref<ArenaPage<Record>> freeze() {
    return makeRef<ArenaPage<Record>>(std::move(records), std::move(generations));
  }
  [[nodiscard]] const Record* find(ElementHandle handle) const noexcept {
    const std::size_t at = arenaPagePosition(handle.slot());
    if (generations[at] != handle.generation() || !records[at]) return nullptr;
    return &*records[at];
  }
};

template <class Record>
class BasicElementArena {
 public:
  using Page = ArenaPage<Record>;
  using Pages = PersistentRadix<Ref<Page>>;

  BasicElementArena() = default;
  BasicElementArena(Pages pages, std::int64_t slotCount) : pages_(std::move(pages)), slotCount_(slotCount) {}

  // The range failure of an arena of more records than slots.
  static void checkRecordCount(std::int64_t count) {
    if (count > kArenaSlotLimit) throw RangeFailure("records", "too many element records", count);
  }

  // The record at list position i gets the handle (i, 1).
  [[nodiscard]] static BasicElementArena fromRecords(const std::vector<Record>& records) {
    return build(static_cast<std::int64_t>(records.size()),
                 [&](std::size_t i) { return ArenaRecordRef<Record>(records[i]); });
  }
  // The same over records already held by reference: the pages share them.
  [[nodiscard]] static BasicElementArena fromRecordRefs(const std::vector<ArenaRecordRef<Record>>& records) {
    return build(static_cast<std::int64_t>(records.size()), [&](std::size_t i) { return records[i]; });
  }

  [[nodiscard]] const Pages& pages() const noexcept { return pages_; }
  [[nodiscard]] std::int64_t slotCount() const noexcept { return slotCount_; }

  // The page holding a slot, or null when it was never written.
  [[nodiscard]] const Page* page(std::int64_t pageNumber) const {
    const Ref<Page>* found = pages_.find(pageNumber);
    return found ? found->get() : nullptr;
  }

  // The state failure "stale element handle ..." for an invalid handle.
  [[nodiscard]] const Record& read(ElementHandle handle) const {
    const Page* found = handle.slot() < 0 ? nullptr : page(arenaPageNumber(handle.slot()));
    const Record* record = found ? found->find(handle) : nullptr;
    if (!record) throwStaleElementHandle(handle);
    return *record;
  }

 private:
  template <class RecordAt>
  [[nodiscard]] static BasicElementArena build(std::int64_t count, RecordAt recordAt) {
    checkRecordCount(count);
    std::vector<RadixEntry<Ref<Page>>> entries;
    entries.reserve(static_cast<std::size_t>((count + kArenaPageSlots - 1) / kArenaPageSlots));
    for (std::int64_t start = 0; start < count; start += kArenaPageSlots) {
      typename Page::Records slots(kArenaPageSlots);
      typename Page::Generations generations(kArenaPageSlots, 0);
      for (std::int64_t i = start; i < count && i < start + kArenaPageSlots; ++i) {
        slots[arenaPagePosition(i)] = recordAt(static_cast<std::size_t>(i));
        generations[arenaPagePosition(i)] = 1;
      }
      entries.emplace_back(arenaPageNumber(start), makeRef<Page>(std::move(slots), std::move(generations)));
    }
    return BasicElementArena(Pages::empty().setAll(entries), count);
  }

  Pages pages_;
  std::int64_t slotCount_ = 0;
};

// A reading cursor that looks a page up once for consecutive reads on it. One reader each.
template <class Record>
class BasicElementArenaReader {
 public:
  explicit BasicElementArenaReader(BasicElementArena<Record> arena) : arena_(std::move(arena)) {}

  [[nodiscard]] const Record& read(ElementHandle handle) {
    if (handle.slot() < 0) throwStaleElementHandle(handle);
    const std::int64_t number = arenaPageNumber(handle.slot());
    if (number != cachedPageNumber_) {
      cachedPage_ = arena_.page(number);
      cachedPageNumber_ = number;
    }
    const Record* record = cachedPage_ ? cachedPage_->find(handle) : nullptr;
    if (!record) throwStaleElementHandle(handle);
    return *record;
  }

 private:
  BasicElementArena<Record> arena_;
  std::int64_t cachedPageNumber_ = -1;
  const ArenaPage<Record>* cachedPage_ = nullptr;  // kept alive by arena_
};

template <class Record>
class BasicElementArenaEditor {
 public:
  using Arena = BasicElementArena<Record>;
  using Buffer = ArenaPageBuffer<Record>;

  explicit BasicElementArenaEditor(Arena base) : base_(std::move(base)), nextSlot_(base_.slotCount()) {}

  [[nodiscard]] const Arena& base() const noexcept { return base_; }
  [[nodiscard]] std::int64_t nextSlot() const noexcept { return nextSlot_; }
  [[nodiscard]] std::int64_t dirtyPageCount() const noexcept { return static_cast<std::int64_t>(dirtyOrder_.size()); }
  // Packed handles written or allocated here, without repeats, in order of first change.
  [[nodiscard]] const std::vector<std::int64_t>& changedHandles() const noexcept { return changed_; }

  // Sees this editor's own writes and allocations; after freeze, the frozen arena's records.
  [[nodiscard]] const Record& read(ElementHandle handle) const {
    if (frozen_) return result_.read(handle);
    if (handle.slot() < 0) throwStaleElementHandle(handle);
    const std::int64_t number = arenaPageNumber(handle.slot());
    const Record* record = nullptr;
    if (const auto dirty = dirty_.find(number); dirty != dirty_.end()) {
      record = dirty->second.find(handle);
    } else if (const auto* page = base_.page(number)) {
      record = page->find(handle);
    }
    if (!record) throwStaleElementHandle(handle);
    return *record;
  }

  // A stale handle fails and changes nothing.
  BasicElementArenaEditor& write(ElementHandle handle, Record record) {
    requireOpen();
    (void)read(handle);
    Buffer& buffer = bufferFor(arenaPageNumber(handle.slot()));
    buffer.records[arenaPagePosition(handle.slot())] = std::move(record);
    markChanged(handle.packedKey());
    return *this;
  }

  // The next slot, with its generation raised by one.
  std::pair<BasicElementArenaEditor&, ElementHandle> allocate(Record record) {
    requireOpen();
    const std::int64_t slot = nextSlot_;
    if (slot >= kArenaSlotLimit) throw RangeFailure("slot", "element arena is full", slot);
    Buffer& buffer = bufferFor(arenaPageNumber(slot));
    const std::size_t at = arenaPagePosition(slot);
    const std::int64_t generation = buffer.generations[at] + 1;
    buffer.records[at] = std::move(record);
    buffer.generations[at] = generation;
    nextSlot_ = slot + 1;
    const ElementHandle handle(static_cast<std::int32_t>(slot), static_cast<std::int32_t>(generation));
    markChanged(handle.packedKey());
    return {*this, handle};
  }

  // The copied pages written in one bulk step; without any, the base's identical page map.
  [[nodiscard]] Arena freeze() {
    requireOpen();
    frozen_ = true;
    std::vector<RadixEntry<Ref<ArenaPage<Record>>>> entries;
    entries.reserve(dirtyOrder_.size());
    for (const std::int64_t number : dirtyOrder_) entries.emplace_back(number, dirty_.at(number).freeze());
    result_ = Arena(base_.pages().overwriteAll(entries), nextSlot_);
    dirty_.clear();
    return result_;
  }

 private:
  void requireOpen() const {
    if (frozen_) throw StateFailure("element arena editor is frozen");
  }
  Buffer& bufferFor(std::int64_t number) {
    if (const auto dirty = dirty_.find(number); dirty != dirty_.end()) return dirty->second;
    const auto* page = base_.page(number);
    auto [inserted, ok] = dirty_.emplace(number, Buffer::fromPage(page ? *page : *ArenaPage<Record>::empty()));
    dirtyOrder_.push_back(number);
    return inserted->second;
  }
  void markChanged(std::int64_t packed) {
    if (changedSet_.insert(packed).second) changed_.push_back(packed);
  }

  Arena base_;
  std::int64_t nextSlot_;
  std::unordered_map<std::int64_t, Buffer> dirty_;
  std::vector<std::int64_t> dirtyOrder_;  // insertion order of dirty_
  std::vector<std::int64_t> changed_;
  std::unordered_set<std::int64_t> changedSet_;
  bool frozen_ = false;
  Arena result_;  // the frozen arena, which reads are served from after freeze
};

namespace detail {
// Reads a record from either source of records: a published arena or a transaction's editor.
template <class Record>
[[nodiscard]] const Record& readProjectionArena(const BasicElementArena<Record>& arena, ElementHandle handle) {
  return arena.read(handle);
}
template <class Record>
[[nodiscard]] const Record& readProjectionArena(const BasicElementArenaEditor<Record>& editor, ElementHandle handle) {
  return editor.read(handle);
}
}  // namespace detail

using ElementArena = BasicElementArena<ElementRecord>;
using ElementArenaReader = BasicElementArenaReader<ElementRecord>;
using ElementArenaEditor = BasicElementArenaEditor<ElementRecord>;

}  // namespace velmor::timeline
