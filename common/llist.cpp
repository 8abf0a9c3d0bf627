/*
 * Keeps a doubly linked list of fixed-size records, each copied into one allocation that also
 * holds its links and its index. The functions share the header's cursor: adding, moving and
 * deleting change curr, while get, put and index act on it. Indices run from 1 to elem_nb, first
 * to last; add extends that run, delete renumbers the tail, and several functions assert that the
 * last index equals the count. Data pointers handed out point into the elements themselves, so
 * they die with the element.
 */
#include "common/llist.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "common/program_exit.h"

namespace suite {

/// One element: the links and the index, followed in the same allocation by data_size bytes.
struct LLIST_ELEM {
  LLIST_ELEM* next = nullptr;
  LLIST_ELEM* prev = nullptr;
  std::int16_t n = 0;
};

namespace {

constexpr char kModule[] = "llist";

// The data area starts at the first suitably aligned offset after the fixed fields.
constexpr std::size_t kDataOffset =
    (sizeof(LLIST_ELEM) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

// The offset is the header size rounded up to the strictest ordinary alignment. With a 24-byte
// header and 16-byte alignment, (24 + 15) / 16 * 16 gives 32, leaving 8 bytes of padding before
// the data.
unsigned char* data_of(LLIST_ELEM* elem) {
  return reinterpret_cast<unsigned char*>(elem) + kDataOffset;
}

LLIST_ELEM* new_elem(std::uint16_t data_size) {
  void* raw = ::operator new(kDataOffset + data_size, std::nothrow);
  if (raw == nullptr) return nullptr;
  return new (raw) LLIST_ELEM{};
}

// The element was built by placement new on raw storage, so the destructor and the release of the
// storage are two explicit steps.
void free_elem(LLIST_ELEM* elem) {
  elem->~LLIST_ELEM();
  ::operator delete(static_cast<void*>(elem));
}

}  // namespace

LLIST* llist_create(std::uint16_t data_size) {
  SUITE_ASSERT(kModule, data_size > 0);
  LLIST* llist = new (std::nothrow) LLIST{};
  if (llist == nullptr) return nullptr;
  llist->data_size = data_size;
  return llist;
}

void* llist_add(LLIST* llist, const void* data) {
  SUITE_ASSERT(kModule, llist != NULL);
  SUITE_ASSERT(kModule, data != NULL);
  // Allocation comes before any change to links or count, so a failure leaves the list and its
  // cursor as they were.
  LLIST_ELEM* elem = new_elem(llist->data_size);
  if (elem == nullptr) return nullptr;
  elem->next = nullptr;
  elem->prev = llist->last;
  ++llist->elem_nb;
  elem->n = llist->elem_nb;
  std::memcpy(data_of(elem), data, llist->data_size);
  if (llist->first == nullptr) llist->first = elem;
  if (llist->last != nullptr) llist->last->next = elem;
  llist->last = elem;
  llist->curr = elem;
  return data_of(elem);
}

void* llist_first(LLIST* llist) {
  SUITE_ASSERT(kModule, llist != NULL);
  if (llist->elem_nb == 0) return nullptr;
  llist->curr = llist->first;
  std::int16_t i = llist->curr->n;
  SUITE_ASSERT(kModule, i == 1);
  return data_of(llist->curr);
}

void* llist_next(LLIST* llist) {
  SUITE_ASSERT(kModule, llist != NULL);
  SUITE_ASSERT(kModule, llist->curr != NULL);
  LLIST_ELEM* next = llist->curr->next;
  // At the end the cursor stays on the last element, so a finished walk leaves that one current
  // and a further call returns nullptr again.
  if (next == nullptr) return nullptr;
  llist->curr = next;
  return data_of(next);
}

std::int16_t llist_get_prev(LLIST* llist, void* data) {
  SUITE_ASSERT(kModule, llist != NULL);
  SUITE_ASSERT(kModule, data != NULL);
  SUITE_ASSERT(kModule, llist->curr != NULL);
  LLIST_ELEM* prev = llist->curr->prev;
  if (prev == nullptr) return 0;
  std::memcpy(data, data_of(prev), llist->data_size);
  llist->curr = prev;
  return prev->n;
}

std::int16_t llist_get_last(LLIST* llist, void* data) {
  SUITE_ASSERT(kModule, llist != NULL);
  SUITE_ASSERT(kModule, data != NULL);
  if (llist->last == nullptr) return 0;
  std::memcpy(data, data_of(llist->last), llist->data_size);
  llist->curr = llist->last;
  std::int16_t i = llist->last->n;
  SUITE_ASSERT(kModule, i == llist->elem_nb);
  return i;
}

std::int16_t llist_index(LLIST* llist) {
  SUITE_ASSERT(kModule, llist != NULL);
  SUITE_ASSERT(kModule, llist->curr != NULL);
  return llist->curr->n;
}

std::int16_t llist_count(LLIST* llist) {
  SUITE_ASSERT(kModule, llist != NULL);
  if (llist->last == nullptr) return 0;
  std::int16_t i = llist->last->n;
  SUITE_ASSERT(kModule, i == llist->elem_nb);
  return i;
}

std::int16_t llist_goto(LLIST* llist, std::int16_t i) {
  SUITE_ASSERT(kModule, llist != NULL);
  // idx counts the elements walked, so finding element i must have taken exactly i
  // steps; index 0 walks nowhere and leaves the first element (or none) current.
  std::int16_t idx = 0;
  LLIST_ELEM* elem = llist->first;
  if (i != 0) {
    while (elem != nullptr) {
      ++idx;
      if (elem->n == i) break;
      elem = elem->next;
    }
    if (elem == nullptr) {
      // A missing index clears the cursor: get, put and delete then answer 0, while next, get_prev
      // and index stop on their assertion.
      llist->curr = nullptr;
      return 0;
    }
  }
  SUITE_ASSERT(kModule, i == idx);
  llist->curr = elem;
  return i;
}

std::int16_t llist_get(LLIST* llist, void* data) {
  if (llist == nullptr || data == nullptr || llist->elem_nb == 0 || llist->curr == nullptr) return 0;
  std::memcpy(data, data_of(llist->curr), llist->data_size);
  return llist->curr->n;
}

std::int16_t llist_put(LLIST* llist, const void* data) {
  if (llist == nullptr || data == nullptr || llist->elem_nb == 0 || llist->curr == nullptr) return 0;
  std::memcpy(data_of(llist->curr), data, llist->data_size);
  return llist->curr->n;
}

std::int16_t llist_delete(LLIST* llist) {
  if (llist == nullptr || llist->curr == nullptr) return 0;
  LLIST_ELEM* elem = llist->curr;
  if (elem == llist->first) llist->first = elem->next;
  if (elem == llist->last) llist->last = elem->prev;
  if (elem->prev != nullptr) elem->prev->next = elem->next;
  if (elem->next != nullptr) elem->next->prev = elem->prev;
  std::int16_t k = elem->n;
  // The successor and the old index are saved before the element is freed. Deleting 2 from 10, 20,
  // 30, 40 makes 30 current and renumbers from k: 30 becomes 2 and 40 becomes 3. Deleting the last
  // element leaves no current one.
  llist->curr = elem->next;
  free_elem(elem);
  std::int16_t n = k;
  for (LLIST_ELEM* walk = llist->curr; walk != nullptr; walk = walk->next) walk->n = n++;
  --llist->elem_nb;
  if (llist->elem_nb != 0) SUITE_ASSERT(kModule, llist->elem_nb == llist->last->n);
  return k;
}

void llist_destroy(LLIST* llist) {
  SUITE_ASSERT(kModule, llist != NULL);
  LLIST_ELEM* elem = llist->first;
  while (elem != nullptr) {
    // The link is read first because free_elem releases the memory that holds it.
    LLIST_ELEM* next = elem->next;
    free_elem(elem);
    elem = next;
  }
  delete llist;
}

}  // namespace suite
