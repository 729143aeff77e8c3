#pragma once
// A field that one operation takes for its whole length. A second, nested use while it is taken is
// a defect and stops the program: it never happens at run time.

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velmor::graphics {

template <class T>
class Exclusive {
 public:
  class Borrow {
   public:
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { owner_.taken_ = false; }
    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

   private:
    friend class Exclusive;
    explicit Borrow(Exclusive& owner) noexcept : owner_(owner) {}
    Exclusive& owner_;
  };

  Exclusive() = default;
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

  [[nodiscard]] Borrow borrow() noexcept {
    if (taken_) {
      std::fputs("canvas field borrowed twice\n", stderr);
      std::abort();
    }
    taken_ = true;
    return Borrow(*this);
  }

 private:
  T value_{};
  bool taken_ = false;
};

}  // namespace velmor::graphics
