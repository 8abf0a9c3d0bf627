/*
 * Exercises the list through its public functions and, where the cursor or the links matter, by
 * looking straight into the header. NumberList supplies a fresh list of 16-bit numbers for each
 * test, with add to fill it and walk to read it back as index and value pairs. The later tests
 * cover longer elements, the assertions that stop the program, and header counts falsified on
 * purpose. Since walk moves the cursor, checks of the cursor have to come before it.
 */
#include "common/llist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/in_process.h"

namespace suite {

namespace {

/// A list of 16-bit numbers that is always destroyed, also when a test fails half-way.
class NumberList : public ::testing::Test {
 protected:
  void SetUp() override { list_ = llist_create(sizeof(std::int16_t)); ASSERT_NE(list_, nullptr); }
  // GoogleTest runs TearDown even when SetUp fails, so the list may be null here, and
  // llist_destroy asserts on null.
  void TearDown() override { if (list_ != nullptr) llist_destroy(list_); }

  void add(std::initializer_list<std::int16_t> values) {
    // A failed ASSERT returns from this helper only; the calling test goes on and records the
    // failure.
    for (std::int16_t v : values) ASSERT_NE(llist_add(list_, &v), nullptr);
  }
  /// The values from first to last, with the indices the elements claim.
  std::vector<std::pair<std::int16_t, std::int16_t>> walk() {
    std::vector<std::pair<std::int16_t, std::int16_t>> seen;
    // Afterwards the last element is current, or the cursor is unchanged if the list was empty.
    for (void* p = llist_first(list_); p != nullptr; p = llist_next(list_)) {
      std::int16_t v;
      std::memcpy(&v, p, sizeof v);
      // llist_index reports on the cursor, which llist_first or llist_next has just placed on the
      // element p points to.
      seen.emplace_back(llist_index(list_), v);
    }
    return seen;
  }

  LLIST* list_ = nullptr;
};

using Walk = std::vector<std::pair<std::int16_t, std::int16_t>>;

TEST_F(NumberList, NewListIsEmpty) {
  EXPECT_EQ(llist_first(list_), nullptr);
  EXPECT_EQ(llist_count(list_), 0);
  std::int16_t buffer = 77;
  EXPECT_EQ(llist_get_last(list_, &buffer), 0);
  EXPECT_EQ(buffer, 77) << "an empty list leaves the buffer untouched";
  EXPECT_EQ(llist_get(list_, &buffer), 0);
  EXPECT_EQ(llist_put(list_, &buffer), 0);
  EXPECT_EQ(llist_delete(list_), 0);
  EXPECT_EQ(list_->curr, nullptr);
}

TEST_F(NumberList, OneElementStaysCurrentAtTheEnd) {
  add({42});
  void* p = llist_first(list_);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(llist_next(list_), nullptr);
  // Running off the end must not lose the cursor; the index and get checks below depend on it
  // still being on element 1.
  EXPECT_EQ(list_->curr, list_->first);
  EXPECT_EQ(llist_index(list_), 1);
  std::int16_t v = 0;
  EXPECT_EQ(llist_get(list_, &v), 1);
  EXPECT_EQ(v, 42);
}

TEST_F(NumberList, AddNumbersInOrderAndMakesTheNewElementCurrent) {
  add({10, 20, 30});
  EXPECT_EQ(llist_index(list_), 3);
  EXPECT_EQ(llist_count(list_), 3);
  EXPECT_EQ(list_->elem_nb, 3);
  EXPECT_EQ(walk(), (Walk{{1, 10}, {2, 20}, {3, 30}}));
}

TEST_F(NumberList, AddCopiesTheData) {
  std::int16_t v = 5;
  void* stored = llist_add(list_, &v);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, static_cast<void*>(&v));
  // Changing the source after the call shows that the list holds its own bytes: 5 must come back,
  // not 6.
  v = 6;
  std::int16_t back = 0;
  EXPECT_EQ(llist_get(list_, &back), 1);
  EXPECT_EQ(back, 5);
}

TEST_F(NumberList, DataPointerWritesThrough) {
  add({1, 2});
  void* p = llist_first(list_);
  const std::int16_t changed = 99;
  // The returned pointer addresses the stored element, so writing through it changes the list
  // without llist_put.
  std::memcpy(p, &changed, sizeof changed);
  EXPECT_EQ(walk(), (Walk{{1, 99}, {2, 2}}));
}

TEST_F(NumberList, GotoFindsOrLosesTheCursor) {
  add({10, 20, 30});
  struct Case {
    std::int16_t index, result;
    std::int16_t current;  ///< index of curr afterwards, 0 = none
  };
  const Case cases[] = {
      {2, 2, 2}, {3, 3, 3}, {1, 1, 1},
      {0, 0, 1},   // walks nowhere: the first element becomes current
      {7, 0, 0},   // off the end: no current element
      {-1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Each case starts from the last element, since an earlier case may have cleared the cursor.
    // For index 0 this also proves a move, from element 3 to element 1.
    list_->curr = list_->last;
    EXPECT_EQ(llist_goto(list_, c.index), c.result);
    if (c.current == 0) {
      EXPECT_EQ(list_->curr, nullptr);
      std::int16_t v = 0;
      EXPECT_EQ(llist_get(list_, &v), 0);
      EXPECT_EQ(llist_put(list_, &v), 0);
      EXPECT_EQ(llist_delete(list_), 0);
      // Losing the cursor costs no elements, and the refused delete above removed none.
      EXPECT_EQ(llist_count(list_), 3);
    } else {
      EXPECT_EQ(llist_index(list_), c.current);
    }
  }
}

TEST_F(NumberList, GetPutAndGetPrevWorkOnTheCursor) {
  add({10, 20, 30});
  std::int16_t v = 0;
  EXPECT_EQ(llist_goto(list_, 2), 2);
  const std::int16_t twenty_two = 22;
  EXPECT_EQ(llist_put(list_, &twenty_two), 2);
  EXPECT_EQ(llist_get_prev(list_, &v), 1);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(llist_index(list_), 1);
  // The marker value shows that a refused step back leaves the buffer alone, and the index check
  // after it shows the same for the cursor.
  v = -5;
  EXPECT_EQ(llist_get_prev(list_, &v), 0) << "no element before the first";
  EXPECT_EQ(v, -5);
  EXPECT_EQ(llist_index(list_), 1);
  EXPECT_EQ(llist_get_last(list_, &v), 3);
  EXPECT_EQ(v, 30);
  EXPECT_EQ(llist_index(list_), 3);
  EXPECT_EQ(walk(), (Walk{{1, 10}, {2, 22}, {3, 30}}));
}

TEST_F(NumberList, DeleteRenumbersAndMovesToTheSuccessor) {
  struct Case {
    std::int16_t remove;
    Walk left;
    std::int16_t current;  ///< 0 = none (the last element was removed)
    std::int16_t current_value;
  };
  const Case cases[] = {
      {2, {{1, 10}, {2, 30}, {3, 40}}, 2, 30},
      {1, {{1, 20}, {2, 30}, {3, 40}}, 1, 20},
      {4, {{1, 10}, {2, 20}, {3, 30}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    // Every case needs all four elements again, so the fixture's list is replaced; TearDown
    // destroys whichever list is there last.
    llist_destroy(list_);
    list_ = llist_create(sizeof(std::int16_t));
    add({10, 20, 30, 40});
    ASSERT_EQ(llist_goto(list_, c.remove), c.remove);
    EXPECT_EQ(llist_delete(list_), c.remove);
    EXPECT_EQ(list_->elem_nb, 3);
    // Removing element 4 leaves no successor, hence no current element. In the other cases the
    // successor has taken over the removed index, so current equals remove.
    if (c.current == 0) {
      EXPECT_EQ(list_->curr, nullptr);
    } else {
      EXPECT_EQ(llist_index(list_), c.current);
      std::int16_t v = 0;
      EXPECT_EQ(llist_get(list_, &v), c.current);
      EXPECT_EQ(v, c.current_value);
    }
    EXPECT_EQ(walk(), c.left);
    EXPECT_EQ(llist_count(list_), 3);
    // The links still hold both ways.
    std::int16_t v = 0;
    // Going back from the end follows the prev links, which walk never uses: 3, 2, 1, then 0
    // before the first.
    EXPECT_EQ(llist_get_last(list_, &v), 3);
    EXPECT_EQ(llist_get_prev(list_, &v), 2);
    EXPECT_EQ(llist_get_prev(list_, &v), 1);
    EXPECT_EQ(llist_get_prev(list_, &v), 0);
  }
}

TEST_F(NumberList, DeletingTheOnlyElementEmptiesTheList) {
  add({7});
  EXPECT_EQ(llist_delete(list_), 1);
  EXPECT_EQ(list_->first, nullptr);
  EXPECT_EQ(list_->last, nullptr);
  EXPECT_EQ(list_->curr, nullptr);
  EXPECT_EQ(list_->elem_nb, 0);
  EXPECT_EQ(llist_count(list_), 0);
  EXPECT_EQ(llist_first(list_), nullptr);
  // Numbering starts again at 1 because the count went back to 0 and both end pointers were
  // cleared.
  add({8});
  EXPECT_EQ(walk(), (Walk{{1, 8}}));
}

TEST(LlistText, ElementsOfAnyLengthKeepAllTheirBytes) {
  LLIST* list = llist_create(80);
  ASSERT_NE(list, nullptr);
  // The longest name has 79 characters, which leaves exactly one zero byte in an 80-byte element.
  std::vector<std::string> names{"C:", "D:\\TEMP", std::string(79, 'x')};
  for (const std::string& name : names) {
    char element[80] = {};
    std::memcpy(element, name.data(), name.size());
    ASSERT_NE(llist_add(list, element), nullptr);
  }
  std::vector<std::string> seen;
  for (void* p = llist_first(list); p != nullptr; p = llist_next(list))
    seen.emplace_back(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), 80));
  EXPECT_EQ(seen, names);
  llist_destroy(list);
}

/// Runs `body`, expecting the assertion stop: status 3 and the message on standard error.
void expect_assertion(const std::function<void()>& body, const std::string& expression) {
  SCOPED_TRACE(expression);
  ::testing::internal::CaptureStderr();
  // The status is optional because a body that returns normally has none; comparing it with 3 then
  // fails as it should.
  const std::optional<int> status = suite_test::exit_status_of(body);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 3);
  // The searched text ends just before the line number, so moving code within the list source does
  // not break these tests.
  EXPECT_NE(err.find("Assertion failed: " + expression + ", file llist, line "), std::string::npos)
      << err;
  EXPECT_NE(err.find("Abnormal program termination\n"), std::string::npos) << err;
}

TEST(LlistPreconditions, StopTheProgramWithTheExpression) {
  struct Case {
    void (*body)();
    const char* expression;
  };
  // The lambdas must convert to plain function pointers and so cannot capture; a static variable
  // can be used without capturing.
  static std::int16_t value = 1;
  const Case cases[] = {
      {[] { (void)llist_create(0); }, "data_size > 0"},
      {[] { (void)llist_add(nullptr, &value); }, "llist != NULL"},
      {[] { (void)llist_first(nullptr); }, "llist != NULL"},
      {[] { (void)llist_next(nullptr); }, "llist != NULL"},
      {[] { (void)llist_get_prev(nullptr, &value); }, "llist != NULL"},
      {[] { (void)llist_get_last(nullptr, &value); }, "llist != NULL"},
      {[] { (void)llist_index(nullptr); }, "llist != NULL"},
      {[] { (void)llist_count(nullptr); }, "llist != NULL"},
      {[] { (void)llist_goto(nullptr, 1); }, "llist != NULL"},
      {[] { llist_destroy(nullptr); }, "llist != NULL"},
      {[] {
         LLIST list{.data_size = 2};
         (void)llist_add(&list, nullptr);
       }, "data != NULL"},
      {[] {
         LLIST list{.data_size = 2};
         (void)llist_get_last(&list, nullptr);
       }, "data != NULL"},
      {[] {
         // The cursor is null here too, but the data check comes first and decides which
         // expression is reported. With a valid buffer, as in a later case, the cursor check is
         // reached.
         LLIST list{.data_size = 2};
         (void)llist_get_prev(&list, nullptr);
       }, "data != NULL"},
      {[] {
         LLIST list{.data_size = 2};
         (void)llist_next(&list);
       }, "llist->curr != NULL"},
      {[] {
         LLIST list{.data_size = 2};
         (void)llist_get_prev(&list, &value);
       }, "llist->curr != NULL"},
      {[] {
         LLIST list{.data_size = 2};
         (void)llist_index(&list);
       }, "llist->curr != NULL"},
  };
  for (const Case& c : cases) expect_assertion(c.body, c.expression);
}

// These three functions test their arguments and answer 0 where the others assert, so callers may
// use them without a list or a buffer.
TEST(LlistPreconditions, GetPutAndDeleteAnswerZeroForAMissingList) {
  std::int16_t v = 0;
  EXPECT_EQ(llist_get(nullptr, &v), 0);
  EXPECT_EQ(llist_put(nullptr, &v), 0);
  EXPECT_EQ(llist_delete(nullptr), 0);
  LLIST* list = llist_create(2);
  ASSERT_NE(llist_add(list, &v), nullptr);
  EXPECT_EQ(llist_get(list, nullptr), 0);
  EXPECT_EQ(llist_put(list, nullptr), 0);
  llist_destroy(list);
}

TEST(LlistInvariants, ABrokenCountIsCaught) {
  struct Case {
    std::int16_t wrong_count;
    std::int16_t (*checked)(LLIST*);
    const char* expression;
  };
  // The list really has 3 elements. Counts of 4 and 2 disagree with the last index, 3. With 5,
  // deleting element 2 lowers the count to 4 while the last index becomes 2.
  const Case cases[] = {
      {4, [](LLIST* l) { return llist_count(l); }, "i == llist->elem_nb"},
      {2, [](LLIST* l) { std::int16_t v; return llist_get_last(l, &v); }, "i == llist->elem_nb"},
      {5, [](LLIST* l) { (void)llist_goto(l, 2); return llist_delete(l); },
       "llist->elem_nb == llist->last->n"},
  };
  for (const Case& c : cases) {
    LLIST* list = llist_create(2);
    std::int16_t v = 0;
    for (int i = 0; i < 3; ++i) ASSERT_NE(llist_add(list, &v), nullptr);
    list->elem_nb = c.wrong_count;
    expect_assertion([&] { (void)c.checked(list); }, c.expression);
    // Destroying follows the links and never reads the count, so the falsified header can still be
    // released.
    llist_destroy(list);
  }
}

}  // namespace

}  // namespace suite
