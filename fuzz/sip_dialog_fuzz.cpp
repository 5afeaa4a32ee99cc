// Fuzzes one tunnelled call's dialog with sequences: each input is a list of
// steps (requests and responses of the far end written from templates with
// fuzzed numbers, tags and bodies, raw tunnel payloads, application requests
// and moves of the manual clock) fed to one connection of a running stack.
// Whatever the sequence, the application hears "closed" at most once and
// before "destroyed", hears nothing of the call after "destroyed", and once
// the call is closed at the end every transaction and message copy is back
// in its pool.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Each input takes a new connection, so connections must be given back: once none is left,
// newConnection fails and the entry point aborts.
constexpr uint32_t kConnections = 3;
// Bytes left over after 64 steps are ignored, which bounds the time one input can take.
constexpr size_t kMaximumSteps = 64;

// --- What the application hears of the fuzzed call ---

struct CallRecord {
  // Guards the fields below, which the call-ups write and which response() and the entry point
  // read.
  std::mutex mutex;
  ConnectionHandle handle = sip_no_connection;
  uint32_t closed = 0;
  bool destroyed = false;
  std::string lastSent;  // the last message slot 20 carried
};
CallRecord record;

// Any call-up for the call after "destroyed" breaks the contract.
void heard(ConnectionHandle handle) {
  // The lock ends with this function, so a caller that needs the record afterwards has to lock
  // again.
  std::lock_guard lock(record.mutex);
  if (handle == record.handle && record.destroyed) std::abort();
}

// Checks and counts under a single lock instead of going through heard(), so no other call-up can
// come between the test and the increment. A second "closed" aborts, as does one after
// "destroyed".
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
  // Requires exactly one "closed" before it, so a call destroyed without ever being reported
  // closed aborts as well.
  if (record.destroyed || record.closed != 1) std::abort();
  record.destroyed = true;
  return 0;
}
int onTransmit(void*, ConnectionHandle handle, const char* bytes, uint32_t length) {
  // This has to return before the lock below is taken: heard() locks the same mutex, and
  // std::mutex is not recursive.
  heard(handle);
  std::lock_guard lock(record.mutex);
  // Copies the bytes, because response() reads them in a later step, after this call-up has
  // returned.
  if (handle == record.handle) record.lastSent.assign(bytes, length);
  return 0;
}
// The other call-ups only check the order.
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

// Filled by start() and not deleted, so no destructor of the set runs at process exit.
capability_set_ptr* local_set = nullptr;

bool start() {
  list_module_init();
  debug_pthread_init();
  debug_pthread_thread_init();
  // The manual clock is put in place before timer_init, so the timers start on it and not on real
  // time.
  platform_clock_use_manual(1'000'000);
  if (timer_init() != 0) std::abort();
  // The braces zero the structure, so a call-up that is not assigned below is null rather than
  // garbage.
  SipCallbacks c{};
  c.closed = onClosed;
  c.destroyed = onDestroyed;
  c.transmitThroughTunnel = onTransmit;
  // Call-ups with the same signature share one function, since all these functions do is check
  // that the call has not been destroyed.
  c.outgoingCallFailed = onHandle;
  c.callConnected = onConnected;
  c.remoteCapabilities = onCapabilities;
  c.incomingCall = onIncoming;
  c.incomingCallConnected = onWord;
  c.fastUpdateRequest = onByte;
  c.allowFastUpdate = onByte;
  c.ringing = onHandle;
  c.presentationTokenReleased = onHandle;
  c.presentationTokenRequested = onByte;
  c.presentationTokenResponse = onByte;
  c.presentationChannel = onByte;
  sip_fuzz_stack_start(kConnections, &c);
  audio_capability mu;
  audio_capability_init(&mu, audio_codec_g711_mu);
  // The one capability is G.711 mu-law, the codec kSdp offers as payload type 0 (PCMU), so the
  // local set and the far end's valid body have a codec in common.
  local_set = new capability_set_ptr(
      capability_set_create(1, &mu, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, true, false));
  return true;
}

// --- Steps ---

using Input = sip_fuzz_input;

// A well-formed audio description, used both as a request body and as the answer in a 200
// response.
constexpr char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
    "m=audio 6000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// Bodies a request may carry, by a fuzzed index.
struct Body {
  // A null type means that the request gets no Content-Type line.
  const char* type;
  const char* text;
};
// Holds a valid description beside one with a malformed m= line, so both outcomes of the body
// parser can be reached within a dialog.
constexpr Body kBodies[] = {
    {nullptr, ""},
    {"application/sdp", kSdp},
    {"application/sdp", "v=0\r\nm=video x\r\n"},
    {"application/dtmf-relay", "Signal=11\r\nDuration=250\r\n"},
    {"application/norvex-h239", "Message=indicate_owner\r\nValue=3\r\n"},
    {"application/media_control+xml", "<picture_fast_update/>"},
    {"application/norvex-flow-control", "Channel=video\r\nBitrate=256000\r\n"},
    {"text/plain", "hello"},
};

constexpr const char* kMethods[] = {"INVITE", "ACK",    "BYE",    "CANCEL", "INFO",
                                    "UPDATE", "REFER",  "NOTIFY", "OPTIONS"};
// 200 is listed twice, so it is picked twice as often as any other code.
constexpr uint32_t kStatusCodes[] = {100, 180, 200, 200, 401, 422, 487, 491, 500, 302};

// Returns the value of the first matching header, or an empty string. The key starts with CR LF,
// so "Via" matches only at the start of a line and not inside another header's name or value. The
// match is case-sensitive.
std::string headerOf(const std::string& message, const char* name) {
  const std::string key = std::string("\r\n") + name + ": ";
  const size_t at = message.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  // If no line end follows, find returns npos and the count becomes very large; substr then cuts
  // it at the end of the message.
  return message.substr(start, message.find("\r\n", start) - start);
}

// Takes five values from the input in a fixed order: method, CSeq, branch, variant, body. The
// ranges are small on purpose of collisions: two steps easily share a branch or CSeq and so look
// like a retransmission or a CANCEL of an earlier request.
std::string request(Input& in) {
  const char* method = kMethods[in.next() % std::size(kMethods)];
  // Gives 1 to 4: a value of 7 becomes 1 + 3 = 4. Numbers may repeat or go backwards from one
  // request to the next.
  const uint8_t cseq = static_cast<uint8_t>(1 + in.next() % 4);
  const uint8_t branch = in.next() % 4;
  // Each bit changes one thing on its own. For example 5 (4 + 1) sends tag far2 and a CSeq line
  // that names ACK whatever the method is.
  const uint8_t variant = in.next();
  const Body& body = kBodies[in.next() % std::size(kBodies)];
  std::string text = std::string(method) + " sip:alice@10.0.0.2 SIP/2.0\r\n";
  text += "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bKf" + std::to_string(branch) + "\r\n";
  text += std::string("From: <sip:bob@10.0.0.1>;tag=far") + ((variant & 1) ? "2" : "1") + "\r\n";
  text += "To: <sip:alice@10.0.0.2>\r\n";
  text += std::string("Call-ID: ") + ((variant & 2) ? "other" : "fz1") + "@10.0.0.1\r\n";
  text += "CSeq: " + std::to_string(cseq) + " " + ((variant & 4) ? "ACK" : method) + "\r\n";
  text += "Contact: <sip:bob@10.0.0.1>\r\n";
  if (variant & 8) text += "Supported: timer\r\nSession-Expires: 90;refresher=uas\r\n";
  // Independent of the bit above: with both 8 and 16 set the request carries two Session-Expires
  // lines, 90 and 60.
  if (variant & 16) text += "Session-Expires: 60\r\n";
  if (variant & 32) text += "Allow: INVITE,ACK,BYE\r\n";
  if (variant & 64) text += "Refer-To: <sip:carol@10.0.0.3:5070>\r\n";
  if (body.type != nullptr) text += std::string("Content-Type: ") + body.type + "\r\n";
  // The length is taken from the body itself, so a templated request is framed correctly; a wrong
  // length can come from the raw payload step.
  text += "Content-Length: " + std::to_string(std::strlen(body.text)) + "\r\n\r\n" + body.text;
  return text;
}

// A response to the last request the stack sent, echoing what a far end echoes.
std::string response(Input& in) {
  // This is the last message of either kind, so it may be a response of the stack's own, whose
  // headers are then echoed. Before anything has been sent it is empty, and the echoed headers are
  // empty too.
  std::string sent;
  {
    std::lock_guard lock(record.mutex);
    sent = record.lastSent;
  }
  const uint32_t code = kStatusCodes[in.next() % std::size(kStatusCodes)];
  // The second value is read just for a 200, because && stops early; other codes leave it to the
  // next step.
  const bool withSdp = code == 200 && (in.next() & 1);
  std::string text = "SIP/2.0 " + std::to_string(code) + " Fuzz\r\n";
  text += "Via: " + headerOf(sent, "Via") + "\r\n";
  text += "From: " + headerOf(sent, "From") + "\r\n";
  // 100 adds no tag of its own; the codes above it add far1, the same tag that requests with an
  // even variant carry in From, so both belong to one far end.
  text += "To: " + headerOf(sent, "To") + (code > 100 ? ";tag=far1" : "") + "\r\n";
  text += "Call-ID: " + headerOf(sent, "Call-ID") + "\r\n";
  text += "CSeq: " + headerOf(sent, "CSeq") + "\r\n";
  // 180 is above both Session-Expires values the request template uses (90 and 60).
  if (code == 422) text += "Min-SE: 180\r\n";
  if (code == 401) text += "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n";
  if (code == 302) text += "Contact: <sip:other@10.0.0.4>\r\n";
  if (withSdp) text += "Content-Type: application/sdp\r\n";
  const std::string body = withSdp ? kSdp : "";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

void deliver(ConnectionHandle handle, const std::string& text) {
  (void)tunneledControlMessage(handle, text.data(), static_cast<uint32_t>(text.size()),
                               0x0A000001, 5060, 0x0A000002, 5000);
  // The next step may build a response from lastSent, so the stack has to deal with this message
  // first.
  barrier();
}

void step(ConnectionHandle handle, Input& in) {
  // Requests own two of the eight values, so they come up twice as often as any other kind of
  // step. A value of 10 gives 10 % 8 = 2, a response.
  switch (in.next() % 8) {
    case 0:
    case 1:
      deliver(handle, request(in));
      return;
    case 2:
      deliver(handle, response(in));
      return;
    case 3: {
      const size_t length = std::min<size_t>(in.next(), in.size - std::min(in.size, in.at));
      deliver(handle, std::string(reinterpret_cast<const char*>(in.data + in.at), length));
      // Skips the payload, so its bytes are not read again as steps.
      in.at += length;
      return;
    }
    case 4:
      // A value of 0 moves the clock 500 ms and 179 moves it 90 s, the longer session interval in
      // the templates, so one step can cross a session timer.
      advance(500ull * (1 + in.next()));
      return;
    case 5:
      (void)sipStack().setLocalCapabilities(handle, *local_set, *local_set, 0, nullptr, nullptr,
                                            384000, 384000, 49152, 0, 0, 0, 0x0A000002,
                                            in.next() & 1);
      barrier();
      return;
    case 6:
      switch (in.next() % 6) {
        case 0: (void)sipStack().sendDtmf(handle, '5', 250); break;
        case 1: (void)sipStack().sendFastUpdateRequest(handle, 0); break;
        case 2: (void)sipStack().requestH239Token(handle, 1); break;
        case 3: (void)sipStack().sendReferProgress(handle, in.next() % 5); break;
        case 4: (void)sipStack().sendFlowControl(handle, 0, 1, 256000); break;
        // Remaining value 5: an outgoing call on the same handle, whatever state earlier steps
        // have left it in.
        default:
          (void)sipStack().connect(handle, sip_no_registration, "", "", "", "sip:conf@10.0.0.1",
                                   "sip:conf@10.0.0.1", 384000, 384000, *local_set, 0, nullptr,
                                   nullptr, 49152, 0, 0, 0, 0x0A000002);
          break;
      }
      barrier();
      return;
    // The steps go on after a close, so later ones also use a handle whose call has already ended.
    default:
      (void)sipStack().closeConnection(handle, in.next() % 17);
      barrier();
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs start() for the first input; the stack, the clock and the local set then serve all later
  // inputs.
  static const bool started = start();
  (void)started;
  const ConnectionHandle handle = sipStack().newConnection(3, 0);
  if (handle == sip_no_connection) std::abort();
  {
    std::lock_guard lock(record.mutex);
    // From here the call-ups check this call; one that arrives for a different handle no longer
    // matches and is ignored.
    record.handle = handle;
    record.closed = 0;
    record.destroyed = false;
    record.lastSent.clear();
  }
  (void)sipStack().setLocalIdentity(handle, "Alice", "sip:alice@10.0.0.2", "fuzz", "alice", "",
                                    1, 0);
  Input in{data, size};
  for (size_t steps = 0; steps < kMaximumSteps && !in.done(); ++steps) step(handle, in);
  // A tunnelled call ends at once when closed: everything it held is back.
  (void)sipStack().closeConnection(handle, 2);
  // "destroyed" must have been heard before it is tested below. The close above may find the call
  // already closed by a step, so its result is not used.
  barrier();
  {
    std::lock_guard lock(record.mutex);
    // Since onDestroyed insists on one earlier "closed", this test covers both events.
    if (!record.destroyed) std::abort();
  }
  SipTransactionPools* pools = sipStack().transactionPoolSet();
  // The pools must be full again after each input, so a transaction that is still held is blamed
  // on the input that took it.
  if (pools->freeClient() != pools->clientCapacity() ||
      pools->freeServer() != pools->serverCapacity())
    std::abort();
  if (sipStack().rfc822StatesInUse() != 0) std::abort();
  return 0;
}
