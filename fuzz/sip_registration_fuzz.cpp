// Fuzzes a registration's reading of its registrar's answers
// (Registration::handleResponse and what follows): each input registers one
// tunnelled identity, whose REGISTERs the stack hands to slot 20, and then
// takes steps: answers to the REGISTER (or SUBSCRIBE, SERVICE) sent last,
// written from a template with fuzzed status codes, Expires, a Contact's
// expires=, Retry-After and Allow-Events, whose CSeq, Call-ID, branch and
// tag may be the sent ones or strangers; raw datagrams into the UDP intake;
// and moves of the manual clock (refreshes, retransmissions, timeouts).
// Answers reach the registration through the UDP intake, which routes by the
// From tag the registration wrote.
// Whatever the answers, the application hears nothing of the registration
// after "destroyed", and once it is destroyed and its deregistration is done
// every transaction and message copy is back in its pool.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/sip_fuzz_stack.h"
#include "platform/clock.h"
#include "shared/include/sip_stack.h"
#include "shared/sip_stack/sip_stack_internal.h"
#include "shared/sip_stack/sip_transaction.h"
#include "shared/timer/timer.h"

namespace {

constexpr uint32_t kConnections = 1;
constexpr size_t kMaximumSteps = 32;
constexpr size_t kMaximumInputBytes = 4096;
constexpr size_t kMaximumRawBytes = 255;
constexpr uint32_t kTunnel = 3;

// --- What the application hears of the registration ---

struct RegistrationRecord {
  std::mutex mutex;
  RegistrationHandle handle = sip_no_registration;
  bool destroyed = false;
  std::string lastSent;  // the last message slot 20 carried
};
RegistrationRecord record;

void heard(RegistrationHandle handle) {
  std::lock_guard lock(record.mutex);
  if (handle == record.handle && record.destroyed) std::abort();
}

int onTransmit(void*, ConnectionHandle handle, const char* bytes, uint32_t length) {
  heard(handle);
  std::lock_guard lock(record.mutex);
  if (handle == record.handle) record.lastSent.assign(bytes, length);
  return 0;
}
int onRegistered(void*, RegistrationHandle handle) {
  heard(handle);
  return 0;
}
int onRegistrationState(void*, RegistrationHandle handle, uint32_t, uint32_t) {
  heard(handle);
  return 0;
}
int onRegistrationDestroyed(void*, RegistrationHandle handle) {
  std::lock_guard lock(record.mutex);
  if (handle != record.handle) return 0;
  if (record.destroyed) std::abort();
  record.destroyed = true;
  return 0;
}

// --- The stack ---

void barrier() { sip_fuzz_barrier(); }

void advance(uint64_t ms) { sip_fuzz_advance(ms); }

bool start() {
  list_module_init();
  debug_pthread_init();
  debug_pthread_thread_init();
  platform_clock_use_manual(1'000'000);
  if (timer_init() != 0) std::abort();
  SipCallbacks c{};
  c.transmitThroughTunnel = onTransmit;
  c.registered = onRegistered;
  c.registrationState = onRegistrationState;
  c.registrationDestroyed = onRegistrationDestroyed;
  sip_fuzz_stack_start(kConnections, &c);
  return true;
}

bool destroyed() {
  std::lock_guard lock(record.mutex);
  return record.destroyed;
}

std::string lastSent() {
  std::lock_guard lock(record.mutex);
  return record.lastSent;
}

// --- Steps ---

using Input = sip_fuzz_input;

std::string headerOf(const std::string& message, const char* name) {
  const std::string key = std::string("\r\n") + name + ": ";
  const size_t at = message.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

constexpr uint32_t kStatusCodes[] = {200, 200, 100, 401, 407, 403, 423, 480, 486,
                                     500, 503, 302, 404, 600, 603, 999, 180, 408};
// Numbers a registrar may write, fair and hostile.
constexpr const char* kSeconds[] = {
    "3600",       "0",          "30",   "29",   "1",  "4294967295", "4294967296",
    "99999999999999999999",     "-1",   "",     "60", " 7200",      "120abc",
    "18446744073709551615",     "soon", "\t15", "300", "4294967",   "86400",
};
constexpr const char* kEvents[] = {
    "presence", "vnd-microsoft-roaming-ACL", "presence, vnd-microsoft-roaming-ACL", "", "PRESENCE,dialog",
};
constexpr uint64_t kClockMoves[] = {500,    4'000,     32'000,      60'000,
                                    600'000, 3'600'000, 86'400'000, 4'294'967'296'000ull};

std::string numberOf(Input& in) { return kSeconds[in.next() % std::size(kSeconds)]; }

// An answer to the last request the stack sent; `shape` chooses the headers
// and which of the echoed fields go wrong.
std::string response(Input& in) {
  const std::string sent = lastSent();
  const uint32_t code = kStatusCodes[in.next() % std::size(kStatusCodes)];
  const uint8_t shape = in.next();
  const uint8_t wrong = in.next();
  std::string text = "SIP/2.0 " + std::to_string(code) + " Fuzz\r\n";
  std::string via = headerOf(sent, "Via");
  if (wrong & 1) via += "x";  // another branch
  text += "Via: " + via + "\r\n";
  text += "From: " + headerOf(sent, "From") + "\r\n";
  const char* tags[] = {";tag=reg1", ";tag=reg2", "", ";tag="};
  text += "To: " + headerOf(sent, "To") + tags[(wrong >> 1) & 3] + "\r\n";
  text += "Call-ID: " + headerOf(sent, "Call-ID") + ((wrong & 8) ? "x" : "") + "\r\n";
  std::string cseq = headerOf(sent, "CSeq");
  if (wrong & 16) cseq = std::to_string(in.next() % 8) + " REGISTER";
  if (wrong & 32) cseq = "1 INVITE";
  text += "CSeq: " + cseq + "\r\n";
  if (shape & 1) text += "Expires: " + numberOf(in) + "\r\n";
  if (shape & 2) text += "Contact: <sip:alice@10.0.0.2>;expires=" + numberOf(in) + "\r\n";
  if (shape & 4) text += "Contact: <sip:alice@10.0.0.3>;q=0.5;expires=" + numberOf(in) + ";x\r\n";
  if (shape & 8) text += "Retry-After: " + numberOf(in) + "\r\n";
  if (shape & 16) text += std::string("Allow-Events: ") + kEvents[in.next() % std::size(kEvents)] + "\r\n";
  if (shape & 32) text += "WWW-Authenticate: Digest realm=\"r\", nonce=\"n" + std::to_string(in.next()) + "\"\r\n";
  if (shape & 64) text += "Proxy-Authenticate: Digest realm=\"p\", nonce=\"m\", qop=\"auth\"\r\n";
  if (shape & 128) text += "Expires: " + numberOf(in) + "\r\n";  // a second one
  text += "Content-Length: 0\r\n\r\n";
  return text;
}

void intake(const char* bytes, size_t length) {
  // The stack copies the datagram into its own buffer; an exact-size copy
  // catches a read past it meanwhile.
  std::unique_ptr<char[]> copy(new char[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(copy.get(), bytes, length);
  sipStack().onUdpPdu(copy.get(), static_cast<uint32_t>(length), 0x0A000001, 5060, 0x0A000002,
                      5060);
  do barrier();
  while (!sipStack().udpIntakeIdle());
}

void step(Input& in) {
  switch (in.next() % 5) {
    case 0:
    case 1: {
      const std::string text = response(in);
      intake(text.data(), text.size());
      return;
    }
    case 2: {
      const size_t length = std::min<size_t>({in.next(), kMaximumRawBytes, in.size - in.at});
      intake(reinterpret_cast<const char*>(in.data + in.at), length);
      in.at += length;
      return;
    }
    case 3:
      advance(kClockMoves[in.next() % std::size(kClockMoves)]);
      return;
    default:
      (void)sipStack().destroyRegistration(record.handle);
      barrier();
      return;
  }
}

// The registration's REGISTER goes out once the main thread has the
// registrar's address: for an address in numbers it posts that answer to
// itself while it handles MSG_REGISTER, so the REGISTER is out by the barrier
// after that at the latest. A few barriers at most, never a wait on time.
void awaitFirstSend() {
  for (int round = 0; round < 4 && lastSent().empty() && !destroyed(); ++round) barrier();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaximumInputBytes) return 0;
  static const bool started = start();
  (void)started;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  std::memcpy(copy.get(), data, size);
  Input in{copy.get(), size};
  const uint32_t presence = in.next() & 1;
  const RegistrationHandle handle = sipStack().newRegistration(kTunnel, presence);
  if (handle == sip_no_registration) std::abort();
  {
    std::lock_guard lock(record.mutex);
    record.handle = handle;
    record.destroyed = false;
    record.lastSent.clear();
  }
  if (!sipStack().registerUser(handle, "10.0.0.1", "sip:alice@10.0.0.1", "pw", "", "", "",
                               "Tallowbridge fuzz", 0))
    std::abort();
  barrier();
  awaitFirstSend();
  for (size_t steps = 0; steps < kMaximumSteps && !in.done() && !destroyed(); ++steps) step(in);
  // The end: a deregistration, then every timer run out until the slot is free.
  (void)sipStack().destroyRegistration(handle);
  barrier();
  for (int round = 0; round < 8 && !destroyed(); ++round) advance(40'000);
  if (!destroyed()) std::abort();
  SipTransactionPools* pools = sipStack().transactionPoolSet();
  if (pools->freeClient() != pools->clientCapacity() ||
      pools->freeServer() != pools->serverCapacity())
    std::abort();
  if (sipStack().rfc822StatesInUse() != 0) std::abort();
  return 0;
}
