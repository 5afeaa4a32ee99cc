// The presentation-token exchange.
//
// The far end's request and the main thread's start of sharing both change what goes out on
// the content channel: each makes its change under "&token_mutex", which is taken before
// "&kwe_media_mutex" (the desktop source is attached and detached under it). A request
// that comes between the grant's command being posted and its handling therefore leaves
// nothing for the start to attach, and one that comes later detaches the source before the
// grant goes out.
#include "client/call/klav_token.h"

#include <atomic>

#include "client/base/klav_log.h"
#include "client/base/klav_state.h"
#include "client/call/klav_services.h"
#include "platform/mutex.h"
#include "platform/window.h"

namespace {

constexpr uint8_t kTokenRequestValue = 55;
constexpr uintptr_t kStartSharingCommand = 16;
constexpr uintptr_t kSharingTakenCommand = 17;  // the main window ends the sharing dialog

platform_mutex token_mutex;  // "&token_mutex"

std::atomic<bool> token_requested{false};  // our request is outstanding
std::atomic<bool> give_up_pending{false};  // the user stopped before the grant came
std::atomic<bool> sharing{false};          // we hold the token and send content
std::atomic<bool> content_rx_enabled{false};

ConnectionHandle connection() {
  return static_cast<ConnectionHandle>(klav_state().connection_handle.load());
}

// One transition of a flag; true when this caller made it.
bool change(std::atomic<bool>& flag, bool from, bool to) {
  return flag.compare_exchange_strong(from, to);
}

// Sharing starts on the main thread, which owns the desktop source and its dialog.
void start_content_sharing() {
  (void)klav_services_get().post_main(platform_wm_command, kStartSharingCommand, 0);
}

void stop_content_sharing() {
  klav_services_get().set_content_source(false);
}

}  // namespace

void klav_token_start_sharing() {
  if (sharing.load()) return;
  app_log_info("Activate H.239");
  if (!change(token_requested, false, true)) return;
  (void)klav_services_get().request_token(connection(), kTokenRequestValue);
}

void klav_token_stop_sharing() {
  if (change(sharing, true, false)) {
    app_log_info("Disable content");
    token_requested.store(false);
    stop_content_sharing();
    (void)klav_services_get().release_token(connection());
    return;
  }
  if (token_requested.load()) (void)change(give_up_pending, false, true);
}

bool klav_token_start_content() {
  platform_lock_guard lock(token_mutex);
  if (!sharing.load()) return false;
  klav_services_get().set_content_source(true);
  return true;
}

// The far end takes the token: our sharing ends as the user's Stop ends it (the source
// detached, then the dialog closed and the window back on the main thread), and the token
// is granted, never released by us afterwards.
int on_presentation_token_request(void*, ConnectionHandle, uint8_t) {
  app_log_info("Callback - req239");
  const klav_services& services = klav_services_get();
  bool was_sharing = false;
  {
    platform_lock_guard lock(token_mutex);
    // Before the grant: no content packet follows it.
    was_sharing = change(sharing, true, false);
    if (was_sharing) stop_content_sharing();
    token_requested.store(false);
    give_up_pending.store(false);
  }
  (void)services.grant_token(connection(), 1);
  if (was_sharing) (void)services.post_main(platform_wm_command, kSharingTakenCommand, 0);
  return 0;
}

int on_presentation_token_release(void*, ConnectionHandle) {
  app_log_trace("Callback - rel239");
  return 0;
}

int on_presentation_token_grant(void*, ConnectionHandle, uint8_t granted) {
  app_log_trace("Callback - grant");
  if (!change(token_requested, true, false)) {
    app_log_warning("Unexpected presentation token message");
    return 0;
  }
  const klav_services& services = klav_services_get();
  if (!granted) {
    sharing.store(false);
    give_up_pending.store(false);
    stop_content_sharing();
    app_log_error("Refused presentation token");
    services.error_box("Unable to share desktop");
    return 0;
  }
  if (change(give_up_pending, true, false)) {
    sharing.store(false);
    stop_content_sharing();
    (void)services.release_token(connection());
    app_log_info("Gave up presentation token");
    return 0;
  }
  sharing.store(true);
  (void)services.set_content_channel(connection(), 1);
  app_log_info("Got presentation token");
  start_content_sharing();
  return 0;
}

int on_content_channel_state(void*, ConnectionHandle, uint8_t enabled) {
  content_rx_enabled.store(enabled != 0);
  klav_services_get().set_content_rx_enabled(enabled != 0);
  return 0;
}

int on_presentation_token_owner(void*, ConnectionHandle, uint16_t) {
  return 0;
}

bool klav_token_sharing() {
  return sharing.load();
}

bool klav_token_requested() {
  return token_requested.load();
}

bool klav_token_give_up_pending() {
  return give_up_pending.load();
}

bool klav_token_content_rx_enabled() {
  return content_rx_enabled.load();
}

void klav_token_reset_for_tests() {
  token_requested.store(false);
  give_up_pending.store(false);
  sharing.store(false);
  content_rx_enabled.store(false);
}
