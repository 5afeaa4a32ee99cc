// The improve and degrade ladders as tables of rules, and the steps that carry one out.
#include "client/adapt/quality_ladder.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "client/base/klav_log.h"
#include "client/base/klav_state.h"
#include "client/call/klav_call.h"
#include "client/media/media_control.h"

namespace {

constexpr uint32_t kTopLevel = 4;
constexpr uint32_t kFullRateFloor = 128000;   // above it the camera may send every frame
constexpr uint32_t kLargerPictureFloor = 256000;  // above it the picture may grow past 320
constexpr uint32_t kWidthStep = 64, kHeightStep = 48;

// The frame rate each interval stands for, in the ladder's texts.
const char* rate_text(uint32_t mpi) {
  static const char* const kRates[] = {"30", "15", "10", "7.5"};
  return mpi >= 1 && mpi <= 4 ? kRates[mpi - 1] : "?";
}

quality_action advertise(uint32_t level, uint32_t mpi) {
  return {quality_change::advertise, level, mpi, 0, 0, 0, {}};
}
quality_action tx_size(uint32_t width, uint32_t height) {
  return {quality_change::tx_size, 0, 0, width, height, 0, {}};
}
quality_action tx_mpi(uint32_t mpi) {
  return {quality_change::tx_mpi, 0, 0, 0, 0, mpi, {}};
}

__attribute__((format(printf, 2, 3))) quality_action with_text(quality_action action,
                                                               const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(action.text, sizeof action.text, format, arguments);
  va_end(arguments);
  return action;
}

// The transmit width the rules see: 0 without a camera.
uint32_t width_of(const quality_values& v) {
  return v.camera ? v.tx_width : 0;
}

// --- Improve: three rungs of (advertised rate, transmit rate or picture), then the receive
// level, then the transmit picture in steps up to the largest. ---

struct improve_rung {
  uint32_t mpi;             // the interval this rung reaches
  uint32_t width, height;   // the transmit picture it offers when the rate is there already
  uint32_t rate_floor;      // the video rate the transmit rate needs (0: none)
};
constexpr improve_rung kImproveRungs[] = {
    {3, 192, 144, 0},
    {2, 256, 192, 0},
    {1, 320, 240, kFullRateFloor},
};

bool improve_advertised_rate(const quality_values& v, const improve_rung& rung,
                             quality_action* out) {
  if (v.mpi <= rung.mpi) return false;
  *out = with_text(advertise(v.level, rung.mpi), "Increasing advertised rx frame rate to %sfps.",
                   rate_text(rung.mpi));
  return true;
}

bool improve_transmit(const quality_values& v, const improve_rung& rung, quality_action* out) {
  if (!v.camera) return false;
  if (v.tx_mpi > rung.mpi && (rung.rate_floor == 0 || v.video_rate > rung.rate_floor)) {
    *out = with_text(tx_mpi(rung.mpi), "Increasing tx frame rate to %sfps.", rate_text(rung.mpi));
    return true;
  }
  if (width_of(v) < rung.width && v.max_tx_width >= rung.width) {
    *out = with_text(tx_size(rung.width, rung.height), "Increasing tx video resolution to %ux%u",
                     rung.width, rung.height);
    return true;
  }
  return false;
}

// Below the top level the rule applies even when the ceiling leaves nothing to do.
bool improve_level(const quality_values& v, quality_action* out) {
  if (v.level >= kTopLevel) return false;
  uint32_t target = v.max_rx_resolution < kTopLevel ? v.max_rx_resolution : kTopLevel;
  if (target <= v.level) {
    *out = {};
    return true;
  }
  klav_picture_size size = klav_receive_size(target, v.widescreen);
  *out = with_text(advertise(target, v.mpi), "Increasing advertised rx video resolution to %ux%u",
                   size.width, size.height);
  return true;
}

bool improve_picture(const quality_values& v, quality_action* out) {
  if (!v.camera || width_of(v) >= v.max_tx_width || v.video_rate <= kLargerPictureFloor)
    return false;
  uint32_t width = v.tx_width + kWidthStep, height = v.tx_height + kHeightStep;
  *out = with_text(tx_size(width, height), "Increasing tx video resolution to %ux%u", width,
                   height);
  return true;
}

// --- Degrade: the big picture first, then the receive level, then three rungs of (transmit
// rate, advertised rate, transmit picture) while the picture is above each rung's width. ---

struct degrade_rung {
  uint32_t above_width;     // the rung applies while the transmit width is above this
  uint32_t mpi;             // the interval it falls to
  uint32_t width, height;   // the picture it falls to
};
constexpr degrade_rung kDegradeRungs[] = {
    {256, 2, 256, 192},
    {192, 3, 192, 144},
    {128, 4, 128, 96},
};

bool degrade_big_picture(const quality_values& v, quality_action* out) {
  if (width_of(v) <= 320) return false;
  *out = with_text(tx_size(320, 240), "Decreasing tx video resolution to 320x240");
  return true;
}

bool degrade_level(const quality_values& v, quality_action* out) {
  if (v.level <= 1) return false;
  klav_picture_size size = klav_receive_size(1, v.widescreen);
  *out = with_text(advertise(1, 1), "Decreasing advertised rx video resolution to %ux%u",
                   size.width, size.height);
  return true;
}

bool degrade_rung_step(const quality_values& v, const degrade_rung& rung, quality_action* out) {
  if (width_of(v) <= rung.above_width) return false;
  if (v.tx_mpi < rung.mpi)
    *out = with_text(tx_mpi(rung.mpi), "Decreasing tx video frame rate to %sfps",
                     rate_text(rung.mpi));
  else if (v.mpi < rung.mpi)
    *out = with_text(advertise(v.level, rung.mpi),
                     "Decreasing advertised rx video frame rate to %sfps", rate_text(rung.mpi));
  else
    *out = with_text(tx_size(rung.width, rung.height), "Decreasing tx video resolution to %ux%u",
                     rung.width, rung.height);
  return true;
}

// --- The product's operations ---

void product_read(quality_values* v) {
  const klav_app& app = klav_state();
  klav_call_advertised(&v->level, &v->mpi);
  media_tx_format format = media_read_tx_format();
  v->camera = format.camera;
  v->tx_width = format.width > 0 ? uint32_t(format.width) : 0;
  v->tx_height = format.height > 0 ? uint32_t(format.height) : 0;
  v->tx_mpi = format.mpi;
  v->video_rate = format.video_rate;
  v->max_tx_width = app.max_tx_width;
  v->max_rx_resolution = app.max_rx_resolution;
  v->widescreen = app.widescreen;
}

void product_set_tx_size(uint32_t width, uint32_t height) {
  set_tx_size(int32_t(width), int32_t(height));
}

constexpr quality_ops kProductOps = {product_read, update_local_capabilities,
                                     product_set_tx_size, set_tx_mpi};
std::atomic<const quality_ops*> ops_in_use{&kProductOps};

void take_step(quality_action (*decide)(const quality_values&)) {
  const quality_ops& ops = *ops_in_use.load();
  quality_values values{};
  ops.read(&values);
  quality_action action = decide(values);
  if (action.text[0]) app_log_trace("%s", action.text);
  switch (action.change) {
    case quality_change::advertise:
      ops.advertise(action.level, action.mpi);
      break;
    case quality_change::tx_size:
      ops.set_tx_size(action.width, action.height);
      break;
    case quality_change::tx_mpi:
      ops.set_tx_mpi(action.tx_mpi);
      break;
    case quality_change::none:
      break;
  }
}

}  // namespace

quality_action quality_improve_action(const quality_values& v) {
  quality_action action{};
  for (const improve_rung& rung : kImproveRungs)
    if (improve_advertised_rate(v, rung, &action) || improve_transmit(v, rung, &action))
      return action;
  if (improve_level(v, &action) || improve_picture(v, &action)) return action;
  return {};
}

quality_action quality_degrade_action(const quality_values& v) {
  quality_action action{};
  if (degrade_big_picture(v, &action) || degrade_level(v, &action)) return action;
  for (const degrade_rung& rung : kDegradeRungs)
    if (degrade_rung_step(v, rung, &action)) return action;
  return with_text(action, "Unable to degrade further");
}

void quality_improve_step() {
  take_step(quality_improve_action);
}

void quality_degrade_step() {
  take_step(quality_degrade_action);
}

void quality_set_ops_for_tests(const quality_ops* ops) {
  ops_in_use.store(ops ? ops : &kProductOps);
}
