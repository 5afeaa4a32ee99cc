// Fuzzes a tunnelled call's session timer: each input starts one call (an
// INVITE of the far end or one of ours) and then takes steps that carry
// Session-Expires and Min-SE numbers from a table of hostile texts (0, 89,
// 2^32-1, 2^32, twenty digits, -1, empty, junk behind digits) with odd
// refresher parameters: INVITEs, re-INVITEs and UPDATEs of the far end,
// answers to what the stack sent last (422s with Min-SE, again and again,
// 200s with Session-Expires), jumps of the manual clock far enough to fire
// refreshes and expiries, and the application's answer and close.
// Whatever the numbers, every INVITE or UPDATE the stack sends with a
// Session-Expires names at least 90 seconds, the application hears "closed"
// at most once and before "destroyed", and once the call is closed every
// transaction and message copy is back in its pool.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/sip_fuzz_stack.h"
#include "platform/clock.h"
#include "shared/capability_set/capability_records.h"
#include "shared/capability_set/capability_set.h"
#include "shared/include/sip_stack.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_stack_messages.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/timer/timer.h"

namespace {

constexpr uint32_t kConnections = 3;
constexpr size_t kMaximumSteps = 48;
constexpr size_t kMaximumInputBytes = 4096;
// RFC 4028's floor, which the stack keeps whatever the far end names.
constexpr unsigned long long kSmallestInterval = 90;

// --- What the application hears of the fuzzed call ---

struct CallRecord {
  std::mutex mutex;
  ConnectionHandle handle = sip_no_connection;
  uint32_t closed = 0;
  bool destroyed = false;
  std::string lastSent;  // the last message slot 20 carried
};
CallRecord record;

void heard(ConnectionHandle handle) {
  std::lock_guard lock(record.mutex);
  if (handle == record.handle && record.destroyed) std::abort();
}

std::string headerOf(const std::string& message, const char* name) {
  const std::string key = std::string("\r\n") + name + ": ";
  const size_t at = message.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

// What the stack asks for in an INVITE or UPDATE of its own.
void checkSentInterval(const std::string& message) {
  if (message.rfind("INVITE ", 0) != 0 && message.rfind("UPDATE ", 0) != 0) return;
  const std::string interval = headerOf(message, "Session-Expires");
  if (interval.empty()) return;
  if (std::strtoull(interval.c_str(), nullptr, 10) < kSmallestInterval) std::abort();
}

int onClosed(void*, ConnectionHandle handle, uint32_t) {
  std::lock_guard lock(record.mutex);
  if (handle != record.handle) return 0;
  if (record.destroyed || record.closed != 0) std::abort();
  ++record.closed;
  return 0;
}
int onDestroyed(void*, ConnectionHandle handle) {
  std::lock_guard lock(record.mutex);
  if (handle != record.handle) return 0;
  if (record.destroyed || record.closed != 1) std::abort();
  record.destroyed = true;
  return 0;
}
int onTransmit(void*, ConnectionHandle handle, const char* bytes, uint32_t length) {
  heard(handle);
  std::string message(bytes, length);
  checkSentInterval(message);
  std::lock_guard lock(record.mutex);
  if (handle == record.handle) record.lastSent = std::move(message);
  return 0;
}
int onHandle(void*, ConnectionHandle handle) {
  heard(handle);
  return 0;
}
int onIncoming(void*, ConnectionHandle handle, const char*, const char*, uint32_t, uint32_t,
               uint32_t, uint32_t, const char*, capability_set_ref, const sdp_media_directions*,
               uint8_t, const PeerInfo*) {
  heard(handle);
  return 0;
}
int onConnected(void*, ConnectionHandle handle, const char*, uint32_t, uint32_t, capability_set_ref,
                uint8_t, const sdp_media_directions*, uint32_t, uint32_t, const PeerInfo*) {
  heard(handle);
  return 0;
}
int onCapabilities(void*, ConnectionHandle handle, capability_set_ref, capability_set_ref, uint8_t,
                   uint8_t, uint8_t, const StreamAddress*, const StreamAddress*,
                   const StreamAddress*, const StreamAddress*, const sdp_media_directions*,
                   const sdp_crypto_set*, const bfcp_participant_info*) {
  heard(handle);
  return 0;
}
int onWord(void*, ConnectionHandle handle, uint32_t) {
  heard(handle);
  return 0;
}
int onByte(void*, ConnectionHandle handle, uint8_t) {
  heard(handle);
  return 0;
}

// --- The stack ---

void barrier() { sip_fuzz_barrier(); }

void advance(uint64_t ms) { sip_fuzz_advance(ms); }

capability_set_ptr* local_set = nullptr;

bool start() {
  list_module_init();
  debug_pthread_init();
  debug_pthread_thread_init();
  platform_clock_use_manual(1'000'000);
  if (timer_init() != 0) std::abort();
  SipCallbacks c{};
  c.closed = onClosed;
  c.destroyed = onDestroyed;
  c.transmitThroughTunnel = onTransmit;
  c.outgoingCallFailed = onHandle;
  c.callConnected = onConnected;
  c.remoteCapabilities = onCapabilities;
  c.incomingCall = onIncoming;
  c.incomingCallConnected = onWord;
  c.fastUpdateRequest = onByte;
  c.allowFastUpdate = onByte;
  c.ringing = onHandle;
  sip_fuzz_stack_start(kConnections, &c);
  audio_capability mu;
  audio_capability_init(&mu, audio_codec_g711_mu);
  local_set = new capability_set_ptr(
      capability_set_create(1, &mu, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, true, false));
  return true;
}

// --- Steps ---

using Input = sip_fuzz_input;

constexpr char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
    "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// The numbers a far end may write, fair and hostile.
constexpr const char* kSeconds[] = {
    "90",   "1800", "0",          "89",         "4294967295", "4294967296", "99999999999999999999",
    "-1",   "",     "91",         "1",          "2001",       " 1800 ",     "18446744073709551615",
    "60",   "90x",  "0000000090", "\t120",      "4000000000", "soon",       "500",
};
constexpr const char* kRefreshers[] = {
    "",           ";refresher=uac",  ";refresher=uas", ";REFRESHER=UAS",    ";refresher=",
    ";refresher=x", ";refresher = uac", ";refresher=ua", ";x=1;refresher=uas", ";refresher=uacuas",
};
constexpr uint32_t kStatusCodes[] = {200, 422, 422, 100, 180, 491, 500, 200};
// Clock moves in ms: small ones let transactions run, large ones pass a
// session interval (half of it, all of it, 2^32 seconds' worth).
constexpr uint64_t kClockMoves[] = {500,         4'000,          32'000,       45'000,
                                    90'000,      900'000,        1'800'000,    86'400'000,
                                    4'294'967'296ull, 4'294'967'295'000ull};

// Supported, Session-Expires and Min-SE, each present or not, by `shape`.
std::string timerHeaders(Input& in, uint8_t shape) {
  std::string text;
  if (shape & 1) text += "Supported: timer\r\n";
  if (shape & 2) {
    text += std::string("Session-Expires: ") + kSeconds[in.next() % std::size(kSeconds)] +
            kRefreshers[in.next() % std::size(kRefreshers)] + "\r\n";
  }
  if (shape & 4) text += std::string("Min-SE: ") + kSeconds[in.next() % std::size(kSeconds)] + "\r\n";
  // A second Session-Expires: the last one read wins.
  if (shape & 8) text += std::string("Session-Expires: ") + kSeconds[in.next() % std::size(kSeconds)] + "\r\n";
  return text;
}

constexpr const char* kMethods[] = {"INVITE", "UPDATE", "ACK", "BYE", "UPDATE", "INVITE"};

std::string request(Input& in) {
  const char* method = kMethods[in.next() % std::size(kMethods)];
  const uint8_t cseq = static_cast<uint8_t>(1 + in.next() % 6);
  const uint8_t shape = in.next();
  const bool withSdp = (shape & 16) != 0 && std::strcmp(method, "ACK") != 0;
  std::string text = std::string(method) + " sip:alice@10.0.0.2 SIP/2.0\r\n";
  text += "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bKt" + std::to_string(cseq) + "\r\n";
  text += "From: <sip:bob@10.0.0.1>;tag=far1\r\n";
  text += "To: <sip:alice@10.0.0.2>\r\n";
  text += "Call-ID: st1@10.0.0.1\r\n";
  text += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  text += "Contact: <sip:bob@10.0.0.1>\r\n";
  text += timerHeaders(in, shape);
  const std::string body = withSdp ? kSdp : "";
  if (withSdp) text += "Content-Type: application/sdp\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// An answer to the last request the stack sent, echoing what a far end echoes.
std::string response(Input& in) {
  std::string sent;
  {
    std::lock_guard lock(record.mutex);
    sent = record.lastSent;
  }
  const uint32_t code = kStatusCodes[in.next() % std::size(kStatusCodes)];
  const uint8_t shape = in.next();
  const bool withSdp = code == 200 && (shape & 16) != 0;
  std::string text = "SIP/2.0 " + std::to_string(code) + " Fuzz\r\n";
  text += "Via: " + headerOf(sent, "Via") + "\r\n";
  text += "From: " + headerOf(sent, "From") + "\r\n";
  text += "To: " + headerOf(sent, "To") + (code > 100 ? ";tag=far1" : "") + "\r\n";
  text += "Call-ID: " + headerOf(sent, "Call-ID") + "\r\n";
  text += "CSeq: " + headerOf(sent, "CSeq") + "\r\n";
  if (shape & 32) text += "Allow: INVITE,ACK,BYE,UPDATE\r\n";
  text += timerHeaders(in, shape);
  if (withSdp) text += "Content-Type: application/sdp\r\n";
  const std::string body = withSdp ? kSdp : "";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

void deliver(ConnectionHandle handle, const std::string& text) {
  (void)tunneledControlMessage(handle, text.data(), static_cast<uint32_t>(text.size()),
                               0x0A000001, 5060, 0x0A000002, 5000);
  barrier();
}

void callOut(ConnectionHandle handle) {
  (void)sipStack().connect(handle, sip_no_registration, "", "", "", "sip:conf@10.0.0.1",
                           "sip:conf@10.0.0.1", 384000, 384000, *local_set, 0, nullptr, nullptr,
                           49152, 0, 0, 0, 0x0A000002);
  barrier();
}

void answer(ConnectionHandle handle, bool accept) {
  (void)sipStack().setLocalCapabilities(handle, *local_set, *local_set, 0, nullptr, nullptr,
                                        384000, 384000, 49152, 0, 0, 0, 0x0A000002, accept);
  barrier();
}

void step(ConnectionHandle handle, Input& in) {
  switch (in.next() % 8) {
    case 0:
    case 1:
      deliver(handle, request(in));
      return;
    case 2:
    case 3:
      deliver(handle, response(in));
      return;
    case 4:
      advance(kClockMoves[in.next() % std::size(kClockMoves)]);
      return;
    case 5:
      answer(handle, (in.next() & 1) != 0);
      return;
    case 6:
      // The wall clock jumps; the monotonic one the timers run on does not.
      platform_clock_step_utc_ms((in.next() & 1) ? -86'400'000 : 86'400'000);
      advance(1);
      return;
    default:
      if ((in.next() & 7) == 0) {
        (void)sipStack().closeConnection(handle, 2);
        barrier();
      }
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaximumInputBytes) return 0;
  static const bool started = start();
  (void)started;
  // An exact-size copy, so that a read past the input is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  std::memcpy(copy.get(), data, size);
  const ConnectionHandle handle = sipStack().newConnection(3, 0);
  if (handle == sip_no_connection) std::abort();
  {
    std::lock_guard lock(record.mutex);
    record.handle = handle;
    record.closed = 0;
    record.destroyed = false;
    record.lastSent.clear();
  }
  (void)sipStack().setLocalIdentity(handle, "Alice", "sip:alice@10.0.0.2", "fuzz", "alice", "",
                                    1, 0);
  Input in{copy.get(), size};
  if (in.next() & 1) {
    callOut(handle);
  } else {
    deliver(handle, request(in));
  }
  for (size_t steps = 0; steps < kMaximumSteps && !in.done(); ++steps) step(handle, in);
  (void)sipStack().closeConnection(handle, 2);
  barrier();
  {
    std::lock_guard lock(record.mutex);
    if (!record.destroyed) std::abort();
  }
  SipTransactionPools* pools = sipStack().transactionPoolSet();
  if (pools->freeClient() != pools->clientCapacity() ||
      pools->freeServer() != pools->serverCapacity())
    std::abort();
  if (sipStack().rfc822StatesInUse() != 0) std::abort();
  return 0;
}
