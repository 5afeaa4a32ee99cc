// video/vutil/font_internal.h: what the font loader and the glyph cache share.
#pragma once

struct mmgr_fxns;
struct os_mutex;

// The memory manager font_init was given.
mmgr_fxns* font_memory_manager();
// The recursive "font mutex" (null before font_init).
os_mutex* font_lock_mutex();
