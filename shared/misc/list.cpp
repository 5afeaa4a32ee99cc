/*
 * Links nodes owned by the caller into circular lists closed by a sentinel, so that the ends need
 * no special handling. Insertions go through link_between and removals through unlink, which keep
 * links and count in step and rely on the list's mutex being held; the locking functions are thin
 * wrappers around these two. Separate module state counts the lists created and destroyed under
 * its own mutex. list_module_init has to run before the first list_init.
 */
#include "shared/misc/list.h"

#include <atomic>

#include "shared/misc/print_engine.h"
#include "shared/misc/runtime_misuse.h"

namespace {

struct list_module {
  platform_mutex mutex;  // guards the counters
  // Atomic because list_init reads it without holding the mutex.
  std::atomic<bool> initialised{false};
  list_module_statistics counters{};
};

// Never destroyed: detached threads may still use their lists while the process
// exits.
list_module& module() {
  // A function-local static is constructed once, on the first call, even when several threads
  // arrive together.
  static list_module* instance = new list_module;
  return *instance;
}

// `previous` and `next` must be neighbours. In an empty list both are the sentinel, whose two
// links then point to the new node. The node's old links are overwritten, so it must not be in a
// list already.
void link_between(List* list, ListNode* node, ListNode* previous, ListNode* next, void* item) {
  node->item = item;
  node->previous = previous;
  node->next = next;
  previous->next = node;
  next->previous = node;
  ++list->count;
}

void* unlink(List* list, ListNode* node) {
  // The pop functions arrive here with the sentinel when the list is empty, because its links lead
  // back to itself. Refusing it keeps the ring intact and the count from going below 0.
  if (node == &list->sentinel) return nullptr;
  node->previous->next = node->next;
  node->next->previous = node->previous;
  // Only the links are cleared; the item stays for the return value. Removing the same node again
  // would follow these null pointers, so a node must be linked when it gets here.
  node->next = nullptr;
  node->previous = nullptr;
  --list->count;
  return node->item;
}

// An item of a neighbouring node; the sentinel's item is null, so both ends read null.
void* item_of(const ListNode* node) {
  // The null test covers a node that unlink has cleared: stepping on from it gives null, so a walk
  // must fetch the next item before it removes the current one.
  return node ? node->item : nullptr;
}

}  // namespace

void list_module_init() {
  module().initialised.store(true);
}

void list_init(List* list, const char* file, unsigned line) {
  (void)file;
  (void)line;
  list_module& state = module();
  if (!state.initialised.load()) runtime_misuse_exit("LINKED LIST MODULE NOT INITIALISED\n");
  {
    // This guard ends with its block, so the module mutex is released before the list's own is
    // taken.
    platform_lock_guard guard(state.mutex);
    ++state.counters.created;
    ++state.counters.in_use;
  }
  platform_lock_guard guard(list->mutex);
  // Nodes left from an earlier use are forgotten, not unlinked: they keep their old links.
  list->sentinel.next = &list->sentinel;
  list->sentinel.previous = &list->sentinel;
  list->sentinel.item = nullptr;
  list->count = 0;
}

// Only adjusts the counters and checks for leftovers; no node is unlinked and no item freed. Each
// call should match one list_init, or in_use drifts.
void list_destroy(List* list) {
  list_module& state = module();
  {
    platform_lock_guard guard(state.mutex);
    ++state.counters.destroyed;
    --state.counters.in_use;
  }
  // The mutex itself lives as long as the List object; a list with nodes keeps
  // working so that its owner can still empty it.
  if (!list_is_empty(list))
    runtime_misuse_report("list %p is not empty!\n", static_cast<void*>(list));
}

bool list_is_empty(List* list) {
  platform_lock_guard guard(list->mutex);
  bool empty = list->sentinel.next == &list->sentinel;
  if (empty != (list->count == 0))
    runtime_misuse_report("list %p is inconsistent!\n", static_cast<void*>(list));
  // If links and count disagree, the links decide the answer.
  return empty;
}

bool list_is_sentinel(const List* list, const ListNode* node) {
  return node == &list->sentinel;
}

void list_push_front(List* list, ListNode* node, void* item) {
  platform_lock_guard guard(list->mutex);
  link_between(list, node, &list->sentinel, list->sentinel.next, item);
}

void list_append(List* list, ListNode* node, void* item) {
  platform_lock_guard guard(list->mutex);
  link_between(list, node, list->sentinel.previous, &list->sentinel, item);
}

void list_insert_before(List* list, ListNode* node, ListNode* existing, void* item) {
  platform_lock_guard guard(list->mutex);
  // existing->previous is read under the mutex, so no other locked insertion can come between.
  // With the sentinel as `existing`, the node goes to the end of the list.
  link_between(list, node, existing->previous, existing, item);
}

void list_insert_after(List* list, ListNode* node, ListNode* existing, void* item) {
  platform_lock_guard guard(list->mutex);
  link_between(list, node, existing, existing->next, item);
}

void list_remove(List* list, ListNode* node) {
  platform_lock_guard guard(list->mutex);
  unlink(list, node);
}

void list_unlink_node(List* list, ListNode* node) {
  unlink(list, node);
}

void* list_pop_front(List* list) {
  platform_lock_guard guard(list->mutex);
  return unlink(list, list->sentinel.next);
}

void* list_pop_back(List* list) {
  platform_lock_guard guard(list->mutex);
  return unlink(list, list->sentinel.previous);
}

void* list_take(List* list, ListNode* node) {
  platform_lock_guard guard(list->mutex);
  // In a list A, B, C, passing A removes B. Passing the sentinel removes the first node, as
  // list_pop_front does.
  return unlink(list, node->next);
}

void* list_take_prev(List* list, ListNode* node) {
  platform_lock_guard guard(list->mutex);
  return unlink(list, node->previous);
}

void* list_take_node(List* list, ListNode* node) {
  return unlink(list, node);
}

void* list_first(const List* list) {
  // A node added with a null item looks the same as the end of the list, so walking by items needs
  // non-null ones.
  return item_of(list->sentinel.next);
}

void* list_last(const List* list) {
  return item_of(list->sentinel.previous);
}

void* list_next(const List*, const ListNode* node) {
  return item_of(node->next);
}

void* list_prev(const List*, const ListNode* node) {
  return item_of(node->previous);
}

list_module_statistics list_statistics() {
  list_module& state = module();
  platform_lock_guard guard(state.mutex);
  // The copy is made before the guard unlocks, so the three counters belong to the same moment.
  return state.counters;
}

void list_statistics_page(TextBuffer* buffer, int html) {
  // Working from a copy means the module mutex is not held while the text is printed.
  list_module_statistics counts = list_statistics();
  if (html) {
    text_buffer_printf(buffer, "lists created: %d<br>", counts.created);
    text_buffer_printf(buffer, "lists destroyed: %d<br>", counts.destroyed);
    text_buffer_printf(buffer, "lists in use: %d<br>", counts.in_use);
    return;
  }
  text_buffer_printf(buffer, "\nlists created: %d\n", counts.created);
  text_buffer_printf(buffer, "lists destroyed: %d\n", counts.destroyed);
  text_buffer_printf(buffer, "lists in use: %d\n\n", counts.in_use);
}
