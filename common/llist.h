// llist: ordered, doubly linked list of fixed-size elements copied in, with a cursor.
#pragma once

#include <cstdint>

namespace suite {

struct LLIST_ELEM;

/// The list header. Owns every element; released only by llist_destroy.
struct LLIST {
  std::uint16_t data_size = 0;  ///< bytes of every element's data area, > 0
  std::int16_t elem_nb = 0;     ///< number of elements
  LLIST_ELEM* curr = nullptr;   ///< current element, none in a new list
  LLIST_ELEM* first = nullptr;
  LLIST_ELEM* last = nullptr;
};

/// New empty list, or nullptr when memory is exhausted.
LLIST* llist_create(std::uint16_t data_size);
/// Copies data_size bytes in as the new last (and current) element; returns its data, or nullptr.
void* llist_add(LLIST* llist, const void* data);
/// Data of the first element (made current), or nullptr when empty.
void* llist_first(LLIST* llist);
/// Data of the element after the current one (made current), or nullptr at the end.
void* llist_next(LLIST* llist);
/// Index of the element before the current one (copied to buffer, made current), or 0.
std::int16_t llist_get_prev(LLIST* llist, void* data);
/// Index of the last element (copied to buffer, made current), or 0 when empty.
std::int16_t llist_get_last(LLIST* llist, void* data);
/// Index of the current element.
std::int16_t llist_index(LLIST* llist);
/// Index of the last element, 0 when empty.
std::int16_t llist_count(LLIST* llist);
/// Makes element `index` current and returns the index, else 0.
std::int16_t llist_goto(LLIST* llist, std::int16_t index);
/// Copies the current element into buffer; its index, or 0.
std::int16_t llist_get(LLIST* llist, void* data);
/// Copies data into the current element; its index, or 0.
std::int16_t llist_put(LLIST* llist, const void* data);
/// Removes the current element (its successor becomes current); the removed index, or 0.
std::int16_t llist_delete(LLIST* llist);
/// Frees every element and the header; the caller drops its pointer.
void llist_destroy(LLIST* llist);

}  // namespace suite
