// shared/misc/generic_quicksort.h: in-place quicksort over anything indexable,
// through a compare and a swap call-up, so that records spread over several
// arrays (or tables without a common element type) sort without copies.
// Threads: any; all state is on the caller's stack.
#pragma once

// Negative, zero or positive as element i sorts before, with or after element j.
using generic_quicksort_compare = int (*)(void* base, int i, int j);
using generic_quicksort_swap = void (*)(void* base, int i, int j);

// Sorts the elements first..last (inclusive); nothing when last <= first. Not
// stable. Recursion goes into the lower part only, the upper part loops.
void generic_quicksort(void* base, int first, int last, generic_quicksort_compare compare,
                       generic_quicksort_swap swap);
