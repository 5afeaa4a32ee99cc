// video/h264/h264_dec_slice_groups.cpp: slice group maps (H.264 8.2.2.1 to 8.2.2.8).
#include <algorithm>
#include <cstdint>

#include "video/h264/h264_dec_param_sets.h"

namespace {

// 8.2.2.4: box-out from the centre; units not reached stay in group 1.
void build_box_out(const h264_pps& pps, int32_t w, int32_t size, int32_t units0, uint8_t* map) {
  const int32_t h = size / w;
  const int32_t dir = pps.slice_group_change_direction_flag;
  std::fill(map, map + size, uint8_t{1});
  // The walk spirals outward from the centre. With w = h = 4 and dir 0 it starts at (2,2) heading
  // left and goes on to (1,2), (1,1), (2,1) and (3,1); with dir 1 it starts at (1,1) heading down.
  int32_t x = (w - dir) / 2, y = (h - dir) / 2;
  int32_t left = x, top = y, right = x, bottom = y;
  int32_t x_dir = dir - 1, y_dir = dir;
  // Every step either fills a unit or widens a bound; the bound keeps a bad map from looping.
  const int64_t steps_max = 8 * int64_t{size} + 16;
  int64_t steps = 0;
  for (int32_t k = 0; k < units0 && steps < steps_max; ++steps) {
    // Only vacant units count towards units0: once a bound is clamped at the picture's edge, the
    // walk can stand on a unit it has already filled.
    const bool vacant = map[y * w + x] == 1;
    if (vacant) map[y * w + x] = 0;
    if (x_dir == -1 && x == left) {
      left = std::max(left - 1, 0);
      x = left;
      x_dir = 0;
      y_dir = 2 * dir - 1;
    } else if (x_dir == 1 && x == right) {
      right = std::min(right + 1, w - 1);
      x = right;
      x_dir = 0;
      y_dir = 1 - 2 * dir;
    } else if (y_dir == -1 && y == top) {
      top = std::max(top - 1, 0);
      y = top;
      x_dir = 1 - 2 * dir;
      y_dir = 0;
    } else if (y_dir == 1 && y == bottom) {
      bottom = std::min(bottom + 1, h - 1);
      y = bottom;
      x_dir = 2 * dir - 1;
      y_dir = 0;
    } else {
      x += x_dir;
      y += y_dir;
    }
    k += vacant ? 1 : 0;
  }
}

}  // namespace

void h264_slice_group_map_build(const h264_pps& pps, int32_t w, int32_t size,
                                uint32_t slice_group_change_cycle, uint8_t* map) {
  const int32_t groups_minus1 = static_cast<int32_t>(pps.num_slice_groups_minus1);
  // Leaves before the divisions by w below; the max turns a negative size into an empty fill.
  if (groups_minus1 == 0 || w <= 0 || size <= 0) {
    std::fill(map, map + std::max(size, 0), uint8_t{0});
    return;
  }
  // Multiplied in 64 bits and capped at size, so a large cycle gives group 0 the whole picture
  // instead of wrapping.
  const int64_t change_units =
      int64_t{slice_group_change_cycle} * (int64_t{pps.slice_group_change_rate_minus1} + 1);
  const int32_t units0 = static_cast<int32_t>(std::min<int64_t>(change_units, size));
  const int32_t dir = pps.slice_group_change_direction_flag;
  // Length of the leading part of the map for types 4 and 5. With size 99 and units0 30, dir 1
  // gives 69: the first 69 units go to group 1 and the last 30 to group 0, which holds units0
  // units for either dir.
  const int32_t upper_left = dir ? size - units0 : units0;
  switch (pps.slice_group_map_type) {
    case 0: {  // 8.2.2.1 interleaved
      // Runs repeat in group order until the map is full, the last one cut at size:
      // run_length_minus1 of 1 and 2 with size 7 gives 0 0 1 1 1 0 0.
      int32_t i = 0;
      do {
        for (int32_t group = 0; group <= groups_minus1 && i < size;
             i += static_cast<int32_t>(pps.run_length_minus1[group++]) + 1) {
          for (int32_t j = 0;
               j <= static_cast<int32_t>(pps.run_length_minus1[group]) && i + j < size; ++j) {
            map[i + j] = static_cast<uint8_t>(group);
          }
        }
      } while (i < size);
      break;
    }
    case 1:  // 8.2.2.2 dispersed
      for (int32_t i = 0; i < size; ++i) {
        // Each row is shifted by half the group count: two groups with w = 4 give 0 1 0 1, then 1
        // 0 1 0.
        map[i] = static_cast<uint8_t>(((i % w) + (((i / w) * (groups_minus1 + 1)) / 2)) %
                                      (groups_minus1 + 1));
      }
      break;
    case 2:  // 8.2.2.3 foreground with left-over
      std::fill(map, map + size, static_cast<uint8_t>(groups_minus1));
      // Runs from the highest group down, so that the lowest group wins where rectangles overlap.
      // Corners are raster addresses: with w = 11, corners 12 and 25 cover rows 1 to 2 and columns
      // 1 to 3.
      for (int32_t group = groups_minus1 - 1; group >= 0; --group) {
        const int32_t top_left = static_cast<int32_t>(pps.top_left[group]);
        const int32_t bottom_right = static_cast<int32_t>(pps.bottom_right[group]);
        for (int32_t y = top_left / w; y <= bottom_right / w; ++y) {
          for (int32_t x = top_left % w; x <= bottom_right % w; ++x) {
            map[y * w + x] = static_cast<uint8_t>(group);
          }
        }
      }
      break;
    case 3:
      build_box_out(pps, w, size, units0, map);
      break;
    case 4:  // 8.2.2.5 raster scan
      for (int32_t i = 0; i < size; ++i) {
        map[i] = static_cast<uint8_t>(i < upper_left ? dir : 1 - dir);
      }
      break;
    case 5: {  // 8.2.2.6 wipe
      const int32_t h = size / w;
      // k counts down the columns while the map is stored by rows: with h = 3 and upper_left 4,
      // column 0 and the top unit of column 1 form the leading part.
      int32_t k = 0;
      for (int32_t j = 0; j < w; ++j) {
        for (int32_t i = 0; i < h; ++i) {
          map[i * w + j] = static_cast<uint8_t>(k++ < upper_left ? dir : 1 - dir);
        }
      }
      break;
    }
    default:  // 8.2.2.7 explicit
      for (int32_t i = 0; i < size; ++i) {
        map[i] = i < h264_slice_group_ids_max ? pps.slice_group_id[i] : 0;
      }
      break;
  }
}

bool h264_dec_init_fmo(h264dec_context* context, h264_param_sets* sets,
                       uint32_t slice_group_change_cycle) {
  h264_decoder_check_marker(context, "FMO!");
  const h264_pps* pps = sets->active_pps;
  const int32_t size = sets->pic_size_in_mbs;
  // The null test must come first, as the later operands read pps. An explicit map must also
  // describe exactly as many units as the picture has.
  if (pps == nullptr || size <= 0 || size > h264_map_units_max ||
      (pps->slice_group_map_type == 6 && int64_t{pps->pic_size_in_map_units_minus1} + 1 != size)) {
    h264_dec_set_error(context, h264_dec_error_reference_count);
    return false;
  }
  if (pps->slice_group_map_type > 6) {
    h264_dec_set_error(context, h264_dec_error_map_type);
    return false;
  }
  h264_slice_group_map_build(*pps, sets->width_in_mbs, size, slice_group_change_cycle,
                             sets->map_unit_to_slice_group);
  // One map unit stands for one macroblock here, as in streams with frame_mbs_only_flag 1.
  std::copy(sets->map_unit_to_slice_group, sets->map_unit_to_slice_group + size,
            sets->mb_to_slice_group);
  // Set last: a call that fails above leaves the previous map and its size in place.
  sets->map_size = size;
  return true;
}

int32_t h264_dec_slice_group_of(h264dec_context* context, const h264_param_sets* sets, int32_t mb) {
  // Both sizes are tested because the map may have been built for another picture size. The 0
  // returned on failure is also a valid group, so only the error code tells the two apart.
  if (mb < 0 || mb >= sets->map_size || mb >= sets->pic_size_in_mbs) {
    h264_dec_set_error(context, h264_dec_error_map_address);
    return 0;
  }
  return sets->mb_to_slice_group[mb];
}

int32_t h264_dec_next_mb_in_slice_group(const h264_param_sets* sets, int32_t mb) {
  // Scans forward in raster order; -1 means that no macroblock of the group follows or that mb is
  // outside the map. In the map 0 1 0 1, mb 0 gives 2 and mb 2 gives -1.
  const int32_t size = std::min(sets->map_size, sets->pic_size_in_mbs);
  if (mb < 0 || mb >= size) return -1;
  const uint8_t group = sets->mb_to_slice_group[mb];
  for (int32_t next = mb + 1; next < size; ++next) {
    if (sets->mb_to_slice_group[next] == group) return next;
  }
  return -1;
}
