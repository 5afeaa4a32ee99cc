// shared/misc/list.h: intrusive doubly linked list for the registries of the
// signalling side (debug mutex records, threads, connections, log sinks, ...).
// The nodes live inside the items their owner keeps; the list only links them,
// counts them and guards its links with a mutex of its own.
// Threads: any thread. Insertion, list_remove, the pop and take operations take
// the list's mutex; list_unlink_node, list_take_node and the readers (list_first,
// list_last, list_next, list_prev) do not: their caller holds `mutex`, or the
// list does not change meanwhile.
// Lock order: a list's mutex -> the module mutex (list_init, list_destroy).
// Operations do not check that a node belongs to the list: a node is in at most
// one list at a time (an item in two lists carries two nodes).
// Misuse: list_init before list_module_init prints a line on the standard output
// and ends the process with exit code 1.
#pragma once
#include <cstdint>

#include "platform/mutex.h"

struct TextBuffer;

struct ListNode {
  ListNode* next = nullptr;
  ListNode* previous = nullptr;
  void* item = nullptr;  // the owning record; always null in the sentinel
};

// An empty list's sentinel points to itself both ways. Walking by items ends
// with null because the sentinel has no item.
struct List {
  int32_t count = 0;
  ListNode sentinel;
  platform_mutex mutex;  // plain (not a registered debug mutex); lets its holder relock
};

void list_module_init();
// Empties the list and counts it created. `file` and `line` name the creator.
void list_init(List* list, const char* file, unsigned line);
// Counts the list destroyed; one that still holds nodes is reported on the
// standard output and stays usable.
void list_destroy(List* list);

bool list_is_empty(List* list);
bool list_is_sentinel(const List* list, const ListNode* node);

void list_push_front(List* list, ListNode* node, void* item);
void list_append(List* list, ListNode* node, void* item);
void list_insert_before(List* list, ListNode* node, ListNode* existing, void* item);
void list_insert_after(List* list, ListNode* node, ListNode* existing, void* item);

// Unlinks `node`; its links become null.
void list_remove(List* list, ListNode* node);
void list_unlink_node(List* list, ListNode* node);  // caller holds the list's mutex
// The first or last item, removed; null when the list is empty.
void* list_pop_front(List* list);
void* list_pop_back(List* list);
// Removes the node after (before) `node` and returns its item; null when that is
// the sentinel.
void* list_take(List* list, ListNode* node);
void* list_take_prev(List* list, ListNode* node);
// Removes `node` unless it is the sentinel and returns its item (caller holds the mutex).
void* list_take_node(List* list, ListNode* node);

// Readers: items, null past either end.
void* list_first(const List* list);
void* list_last(const List* list);
void* list_next(const List* list, const ListNode* node);
void* list_prev(const List* list, const ListNode* node);

struct list_module_statistics {
  int32_t created;
  int32_t destroyed;
  int32_t in_use;
};
list_module_statistics list_statistics();
// The three counters, in HTML or as text lines with an empty line before and after.
void list_statistics_page(TextBuffer* buffer, int html);
