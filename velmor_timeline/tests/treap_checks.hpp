#pragma once
// Checks on the treaps behind the persistent layout maps and sets: the invariants of a subtree,
// and its shape written out (keys in order, each subtree in brackets, "." for an empty child).

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace velmor::timeline::testing {

// Checks heap order and the stored sizes of a subtree and returns its size.
template <class Node>
std::int64_t checkedTreapSize(const Node* n) {
  if (n == nullptr) return 0;
  std::int64_t size = 1;
  for (const Node* child : {n->left.get(), n->right.get()}) {
    if (child == nullptr) continue;
    EXPECT_GE(child->priority, n->priority) << "heap order broken";
    size += checkedTreapSize(child);
  }
  EXPECT_EQ(n->size, size) << "size not exact";
  return size;
}

// Whether two treaps hold the same keys in the same shape, as two maps of one key set must.
template <class Node>
bool sameTreapShape(const Node* a, const Node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->key == b->key && sameTreapShape(a->left.get(), b->left.get()) &&
         sameTreapShape(a->right.get(), b->right.get());
}

template <class Node>
std::string treapShapeOf(const Node* n) {
  if (n == nullptr) return ".";
  return "(" + treapShapeOf(n->left.get()) + std::to_string(n->key) + treapShapeOf(n->right.get()) + ")";
}

}  // namespace velmor::timeline::testing
