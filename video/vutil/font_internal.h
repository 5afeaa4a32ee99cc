// video/vutil/font_internal.h: what the font loader and the glyph cache share.
#pragma once

struct mmgr_fxns;

// The memory manager font_init was given.
mmgr_fxns* font_memory_manager();
