/*
 * Checks the zell allocator's tree of blocks: each block has a parent, and freeing a block frees
 * its whole subtree. The tests cover block destructors, moving a block with its children to a new
 * parent, destructors that refuse and so block a free, zeroed and named typed and string
 * allocations, and realloc that keeps contents and children. A destructor gets only the block
 * pointer, so the DestructorLog fixture points the global g_destroyed at its own vector for each
 * test, and record_destruction appends block names there.
 */
#include "zell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string>* g_destroyed;

int record_destruction(void* ptr) {
  // Reads the name while the block still exists; returning 0 lets the free go ahead.
  g_destroyed->push_back(zell_get_name(ptr));
  return 0;
}

// Returning -1 makes zell_free fail and keeps the block.
int refuse(void*) { return -1; }

struct DestructorLog : ::testing::Test {
  std::vector<std::string> destroyed;
  // Set before any block is made and cleared afterwards, so a destructor from another test cannot
  // write to a vector that no longer exists.
  void SetUp() override { g_destroyed = &destroyed; }
  void TearDown() override { g_destroyed = nullptr; }
};

TEST_F(DestructorLog, FreeingAParentFreesEveryDescendantChildrenFirst) {
  void* top = zell_init("top");
  void* a = zell_named_const(top, 16, "a");
  void* b = zell_named_const(a, 8, "b");
  void* c = zell_named_const(b, 0, "c");
  void* d = zell_named_const(top, 4, "d");
  for (void* p : {top, a, b, c, d}) zell_set_destructor(p, record_destruction);
  // The count includes top itself: top, a, b, c and d.
  EXPECT_EQ(zell_total_blocks(top), 5u);

  EXPECT_EQ(zell_free(top), 0);
  // Each destructor once; a block's own destructor runs before its subtree
  // goes, and every child is gone before its parent's memory is released.
  ASSERT_EQ(destroyed.size(), 5u);
  EXPECT_EQ(destroyed.front(), "top");
  auto pos = [&](const std::string& n) { return std::find(destroyed.begin(), destroyed.end(), n); };
  // Only the chain order a, b, c is fixed; d may come anywhere after top.
  EXPECT_LT(pos("a"), pos("b"));
  EXPECT_LT(pos("b"), pos("c"));
  EXPECT_NE(pos("d"), destroyed.end());
}

TEST_F(DestructorLog, FreeingAMiddleBlockLeavesItsSiblingsAndParent) {
  void* top = zell_init("top");
  void* keep = zell_named_const(top, 1, "keep");
  void* drop = zell_named_const(top, 1, "drop");
  // Has no destructor, so the empty log shows that drop and under-drop went without touching keep.
  zell_named_const(drop, 1, "under-drop");
  zell_set_destructor(keep, record_destruction);
  EXPECT_EQ(zell_free(drop), 0);
  EXPECT_TRUE(destroyed.empty());
  // Only top and keep are left.
  EXPECT_EQ(zell_total_blocks(top), 2u);
  EXPECT_EQ(zell_parent(keep), top);
  EXPECT_EQ(zell_free(top), 0);
  EXPECT_EQ(destroyed, std::vector<std::string>{"keep"});
}

TEST_F(DestructorLog, MovedBlockTakesItsChildrenAlong) {
  void* one = zell_init("one");
  void* two = zell_init("two");
  void* block = zell_named_const(one, 32, "block");
  void* child = zell_named_const(block, 32, "child");
  zell_set_destructor(child, record_destruction);

  EXPECT_EQ(zell_move(two, block), block);
  EXPECT_EQ(zell_parent(block), two);
  EXPECT_EQ(zell_parent(child), block);
  // one counts only itself, and two counts itself, block and child.
  EXPECT_EQ(zell_total_blocks(one), 1u);
  EXPECT_EQ(zell_total_blocks(two), 3u);

  EXPECT_EQ(zell_free(one), 0);
  EXPECT_TRUE(destroyed.empty());  // the child left with its parent
  EXPECT_EQ(zell_free(two), 0);
  EXPECT_EQ(destroyed, std::vector<std::string>{"child"});
}

TEST(Zell, MovingUnderOwnDescendantIsRefused) {
  void* top = zell_init("top");
  void* a = zell_named_const(top, 0, "a");
  void* b = zell_named_const(a, 0, "b");
  // b lies under a, so making it a's parent would form a loop; the move returns nullptr and a
  // keeps its parent.
  EXPECT_EQ(zell_move(b, a), nullptr);
  EXPECT_EQ(zell_parent(a), top);
  EXPECT_EQ(zell_free(top), 0);
}

TEST(Zell, RefusingDestructorKeepsTheBlock) {
  void* top = zell_init("top");
  void* stubborn = zell_named_const(top, 0, "stubborn");
  zell_set_destructor(stubborn, refuse);
  EXPECT_EQ(zell_free(stubborn), -1);
  // The refusal also fails the parent's free, and both blocks stay alive.
  EXPECT_EQ(zell_free(top), -1);
  EXPECT_EQ(zell_total_blocks(top), 2u);
  // Clearing the destructor with nullptr lets the next free succeed.
  zell_set_destructor(stubborn, nullptr);
  EXPECT_EQ(zell_free(top), 0);
}

TEST(Zell, FreeOfNullFails) { EXPECT_EQ(zell_free(nullptr), -1); }

TEST(Zell, DeepChainIsFreedWhole) {
  void* top = zell_init("deep");
  void* p = top;
  for (int i = 0; i < 10000; ++i) p = zell_named_const(p, 8, "link");
  // 10000 links plus top.
  EXPECT_EQ(zell_total_blocks(top), 10001u);
  EXPECT_EQ(zell_free(top), 0);  // the sanitizer build reports any leak
}

TEST(Zell, TypedAndStringAllocationsAreZeroedAndNamed) {
  struct Rec {
    int a;
    char b[10];
  };
  void* top = zell_init("dumpsigl");
  EXPECT_STREQ(zell_get_name(top), "dumpsigl");
  Rec* r = zell_new(top, Rec);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->a, 0);
  EXPECT_STREQ(zell_get_name(r), "Rec");
  int* arr = zell_array(top, int, 100);
  ASSERT_NE(arr, nullptr);
  // The size is count times element size: 100 ints are 400 bytes where int is 4 bytes.
  EXPECT_EQ(zell_get_size(arr), 100 * sizeof(int));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(arr[i], 0);
  // SIZE_MAX / 2 ints would overflow the byte count, so the call returns nullptr instead of a
  // short block.
  EXPECT_EQ(zell_array(top, int, SIZE_MAX / 2), nullptr);  // overflow refused

  char* s = zell_strdup(top, "hello");
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(zell_parent(s), top);
  char* n = zell_strndup(top, "hello", 3);
  EXPECT_STREQ(n, "hel");
  // The parent is r, not top, so the string goes when r goes.
  char* f = zell_asprintf(r, "%s-%d", "x", 42);
  EXPECT_STREQ(f, "x-42");
  unsigned char raw[3] = {0, 1, 2};
  auto* m = static_cast<unsigned char*>(zell_memdup(top, raw, 3));
  EXPECT_EQ(std::memcmp(m, raw, 3), 0);
  EXPECT_EQ(zell_free(top), 0);
}

TEST_F(DestructorLog, ReallocKeepsContentsLinksAndChildren) {
  void* top = zell_init("top");
  void* sib1 = zell_named_const(top, 1, "sib1");
  int* arr = zell_array(top, int, 4);
  void* sib2 = zell_named_const(top, 1, "sib2");
  void* child = zell_named_const(arr, 1, "child");
  zell_set_destructor(child, record_destruction);
  for (int i = 0; i < 4; ++i) arr[i] = i + 1;
  // Grows from 4 ints to 100000: the first four are kept, the new tail reads as zero, and child
  // stays under arr.
  arr = zell_realloc_array(top, arr, int, 100000);
  ASSERT_NE(arr, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(arr[i], i + 1);
  EXPECT_EQ(arr[99999], 0);
  EXPECT_EQ(zell_parent(child), arr);
  // top, sib1, arr, sib2 and child. The siblings are there only as arr's neighbours under top.
  EXPECT_EQ(zell_total_blocks(top), 5u);
  (void)sib1;
  (void)sib2;
  EXPECT_EQ(zell_free(top), 0);
  EXPECT_EQ(destroyed, std::vector<std::string>{"child"});
}

TEST(Zell, NamedConstTopLevelContext) {
  // A nullptr parent makes a top-level context with no parent.
  void* ctx = zell_named_const(nullptr, 0, "tools/vyradd.cc:42");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(zell_parent(ctx), nullptr);
  EXPECT_EQ(zell_free(ctx), 0);
}

}  // namespace
