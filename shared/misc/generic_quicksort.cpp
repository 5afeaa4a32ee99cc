#include "shared/misc/generic_quicksort.h"

void generic_quicksort(void* base, int first, int last, generic_quicksort_compare compare,
                       generic_quicksort_swap swap) {
  while (first < last) {
    // The pivot stays at `first` until the partition is done: the upward scan
    // passes it at once, and the downward scan cannot go below it.
    int upward = first;
    int downward = last;
    while (upward < downward) {
      // Bounded by `last`: when every element sorts with or before the pivot,
      // the upward scan would otherwise run off the end.
      while (upward <= last && compare(base, upward, first) <= 0) ++upward;
      while (compare(base, downward, first) > 0) --downward;
      if (upward < downward) swap(base, upward, downward);
    }
    swap(base, first, downward);
    generic_quicksort(base, first, downward - 1, compare, swap);
    first = downward + 1;
  }
}
