// The configuration options dialog: its template, what it proposes and what OK stores.
#include "client/ui/config_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/base/klav_config.h"
#include "client/base/klav_ending.h"
#include "client/base/klav_log.h"
#include "client/base/klav_platform.h"
#include "client/base/klav_state.h"
#include "client/help/webhelp.h"
#include "client/media/media_control.h"
#include "platform/ui.h"

namespace {

using kind = platform_dialog_control_kind;
// Labels carry id -1 because no code looks them up; the other controls are reached by id from
// init, store and command. The combo boxes start empty and get their entries in init. Rows are 30
// units apart, so a further row means moving the buttons and raising the template's height.
constexpr platform_dialog_control kControls[] = {
    {kind::static_text, -1, "Display name", {10, 12, 110, 26}, 0, 0},
    {kind::edit, config_dialog_display_name, "", {120, 10, 330, 30}, 0, 256},
    {kind::static_text, -1, "Aspect ratio", {10, 42, 110, 56}, 0, 0},
    {kind::combobox, config_dialog_aspect, "", {120, 40, 330, 60}, 0, 0},
    {kind::static_text, -1, "Audio input", {10, 72, 110, 86}, 0, 0},
    {kind::combobox, config_dialog_audio_input, "", {120, 70, 330, 90}, 0, 0},
    {kind::static_text, -1, "Video input", {10, 102, 110, 116}, 0, 0},
    {kind::combobox, config_dialog_video_input, "", {120, 100, 330, 120}, 0, 0},
    {kind::static_text, -1, "Bit rate", {10, 132, 110, 146}, 0, 0},
    {kind::combobox, config_dialog_bit_rate, "", {120, 130, 330, 150}, 0, 0},
    {kind::button, platform_id_ok, "OK", {170, 170, 245, 193}, platform_dialog_default_button,
     0},
    {kind::button, config_dialog_help, "Help", {255, 170, 330, 193}, 0, 0},
};
constexpr platform_dialog_template kTemplate{config_dialog_id, "Configuration options", 340,
                                             205, kControls, int32_t(std::size(kControls)), 0};

// The aspect entries in the order of their item values.
constexpr const char* kAspects[] = {"Auto detect", "Standard (4:3)", "Widescreen (16:9)"};
// Runs parallel to kAspects: store uses the selected position as an index here, and init maps the
// setting back to the same positions. A change of order in one must be made in all three.
constexpr config_tristate kAspectSettings[] = {config_tristate_auto, config_tristate_false,
                                               config_tristate_true};

// The context handed to init and command. It owns nothing: settings is the caller's own object,
// which store changes in place, and both pointers must stay valid until the modal run returns.
struct Run {
  config_settings* settings;
  const config_dialog_sources* sources;
};

// Fills one device box with "Use default" followed by the listed names, and selects the configured
// one. The default entry carries a marker as its item data; store_device tests for that marker and
// otherwise takes the device from the entry's text.
void fill_devices(platform_dialog* dialog, int32_t control,
                  int32_t (*list)(char (*)[config_dialog_name_bytes], int32_t),
                  const char* configured) {
  char names[config_dialog_device_limit][config_dialog_name_bytes];
  // Keeps the loop within names even if the list function returns a negative count or more than it
  // was offered room for.
  int32_t count = std::clamp(list(names, config_dialog_device_limit), 0,
                             config_dialog_device_limit);
  int32_t index = platform_dialog_add_string(dialog, control, "Use default");
  (void)platform_dialog_set_item_data(dialog, control, index, config_dialog_use_default);
  // The default stays selected when the configured name is empty or its device is not listed now.
  // Pressing OK in that state clears the stored name. If two devices share the configured name,
  // the later one is selected.
  int32_t selected = index;
  for (int32_t i = 0; i < count; ++i) {
    // Ends a name that filled its whole buffer, before it is added and compared as a string.
    names[i][config_dialog_name_bytes - 1] = '\0';
    index = platform_dialog_add_string(dialog, control, names[i]);
    (void)platform_dialog_set_item_data(dialog, control, index, i);
    if (std::strcmp(names[i], configured) == 0) selected = index;
  }
  (void)platform_dialog_set_current_selection(dialog, control, selected);
}

// "Auto" goes in first with item data 0, so entry n of the loop lands at position n and holds n
// steps in bit/s. That lets the proposed entry number serve directly as the selection.
void fill_rates(platform_dialog* dialog, const config_settings& settings) {
  int32_t index = platform_dialog_add_string(dialog, config_dialog_bit_rate, "Auto");
  (void)platform_dialog_set_item_data(dialog, config_dialog_bit_rate, index, 0);
  for (uint32_t entry = 1; entry <= config_dialog_rate_entries; ++entry) {
    uint32_t rate = entry * config_dialog_rate_step;
    char text[32];
    std::snprintf(text, sizeof text, "%u kbit/s", rate / 1000);
    index = platform_dialog_add_string(dialog, config_dialog_bit_rate, text);
    (void)platform_dialog_set_item_data(dialog, config_dialog_bit_rate, index, rate);
  }
  // The proposal is selected only when bandwidth estimation is explicitly off; both other settings
  // of the tristate open on "Auto".
  uint32_t proposed = config_dialog_proposed_rate_entry(settings.bitrate_tx, settings.bitrate_rx);
  app_log_error("Dovi default_idx=%u", proposed);
  (void)platform_dialog_set_current_selection(
      dialog, config_dialog_bit_rate,
      settings.estimate_bandwidth == config_tristate_false ? int32_t(proposed) : 0);
}

void init(platform_dialog* dialog, void* context) {
  const Run& run = *static_cast<Run*>(context);
  const config_settings& settings = *run.settings;
  platform_rect area = platform_dialog_rectangle(dialog);
  platform_dialog_move(dialog, centred_position(area.right - area.left, area.bottom - area.top));

  // With no stored name the default is shown as if typed. store asks the same source again to
  // recognise it, so both must get the same text for the default to be stored as none.
  char name[display_name_bytes] = {};
  if (settings.display_name[0])
    std::snprintf(name, sizeof name, "%s", settings.display_name);
  else
    run.sources->default_display_name(name);
  (void)platform_dialog_set_item_text(dialog, config_dialog_display_name, name);

  for (const char* aspect : kAspects) {
    int32_t index = platform_dialog_add_string(dialog, config_dialog_aspect, aspect);
    (void)platform_dialog_set_item_data(dialog, config_dialog_aspect, index, index);
  }
  int32_t aspect = settings.widescreen_display == config_tristate_true    ? 2
                   : settings.widescreen_display == config_tristate_false ? 1
                                                                          : 0;
  (void)platform_dialog_set_current_selection(dialog, config_dialog_aspect, aspect);

  fill_devices(dialog, config_dialog_audio_input, run.sources->audio_inputs,
               settings.audio_input);
  fill_devices(dialog, config_dialog_video_input, run.sources->cameras, settings.video_input);
  fill_rates(dialog, settings);
}

// Writes the chosen device's name into field, or an empty string for "Use default". A text that
// would not fit with its terminator leaves the field as it was.
void store_device(const platform_dialog* dialog, int32_t control, char* field) {
  int32_t selected = platform_dialog_current_selection(dialog, control);
  if (platform_dialog_item_data(dialog, control, selected, config_dialog_use_default) ==
      config_dialog_use_default) {
    field[0] = '\0';
    return;
  }
  std::string text = platform_dialog_entry_text(dialog, control, selected);
  if (text.size() < config_text_bytes) std::memcpy(field, text.c_str(), text.size() + 1);
}

void store(const platform_dialog* dialog, const Run& run) {
  config_settings& settings = *run.settings;
  char name[config_text_bytes];
  (void)platform_dialog_item_text(dialog, config_dialog_display_name, name, sizeof name);
  char default_name[display_name_bytes] = {};
  run.sources->default_display_name(default_name);
  // The default's own text is stored as none, so that the default keeps following the user.
  if (std::strcmp(name, default_name) == 0) name[0] = '\0';
  std::memcpy(settings.display_name, name, sizeof name);

  int32_t aspect = platform_dialog_current_selection(dialog, config_dialog_aspect);
  // The range check covers a box with no selection, whose negative index would otherwise read
  // outside the table; it counts as auto.
  settings.widescreen_display = aspect >= 0 && size_t(aspect) < std::size(kAspectSettings)
                                    ? kAspectSettings[aspect]
                                    : config_tristate_auto;
  store_device(dialog, config_dialog_audio_input, settings.audio_input);
  store_device(dialog, config_dialog_video_input, settings.video_input);

  int32_t rate_entry = platform_dialog_current_selection(dialog, config_dialog_bit_rate);
  auto rate = static_cast<int32_t>(
      platform_dialog_item_data(dialog, config_dialog_bit_rate, rate_entry, 0));
  // Item data 0 is the "Auto" entry: it restores the default bitrate and turns estimation on. A
  // fixed rate goes into both directions, so send and receive rates that differed before are equal
  // after OK.
  if (rate == 0) {
    settings.bitrate_tx = settings.bitrate_rx = config_default_bitrate;
    settings.estimate_bandwidth = config_tristate_true;
  } else {
    settings.bitrate_tx = settings.bitrate_rx = rate;
    settings.estimate_bandwidth = config_tristate_false;
  }
}

// Handles clicks on OK and Help and leaves every other control and notification unhandled.
// Settings are written only on the OK path, so ending the dialog in another way keeps them
// unchanged. Help leaves the dialog open.
bool command(platform_dialog* dialog, void* context, int32_t control, int32_t notification) {
  const Run& run = *static_cast<Run*>(context);
  if (notification != platform_dialog_clicked) return false;
  if (control == platform_id_ok) {
    // The values are read from the controls themselves, so this has to come before the dialog is
    // ended.
    store(dialog, run);
    platform_dialog_end(dialog, platform_id_ok);
    return true;
  }
  if (control == config_dialog_help) {
    app_log_info("Show Help returned %d", run.sources->show_help(config_dialog_help_item));
    return true;
  }
  return false;
}

constexpr platform_dialog_procedures kProcedures{init, command, platform_dialog_no_message,
                                                 platform_dialog_no_destroyed};

// --- The client's sources ---

// The device modules' own lists, whether or not media control runs yet: the first start
// shows its dialog before it does.
int32_t real_audio_inputs(char (*names)[config_dialog_name_bytes], int32_t maximum) {
  media_audio_input_entry found[config_dialog_device_limit];
  // The request is capped at the size of the local array as well as at the caller's maximum.
  int32_t count = list_audio_inputs(found, std::min(maximum, config_dialog_device_limit));
  for (int32_t i = 0; i < count; ++i)
    std::snprintf(names[i], config_dialog_name_bytes, "%s", found[i].name);
  return count;
}

int32_t real_cameras(char (*names)[config_dialog_name_bytes], int32_t maximum) {
  media_camera_entry found[config_dialog_device_limit];
  int32_t count = enumerate_cameras(found, std::min(maximum, config_dialog_device_limit));
  for (int32_t i = 0; i < count; ++i)
    std::snprintf(names[i], config_dialog_name_bytes, "%s", found[i].name);
  // The names are copied out first, because the list's entries are given back here.
  media_free_camera_list(found, count);
  return count;
}

int real_show_help(int32_t menu_item) {
  const char* help_path = klav_state().help_path;
  return webhelp_show_help(nullptr, help_path, webhelp_command_context, menu_item);
}

constexpr config_dialog_sources kRealSources{real_audio_inputs, real_cameras,
                                             default_display_name, real_show_help};

}  // namespace

const config_dialog_sources& config_dialog_real_sources() {
  return kRealSources;
}

// Returns the position in the rate box that covers the larger of the two rates. Each is rounded up
// to a whole step: exactly three steps gives entry 3, one bit/s more gives entry 4. Rates beyond
// the list take the last entry, and so does a rate of zero or less, which then wins over the other
// direction. The result is never 0, the place of "Auto".
uint32_t config_dialog_proposed_rate_entry(int32_t bitrate_tx, int32_t bitrate_rx) {
  auto entry = [](int32_t rate) -> uint32_t {
    if (rate <= 0) return config_dialog_rate_entries;
    // The sum is made in 64 bits because adding the step to a rate near the 32-bit maximum would
    // overflow.
    int64_t rounded_up = (int64_t{rate} + config_dialog_rate_step - 1) / config_dialog_rate_step;
    return static_cast<uint32_t>(std::min<int64_t>(rounded_up, config_dialog_rate_entries));
  };
  return std::max(entry(bitrate_tx), entry(bitrate_rx));
}

// Runs the dialog to its end: init fills the controls from settings, command stores them back on
// OK, and the platform's result is returned. The caller's settings are already changed when this
// returns after OK; writing them to a file is left to the caller.
int32_t config_dialog_run(platform_window* owner, config_settings* settings,
                          const config_dialog_sources& sources) {
  Run run{settings, &sources};
  const int32_t result = platform_dialog_run_modal(kTemplate, owner, kProcedures, &run);
  // A dialog its user could not see or read (no window, or no glyphs on a screen) ends the
  // start-up rather than writing a file nobody chose.
  if (result < 0) fatal_exit(true, "Unable to show the configuration dialog");
  return result;
}
