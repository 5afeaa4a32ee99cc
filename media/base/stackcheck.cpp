/*
 * Guards words owned by callers by filling each with a value tied to its slot and comparing it
 * later. Registering claims a slot, verifying checks the claimed ones and deregistering frees one,
 * all through a single table under one mutex. A word must stay valid until it is deregistered,
 * because verifying reads it through the stored pointer.
 */
#include "media/base/stackcheck.h"

#include "media/base/dbg.h"
#include "media/base/os.h"
#include "platform/mutex.h"

namespace {

struct stackcheck_slot {
  uint32_t* area;  // null: the slot is free
  const char* label;
};

platform_mutex slots_mutex;
stackcheck_slot slots[stackcheck_slots];

// Slot 3 expects 0xC0FFEE11, so a word overwritten with another slot's value is caught too.
uint32_t expected_value(int slot) {
  return static_cast<uint32_t>(slot) ^ stack_magic;
}

}  // namespace

void stackcheck_register(uint32_t* area, const char* label) {
  if (!area) return;
  {
    platform_lock_guard guard(slots_mutex);
    for (int i = 0; i < stackcheck_slots; ++i) {
      if (slots[i].area) continue;
      *area = expected_value(i);
      slots[i] = {area, label ? label : ""};
      return;
    }
  }
  os_exitf("max stackchecks reached\n");
}

void stackcheck_verify() {
  dbg_trace("dspstckcheck");
  int failed = -1;
  stackcheck_slot slot{};
  uint32_t found = 0;
  {
    platform_lock_guard guard(slots_mutex);
    for (int i = 0; i < stackcheck_slots && failed < 0; ++i) {
      if (!slots[i].area || *slots[i].area == expected_value(i)) continue;
      failed = i;
      // Copied under the lock, so the report can be made after the lock is released.
      slot = slots[i];
      found = *slots[i].area;
    }
  }
  if (failed >= 0)
    os_exitf("stackcheck failed i=%d txt=%s (%x %x)\n", failed, slot.label, found,
             expected_value(failed));
}

void stackcheck_deregister(uint32_t* area) {
  {
    platform_lock_guard guard(slots_mutex);
    for (stackcheck_slot& slot : slots) {
      // Free slots hold a null area, so a null argument would match one of them if it were not
      // ruled out.
      if (!area || slot.area != area) continue;
      slot = {};
      return;
    }
  }
  os_exitf("Stackcheck deregister failed\n");
}
