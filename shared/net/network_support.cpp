// Network support over the platform socket layer and the platform resolver.
#include "shared/net/network_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <netinet/in.h>
#include <unistd.h>
#include <utility>

#include "platform/clock.h"
#include "platform/resolver.h"
#include "shared/net/dns_resolver.h"
#include "shared/misc/log_output.h"
#include "shared/misc/pthread_support_debug.h"
#include "shared/misc/sockaddr.h"
#include "shared/misc/string_search.h"

namespace {

// Opens, pairs, holds, connects and names sockets over the platform layer, and resolves host
// names, with IPv4 addresses and ports in host order. The UDP openers and the TCP listeners go
// through open_bound, which hands over a matching socket from the held table before binding a new
// one. A single NetworkState behind one mutex carries the default addresses, the hook and that
// table; sockets are closed and the hook is run outside the lock. network_init sets the default
// IPv4 address and starts the DNS client. The secure socket calls at the end only log and report
// failure.
constexpr uint32_t kLoopbackIpv4 = 0x7F000001;
// Answers looked at per lookup; more are left unread.
constexpr size_t kResolveAnswers = 16;
// Interface addresses looked at when choosing one.
constexpr size_t kInterfaceAddresses = 64;

// --- Log category ---

std::atomic<int32_t> network_category_index{-1};

// Registers the category on first use and caches its index. A failed registration is not cached,
// so the next call tries again; threads that race here may each register, and each uses the index
// it was given.
int32_t network_category() {
  int32_t index = network_category_index.load(std::memory_order_acquire);
  if (index >= 0) return index;
  index = log_output_register_category("NETWORK");
  if (index >= 0) network_category_index.store(index, std::memory_order_release);
  return index;
}

// type_identity_t keeps the format out of type deduction, so Args come from the arguments alone.
// That is why callers write unsigned{port} or cast a char array to a pointer: the argument's exact
// type becomes the format's type.
template <typename... Args>
void network_log(int32_t level, print_format<std::type_identity_t<Args>...> format, const Args&... arguments) {
  log_output_print_typed<Args...>(network_category(), level, format, arguments...);
}

// --- Shared state: the default addresses, the hook and the held ports ---

// A socket bound ahead of the module that will open its port (socket none: a
// free entry).
struct HeldPort {
  platform_socket_kind kind = platform_socket_kind::udp;
  uint16_t port = 0;
  platform_socket socket = platform_socket_none;
};

// Every field beside the mutex is reached through state_lock, which is the only user of
// network_state().
struct NetworkState {
  platform_mutex mutex;  // "&gethostbyname_mutex"
  IpAddress default_address[2] = {};  // by ip_address_family
  network_hook hook = nullptr;
  HeldPort held[network_held_port_limit];
};

// The local static is initialised once even when threads race, and the mutex is set up inside that
// initialiser, so no caller can see the state before its mutex is ready.
NetworkState& network_state() {
  static NetworkState* instance = [] {
    auto* state = new NetworkState;  // lives to process exit: any thread may still use it
    debug_pthread_mutex_init(&state->mutex, "&gethostbyname_mutex", __FILE__, __LINE__);
    return state;
  }();
  return *instance;
}

// Holds the state mutex for a scope and gives access to the fields through ->. Functions here do
// not call one another's locking code while holding it; keep it that way, since locking a plain
// mutex twice in one thread deadlocks.
class state_lock {
 public:
  state_lock() : state_(network_state()) { debug_pthread_mutex_lock(&state_.mutex, __FILE__, __LINE__); }
  ~state_lock() { debug_pthread_mutex_unlock(&state_.mutex, __FILE__, __LINE__); }
  state_lock(const state_lock&) = delete;
  state_lock& operator=(const state_lock&) = delete;
  NetworkState* operator->() const { return &state_; }

 private:
  NetworkState& state_;
};

bool valid_family(ip_address_family family) {
  return family == ip_address_family::ipv4 || family == ip_address_family::ipv6;
}

platform_socket_family platform_family(ip_address_family family) {
  return family == ip_address_family::ipv6 ? platform_socket_family::ipv6 : platform_socket_family::ipv4;
}

// Returns a copy made under the lock. The family's value is the array index, so callers must pass
// one that valid_family accepts.
IpAddress default_address(ip_address_family family) {
  state_lock state;
  return state->default_address[static_cast<int>(family)];
}

void start_dns_client() {
  if (!dns_resolver_init()) network_log(log_level_error, "DNS client could not be started");
}

// --- Socket helpers ---

uint16_t local_port(platform_socket socket) {
  sockaddr_storage name{};
  // 0 stands for failure, and callers treat it so; a bound socket has a non-zero port.
  if (!platform_socket_local_address(socket, &name)) return 0;
  return platform_socket_address_port(name);
}

// The held IPv4 socket of that kind and port, taken out of the table, or none.
platform_socket take_held(platform_socket_kind kind, uint16_t port) {
  state_lock state;
  for (HeldPort& held : state->held) {
    // The exchange frees the entry while the lock is held, so two threads opening the same port
    // cannot both receive the socket. The caller owns it from here on.
    if (held.socket != platform_socket_none && held.kind == kind && held.port == port)
      return std::exchange(held.socket, platform_socket_none);
  }
  return platform_socket_none;
}

// A socket of the family bound to its any address and the port, or none.
platform_socket bind_new(platform_socket_kind kind, uint16_t port, ip_address_family family) {
  sockaddr_storage any{};
  if (!sockaddr_any(&any, port, family)) return platform_socket_none;
  platform_socket socket = platform_socket_open(platform_family(family), kind);
  if (socket == platform_socket_none) return platform_socket_none;
  // The socket belongs to this function until the bind succeeds, so a failure has to close it.
  if (!platform_socket_bind(socket, any)) {
    (void)platform_socket_close(socket);
    return platform_socket_none;
  }
  return socket;
}

// The same, but a port held ahead (network_hold_port) is handed over instead
// of bound again.
platform_socket open_bound(platform_socket_kind kind, uint16_t port, ip_address_family family) {
  // Port 0 asks for any port and the table holds IPv4 sockets only, so neither port 0 nor IPv6
  // searches it.
  if (port != 0 && family == ip_address_family::ipv4) {
    const platform_socket held = take_held(kind, port);
    if (held != platform_socket_none) return held;
  }
  return bind_new(kind, port, family);
}

// Any non-zero even asks for an even port: 5004 fits even = 1 and not even = 0.
bool has_parity(uint16_t port, int even) { return (port % 2 == 0) == (even != 0); }

void close_if_open(platform_socket socket) {
  if (socket != platform_socket_none) (void)platform_socket_close(socket);
}

// Reads an IPv4 or IPv6 name into the host-order outputs (IPv4 0 for IPv6).
int name_to_ipv4(const sockaddr_storage& name, uint32_t* ipv4, uint16_t* port) {
  // A name of another family returns 0 and leaves the outputs as they were. Either output may be
  // null.
  if (name.ss_family != AF_INET && name.ss_family != AF_INET6) return 0;
  uint32_t address = 0;
  if (!platform_socket_address_ipv4(name, &address)) address = 0;
  if (ipv4 != nullptr) *ipv4 = address;
  if (port != nullptr) *port = platform_socket_address_port(name);
  return 1;
}

int name_to_address(const sockaddr_storage& name, IpAddress* address, uint16_t* port, int* is_ipv6) {
  // The values are read into locals first, so a failed conversion changes none of the caller's
  // outputs.
  IpAddress read{};
  uint16_t read_port = 0;
  ip_address_family family = ip_address_family::ipv4;
  if (!ip_address_from_sockaddr(&read, &read_port, &family, name)) return 0;
  if (address != nullptr) *address = read;
  if (port != nullptr) *port = read_port;
  if (is_ipv6 != nullptr) *is_ipv6 = family == ip_address_family::ipv6 ? 1 : 0;
  return 1;
}

// The family an IpAddress is sent or connected with.
ip_address_family family_of(IpAddress address) {
  return ip_address_is_ipv6(address) ? ip_address_family::ipv6 : ip_address_family::ipv4;
}

bool is_loopback_or_link_local(IpAddress address) {
  if (ip_address_is_loopback(address) || ip_address_is_link_local(address)) return true;
  // The whole of 127/8 is loopback, not only 127.0.0.1.
  return !ip_address_is_ipv6(address) && address.bytes[12] == 127;
}

// Takes host-order addresses, while ip_mreq wants network order. An interface address of 0 leaves
// the choice of interface to the system.
ip_mreq membership(uint32_t group, uint32_t interface_address) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(interface_address);
  return request;
}

}  // namespace

// --- Start-up and local addresses ---

int network_init() {
  network_category();
  {
    state_lock state;
    // Clearing both entries lets a repeated start forget addresses set earlier, including those
    // from network_set_default_address.
    state->default_address[0] = IpAddress{};
    state->default_address[1] = IpAddress{};
  }
  sockaddr_storage local{};
  uint32_t ipv4 = 0;
  // Takes the local address the system would use towards the probe address. The lookup runs
  // without the lock, and when it fails the default stays zero, which makes network_local_address
  // fall back to the host name.
  if (platform_socket_route_source(platform_socket_address_v4(network_route_probe_address, network_route_probe_port),
                                   &local) &&
      platform_socket_address_ipv4(local, &ipv4) && ipv4 != 0) {
    state_lock state;
    ip_address_from_ipv4(&state->default_address[0], ipv4);
  }
  // A client that cannot start is only logged, so network_init returns 1 in that case as well.
  start_dns_client();
  return 1;
}

uint32_t network_local_address() {
  IpAddress address = default_address(ip_address_family::ipv4);
  // A default that was set or found at start-up wins; the host name is resolved only when there is
  // none, and again on each such call.
  if (!ip_address_is_zero(address)) return ip_address_to_ipv4(address);
  char host[network_host_name_bytes] = {};
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  // gethostname may leave a name that was cut to fit without a terminator, so the last byte is
  // forced to zero.
  host[sizeof host - 1] = '\0';
  uint32_t resolved = network_gethostbyname(host);
  if (resolved == 0) network_log(log_level_error, "getaddrinfo failed for host \"%s\"", static_cast<const char*>(host));
  return resolved;
}

// The interface argument is ignored: every value gives the same address.
uint32_t network_interface_address(uint32_t) { return network_local_address(); }

int network_interface_addresses(IpAddress* address, ip_address_family family) {
  if (!valid_family(family) || address == nullptr) return 0;
  IpAddress chosen = default_address(family);
  // A default address is returned as it is, without the loopback and link-local filter that the
  // interface list goes through.
  if (!ip_address_is_zero(chosen)) {
    *address = chosen;
    return 1;
  }
  sockaddr_storage list[kInterfaceAddresses];
  size_t count = platform_socket_interface_addresses(platform_family(family), list, kInterfaceAddresses);
  // The second bound keeps the loop inside the array even if the reported count is larger than the
  // array.
  for (size_t i = 0; i < count && i < kInterfaceAddresses; ++i) {
    IpAddress candidate{};
    uint16_t port = 0;
    ip_address_family candidate_family = family;
    if (!ip_address_from_sockaddr(&candidate, &port, &candidate_family, list[i])) continue;
    // Zero, loopback and link-local addresses are passed over, and the first one left is taken, so
    // the order of the platform's list decides between several.
    if (ip_address_is_zero(candidate) || is_loopback_or_link_local(candidate)) continue;
    *address = candidate;
    return 1;
  }
  return 0;
}

int network_interface_address_ex(IpAddress* address, uint32_t, ip_address_family family) {
  return network_interface_addresses(address, family);
}

// Four zero words clear the default, because readers take a zero address as not set and search for
// one again.
void network_set_default_address(uint32_t word0, uint32_t word1, uint32_t word2, uint32_t word3,
                                 ip_address_family family) {
  if (!valid_family(family)) return;
  state_lock state;
  ip_address_set_words(&state->default_address[static_cast<int>(family)], word0, word1, word2, word3);
}

void network_set_default_ipv4(uint32_t ipv4) {
  IpAddress address{};
  // For 0 the address stays all zero, which clears the IPv4 default.
  if (ipv4 != 0) ip_address_from_ipv4(&address, ipv4);
  uint32_t words[4];
  // memcpy copies the bytes into words without relying on their alignment or breaking the aliasing
  // rules.
  std::memcpy(words, address.bytes, sizeof words);
  network_set_default_address(words[0], words[1], words[2], words[3], ip_address_family::ipv4);
}

uint32_t network_transmission_interface(uint32_t) { return 0; }

int network_release_port(platform_socket, uint16_t, void*) { return 0; }

int network_ssl_supported() { return 0; }

void network_thread_start_hook() {}

void network_thread_end_hook() {}

void network_set_hook(network_hook hook) {
  state_lock state;
  state->hook = hook;
}

int network_call_hook() {
  network_hook hook;
  {
    state_lock state;
    // The hook is copied under the lock and run after it is released, so it may itself call
    // functions that take the lock. A hook replaced at that moment can still run once more.
    hook = state->hook;
  }
  return hook != nullptr ? hook() : 0;
}

// --- Ports held ahead ---

uint16_t network_hold_port(platform_socket_kind kind, uint16_t port) {
  // Holds are IPv4 only, and bind_new is used directly so that a port already in the table is not
  // taken out of it.
  platform_socket socket = bind_new(kind, port, ip_address_family::ipv4);
  // A TCP port listens at once: a socket that only binds keeps out another
  // that binds without address reuse, but not one that binds with it.
  if (socket != platform_socket_none && kind == platform_socket_kind::tcp &&
      !platform_socket_listen(socket, network_held_listen_backlog)) {
    (void)platform_socket_close(socket);
    // Setting the socket to none sends a failed listen down the same path as a failed bind.
    socket = platform_socket_none;
  }
  if (socket == platform_socket_none) {
    network_log(log_level_warning, "bind to Port: %u failed", unsigned{port});
    return 0;
  }
  // The port is read back because a request for port 0 gets one chosen by the system; that number
  // is what the table stores and the caller receives.
  const uint16_t bound = local_port(socket);
  if (bound != 0) {
    state_lock state;
    for (HeldPort& held : state->held) {
      if (held.socket != platform_socket_none) continue;
      // The table now owns the socket, until take_held hands it over or network_release_held_ports
      // closes it.
      held = HeldPort{kind, bound, socket};
      return bound;
    }
  }
  (void)platform_socket_close(socket);
  network_log(log_level_warning, "Port %u cannot be held: %u ports are held already", unsigned{bound},
              static_cast<unsigned>(network_held_port_limit));
  return 0;
}

// The number is a snapshot: another thread may take or add a port as soon as the lock is released.
size_t network_held_ports() {
  state_lock state;
  return static_cast<size_t>(std::count_if(std::begin(state->held), std::end(state->held),
                                           [](const HeldPort& held) { return held.socket != platform_socket_none; }));
}

void network_release_held_ports() {
  // One slot per table entry, so the list cannot overflow. Sockets are moved out under the lock
  // and closed after it; those already handed over are no longer in the table and stay open.
  platform_socket released[network_held_port_limit];
  size_t count = 0;
  {
    state_lock state;
    for (HeldPort& held : state->held)
      if (held.socket != platform_socket_none) released[count++] = std::exchange(held.socket, platform_socket_none);
  }
  for (size_t i = 0; i < count; ++i) (void)platform_socket_close(released[i]);
}

// --- UDP sockets ---

platform_socket network_udp_socket(uint16_t port) {
  return network_udp_socket_family(port, ip_address_family::ipv4);
}

platform_socket network_udp_socket_bound(uint16_t port, uint32_t) { return network_udp_socket(port); }

platform_socket network_udp_socket_any() { return network_udp_socket(0); }

platform_socket network_udp_socket_family(uint16_t port, ip_address_family family) {
  return network_udp_socket_family_log(port, family, 1);
}

// With log at 0 a failed bind is silent, which the pair functions use because a port in use is an
// ordinary result while they search.
platform_socket network_udp_socket_family_log(uint16_t port, ip_address_family family, int log) {
  if (!valid_family(family)) return platform_socket_none;
  platform_socket socket = open_bound(platform_socket_kind::udp, port, family);
  if (socket == platform_socket_none && log)
    network_log(log_level_warning, "bind to Port: %u failed", unsigned{port});
  return socket;
}

platform_socket network_udp_socket_any_family(ip_address_family family) {
  return network_udp_socket_family(0, family);
}

platform_socket network_udp_socket_parity(int even) {
  return network_udp_socket_parity_family(even, ip_address_family::ipv4);
}

// Binds to any port and keeps the socket only if the parity fits. A wrong parity costs one try,
// whereas a failure to open a socket ends the search at once.
platform_socket network_udp_socket_parity_family(int even, ip_address_family family) {
  for (int attempt = 0; attempt < network_parity_tries; ++attempt) {
    platform_socket socket = network_udp_socket_any_family(family);
    if (socket == platform_socket_none) return platform_socket_none;
    uint16_t port = local_port(socket);
    if (port != 0 && has_parity(port, even)) return socket;
    (void)platform_socket_close(socket);
  }
  return platform_socket_none;
}

int network_udp_port_pair(platform_socket* first, platform_socket* second, int even) {
  return network_udp_port_pair_family(first, second, even, ip_address_family::ipv4);
}

// Looks for a free port of the wanted parity whose upper neighbour is free too. With even set,
// 40000 is kept if 40001 can be bound, while 40001 itself is dropped. The outputs are written only
// on success, when the caller owns both sockets.
int network_udp_port_pair_family(platform_socket* first, platform_socket* second, int even,
                                 ip_address_family family) {
  if (first == nullptr || second == nullptr || !valid_family(family)) return 0;
  platform_socket candidate = platform_socket_none;
  for (int attempt = 0; attempt < network_pair_tries; ++attempt) {
    // The next candidate is opened before the current one is closed, so the
    // system cannot hand out the same unlucky port again.
    platform_socket next = open_bound(platform_socket_kind::udp, 0, family);
    close_if_open(candidate);
    candidate = next;
    // The candidate is none here, so the close after the loop has nothing to do.
    if (candidate == platform_socket_none) break;
    uint16_t port = local_port(candidate);
    // 65535 is refused because adding 1 would wrap to port 0, which binds any port.
    if (port == 0 || port == UINT16_MAX || !has_parity(port, even)) continue;
    // The neighbour may come out of the held table, since open_bound looks there for a non-zero
    // IPv4 port.
    platform_socket partner = open_bound(platform_socket_kind::udp, static_cast<uint16_t>(port + 1), family);
    // The candidate stays open until the next round has opened its successor.
    if (partner == platform_socket_none) continue;
    *first = candidate;
    *second = partner;
    return 1;
  }
  // When the tries run out, the last candidate is still open and belongs to this function.
  close_if_open(candidate);
  if (even)
    network_log(log_level_info, "failed to allocate even-odd socket pair");
  else
    network_log(log_level_info, "failed to allocate odd-even socket pair");
  return 0;
}

int network_udp_socket_pair_at(platform_socket* first, platform_socket* second, uint16_t port) {
  return network_udp_socket_pair_at_family(first, second, port, ip_address_family::ipv4);
}

int network_udp_socket_pair_at_family(platform_socket* first, platform_socket* second, uint16_t port,
                                      ip_address_family family) {
  // Port 0 would be any port, and 65535 has no neighbour above it.
  if (first == nullptr || second == nullptr || port == 0 || port == UINT16_MAX) return 0;
  // The family is checked inside this call, so an invalid one ends here with 0.
  platform_socket low = network_udp_socket_family_log(port, family, 0);
  if (low == platform_socket_none) return 0;
  platform_socket high = network_udp_socket_family_log(static_cast<uint16_t>(port + 1), family, 0);
  // Both sockets or neither: the lower one is closed again and the outputs stay untouched.
  if (high == platform_socket_none) {
    (void)platform_socket_close(low);
    return 0;
  }
  *first = low;
  *second = high;
  return 1;
}

int network_udp_port_pair_in_range(platform_socket* first, platform_socket* second, int even, uint16_t lowest,
                                   uint16_t highest) {
  return network_udp_port_pair_in_range_family(first, second, even, lowest, highest, ip_address_family::ipv4);
}

int network_udp_port_pair_in_range_family(platform_socket* first, platform_socket* second, int even,
                                          uint16_t lowest, uint16_t highest, ip_address_family family) {
  // Port 0 is never a candidate: binding it would give any port.
  uint32_t port = lowest == 0 ? 1 : lowest;
  // The port is held in 32 bits so that stepping past 65535 gives 65536 and ends the loop instead
  // of wrapping to 0.
  if (!has_parity(static_cast<uint16_t>(port), even)) ++port;
  // The upper port of the pair must be in the range too. For 5001 to 5005 with even set, the pairs
  // tried are 5002/5003 and 5004/5005.
  for (; port + 1 <= highest; port += 2)
    if (network_udp_socket_pair_at_family(first, second, static_cast<uint16_t>(port), family)) return 1;
  return 0;
}

// --- Datagrams ---

long network_send_to(platform_socket socket, const void* data, size_t length, uint32_t ipv4, uint16_t port) {
  return platform_socket_send_to(socket, data, length, platform_socket_address_v4(ipv4, port));
}

long network_send_to_address(platform_socket socket, const void* data, size_t length, IpAddress address,
                             uint16_t port) {
  sockaddr_storage destination{};
  // The family follows from the address itself; one that cannot be converted gives -1 and nothing
  // is sent.
  if (!sockaddr_from_ip_address(&destination, address, port, family_of(address))) return -1;
  return platform_socket_send_to(socket, data, length, destination);
}

namespace {

// Adds up the bytes of all sends, so three of 100 bytes give 300. The first failure returns -1
// even though earlier copies have gone out, and a count of 0 returns 0 without sending.
template <typename Send>
long send_repeatedly(uint32_t count, Send send) {
  long total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    long sent = send();
    if (sent < 0) return -1;
    total += sent;
  }
  return total;
}

}  // namespace

long network_send_to_repeat(platform_socket socket, const void* data, size_t length, uint32_t ipv4, uint16_t port,
                            uint32_t count) {
  return send_repeatedly(count, [&] { return network_send_to(socket, data, length, ipv4, port); });
}

long network_send_to_address_repeat(platform_socket socket, const void* data, size_t length, IpAddress address,
                                    uint16_t port, uint32_t count) {
  return send_repeatedly(count, [&] { return network_send_to_address(socket, data, length, address, port); });
}

long network_recv_from(platform_socket socket, void* buffer, size_t size, uint32_t* ipv4, uint16_t* port) {
  sockaddr_storage source{};
  long received = platform_socket_recv_from(socket, buffer, size, &source);
  // An empty datagram has a sender too, so 0 bytes received still fills the address. On failure
  // the outputs are left alone.
  if (received >= 0) name_to_ipv4(source, ipv4, port);
  return received;
}

long network_recv_from_address(platform_socket socket, void* buffer, size_t size, IpAddress* address,
                               uint16_t* port, int* is_ipv6) {
  sockaddr_storage source{};
  long received = platform_socket_recv_from(socket, buffer, size, &source);
  if (received >= 0) name_to_address(source, address, port, is_ipv6);
  return received;
}

platform_socket network_multicast_join(uint32_t group, uint16_t port) {
  const uint32_t local = network_local_address();
  platform_socket socket = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::udp);
  if (socket == platform_socket_none) return platform_socket_none;
  // Binding to the group address instead of the any address makes Linux deliver only datagrams
  // sent to that group.
  if (!platform_socket_bind(socket, platform_socket_address_v4(group, port))) {
    if (local != 0) network_log(log_level_warning, "multicast bind for port %u failed", unsigned{port});
    (void)platform_socket_close(socket);
    return platform_socket_none;
  }
  // If no local address is known this is 0, and the system picks the interface. The failure
  // messages are then left out as well.
  const ip_mreq request = membership(group, local);
  if (!platform_socket_set_option(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request)) {
    if (local != 0) network_log(log_level_warning, "membership request for %I failed", group);
    (void)platform_socket_close(socket);
    return platform_socket_none;
  }
  return socket;
}

void network_multicast_leave(platform_socket socket, uint32_t group) {
  // The socket is closed whatever the drop request returns, and closing ends its memberships, so
  // that result is ignored.
  const ip_mreq request = membership(group, network_local_address());
  (void)platform_socket_set_option(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
  (void)platform_socket_close(socket);
}

// --- Socket names and options ---

int network_get_sock_name(platform_socket socket, uint32_t* ipv4, uint16_t* port) {
  sockaddr_storage name{};
  // 0 covers both a failed lookup and an address of another family; the outputs are then
  // unchanged.
  return platform_socket_local_address(socket, &name) ? name_to_ipv4(name, ipv4, port) : 0;
}

int network_get_sock_name_ex(platform_socket socket, IpAddress* address, uint16_t* port, int* is_ipv6) {
  sockaddr_storage name{};
  return platform_socket_local_address(socket, &name) ? name_to_address(name, address, port, is_ipv6) : 0;
}

int network_get_peer_name(platform_socket socket, uint32_t* ipv4, uint16_t* port) {
  sockaddr_storage name{};
  return platform_socket_peer_address(socket, &name) ? name_to_ipv4(name, ipv4, port) : 0;
}

int network_get_peer_name_ex(platform_socket socket, IpAddress* address, uint16_t* port, int* is_ipv6) {
  sockaddr_storage name{};
  return platform_socket_peer_address(socket, &name) ? name_to_address(name, address, port, is_ipv6) : 0;
}

// Returns 1 for success, while the log line shows the same outcome as 0 or -1.
int network_set_non_blocking(platform_socket socket, int non_blocking) {
  const bool done = platform_socket_set_non_blocking(socket, non_blocking != 0);
  network_log(log_level_debug, "ioctlsocket (non_blocking=%u) returned %d", unsigned{non_blocking != 0},
              done ? 0 : -1);
  return done ? 1 : 0;
}

// Turns keepalive on. The result is the reverse of network_set_non_blocking: 0 means success and
// -1 failure.
int network_set_socket_option(platform_socket socket) { return platform_socket_set_keepalive(socket, true) ? 0 : -1; }

// Reads until the buffer holds exactly length bytes: of 10 wanted, 4 may come first and 6 in the
// next round.
long network_recv(platform_socket socket, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t received = 0;
  while (received < length) {
    long result = platform_socket_recv(socket, bytes + received, length - received);
    // An end of stream or an error is returned as it is, and the count of bytes already placed in
    // the buffer is lost to the caller.
    if (result <= 0) return result;
    received += static_cast<size_t>(result);
  }
  return static_cast<long>(length);
}

// --- TCP ---

platform_socket network_tcp_connect(uint32_t ipv4, uint16_t port) {
  // Local port 0 lets the system choose, so a connection does not use up a held port.
  platform_socket socket = open_bound(platform_socket_kind::tcp, 0, ip_address_family::ipv4);
  if (socket == platform_socket_none) return platform_socket_none;
  if (!platform_socket_connect(socket, platform_socket_address_v4(ipv4, port))) {
    (void)platform_socket_close(socket);
    return platform_socket_none;
  }
  return socket;
}

// Connects with a time limit by switching to non-blocking mode, waiting until the socket is
// writable and switching back. The caller gets a blocking socket or none.
platform_socket network_tcp_connect_within(uint32_t ipv4, uint16_t port, uint64_t timeout_ms) {
  const platform_socket socket = platform_socket_open(platform_socket_family::ipv4, platform_socket_kind::tcp);
  if (socket == platform_socket_none) return platform_socket_none;
  bool connected = platform_socket_set_non_blocking(socket, true);
  // A connect that succeeds at once skips the wait; of the failures, only in_progress is worth
  // waiting for.
  if (connected && !platform_socket_connect(socket, platform_socket_address_v4(ipv4, port))) {
    connected = false;
    if (platform_socket_last_error() == platform_socket_error::in_progress) {
      platform_socket_poll_entry entry{socket, platform_socket_writable, 0};
      int error = 0;
      socklen_t error_length = sizeof(error);
      // A socket becomes writable when its connect fails as well, so SO_ERROR has to be read to
      // tell the two apart. A poll that times out does not return 1 and counts as failure.
      connected = platform_socket_poll(&entry, 1, static_cast<int64_t>(timeout_ms)) == 1 &&
                  (entry.ready & platform_socket_writable) != 0 &&
                  platform_socket_get_option(socket, SOL_SOCKET, SO_ERROR, &error, &error_length) && error == 0;
    }
  }
  // If blocking mode cannot be restored, the connection is given up, as the caller would otherwise
  // get a socket that behaves differently.
  if (connected) connected = platform_socket_set_non_blocking(socket, false);
  if (!connected) {
    (void)platform_socket_close(socket);
    return platform_socket_none;
  }
  return socket;
}

platform_socket network_tcp_connect_bound(IpAddress address, uint16_t port) {
  const ip_address_family family = family_of(address);
  sockaddr_storage any{};
  platform_socket socket = platform_socket_none;
  if (!sockaddr_any(&any, 0, family) ||
      (socket = platform_socket_open(platform_family(family), platform_socket_kind::tcp)) == platform_socket_none) {
    network_log(log_level_error, "Any failed");
    return platform_socket_none;
  }
  // Names the step that failed, for the log. The chain below stops at the first failure, and null
  // at its end means connected.
  const char* failure = nullptr;
  sockaddr_storage destination{};
  if (!platform_socket_bind(socket, any))
    failure = "Bind failed";
  else if (!sockaddr_from_ip_address(&destination, address, port, family))
    failure = "Insert failed";
  else if (!platform_socket_connect(socket, destination))
    failure = "Connect failed";
  if (failure == nullptr) return socket;
  network_log(log_level_error, "%s", failure);
  (void)platform_socket_close(socket);
  return platform_socket_none;
}

platform_socket network_tcp_connect_host(const char* host, uint16_t port, uint32_t* resolved) {
  uint32_t ipv4 = network_gethostbyname(host);
  if (ipv4 == 0) return platform_socket_none;
  // Written before the connect, so the caller learns the address even when the connection then
  // fails.
  if (resolved != nullptr) *resolved = ipv4;
  return network_tcp_connect(ipv4, port);
}

platform_socket network_tcp_connect_name(const char* host, uint16_t port, network_resolve_mode mode,
                                         IpAddress* resolved, int* is_ipv6) {
  IpAddress address{};
  int ipv6 = 0;
  // The mode decides which families may be used, and the connection follows the family of the
  // address found. As above, the outputs are filled before connecting.
  if (!network_resolve_name(&address, &ipv6, host, mode)) return platform_socket_none;
  if (resolved != nullptr) *resolved = address;
  if (is_ipv6 != nullptr) *is_ipv6 = ipv6;
  return network_tcp_connect_bound(address, port);
}

platform_socket network_tcp_listen_socket(uint16_t port, int backlog) {
  return network_tcp_listen_socket_family(port, ip_address_family::ipv4, backlog);
}

platform_socket network_tcp_listen_socket_family(uint16_t port, ip_address_family family, int backlog) {
  if (!valid_family(family)) return platform_socket_none;
  platform_socket socket = open_bound(platform_socket_kind::tcp, port, family);
  if (socket == platform_socket_none) return platform_socket_none;
  // A TCP socket from the held table is listening already; this second listen gives it the
  // caller's backlog in place of the one it was held with.
  if (!platform_socket_listen(socket, backlog)) {
    (void)platform_socket_close(socket);
    return platform_socket_none;
  }
  return socket;
}

namespace {
// Errors of accept that do not mean the listening socket is broken: descriptors or memory have run
// out, or the network failed for the connection being accepted.
constexpr int kTransientAcceptErrors[] = {EMFILE,    ENFILE,       ENOBUFS,    ENOMEM,
                                          ENETDOWN,  EPROTO,       ENOPROTOOPT, EHOSTDOWN,
                                          ENONET,    EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
}  // namespace

bool network_accept_error_is_transient(int os_error) {
  return std::find(std::begin(kTransientAcceptErrors), std::end(kTransientAcceptErrors), os_error) !=
         std::end(kTransientAcceptErrors);
}

bool network_socket_make_waitable(platform_socket socket) {
  // A look that waits for nothing still makes the socket's wait descriptor,
  // and reports the socket gone when none can be made.
  platform_socket_poll_entry look{socket, 0, 0};
  // With nothing asked for and no waiting, 0 ready entries is the normal good result; only a
  // negative value or the gone flag means failure.
  return platform_socket_poll(&look, 1, 0) >= 0 && (look.ready & platform_socket_gone) == 0;
}

// Looks again after each pause until the socket is waitable or pause returns false. pause receives
// the number of pauses already taken: if the third look succeeds, it was called with 0 and 1, and
// *pauses is 2. A refused pause is not counted, and a socket that is waitable at once never calls
// it.
bool network_hold_until_waitable(platform_socket socket, bool (*pause)(void* user, uint32_t pauses),
                                 void* user, uint32_t* pauses) {
  uint32_t taken = 0;
  bool waitable = network_socket_make_waitable(socket);
  while (!waitable && pause(user, taken)) {
    ++taken;
    waitable = network_socket_make_waitable(socket);
  }
  if (pauses != nullptr) *pauses = taken;
  return waitable;
}

// --- Name resolution ---

uint32_t network_gethostbyname(const char* host) {
  if (host == nullptr) return 0;
  // Answered in any letter case without asking the resolver.
  if (string_equals_nocase(host, "localhost")) return kLoopbackIpv4;
  const uint64_t started_ms = platform_clock_ms();
  sockaddr_storage answer{};
  const bool found = platform_resolve(host, platform_resolver_family::ipv4, &answer, 1) > 0;
  const uint64_t took_ms = platform_clock_ms() - started_ms;
  // A slow lookup is logged whether or not it found anything. Adding 500 rounds to the nearest
  // second: 5600 ms is shown as 6.
  if (took_ms >= network_slow_lookup_ms)
    network_log(log_level_warning, "%s name resolution for \"%s\" took %Lus", found ? "successful" : "failed", host,
                uint64_t{(took_ms + 500) / 1000});
  uint32_t ipv4 = 0;
  if (!found || !platform_socket_address_ipv4(answer, &ipv4)) return 0;
  return ipv4;
}

uint32_t network_resolve_host(const char* host) { return network_gethostbyname(host); }

int network_resolve_name(IpAddress* address, int* is_ipv6, const char* host, network_resolve_mode mode) {
  struct ModeRule {
    platform_resolver_family asked;
    int preferred;     // AF_INET or AF_INET6: an answer of it ends the walk
    bool takes_other;  // an answer of the other family is taken and the walk goes on
  };
  // Indexed by the value of network_resolve_mode, so the order of the rows must follow that enum.
  static constexpr ModeRule kRules[] = {
      {platform_resolver_family::ipv4, AF_INET, false},
      {platform_resolver_family::any, AF_INET, true},
      {platform_resolver_family::ipv6, AF_INET6, false},
      {platform_resolver_family::any, AF_INET6, true},
  };
  if (address == nullptr) return 0;
  // As an unsigned number a negative mode becomes very large, so the one upper bound check refuses
  // it too.
  const auto index = static_cast<unsigned>(mode);
  if (host == nullptr || index >= std::size(kRules)) {
    ip_address_clear(address);
    return 0;
  }
  const ModeRule& rule = kRules[index];
  sockaddr_storage answers[kResolveAnswers];
  // The clamp keeps the loop inside the array should the resolver report more answers than it was
  // given room for.
  const size_t count = std::min(platform_resolve(host, rule.asked, answers, kResolveAnswers), kResolveAnswers);
  const sockaddr_storage* taken = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const int family = answers[i].ss_family;
    if (family == rule.preferred) {
      taken = &answers[i];
      break;
    }
    // Each further answer of the other family replaces the one before, until a preferred one ends
    // the walk. When IPv4 is preferred, answers of IPv6 A, IPv6 B, IPv4 C give C, and without C
    // they give B.
    if (rule.takes_other && (family == AF_INET || family == AF_INET6)) taken = &answers[i];
  }
  uint16_t port = 0;
  int taken_ipv6 = 0;
  if (taken == nullptr || !name_to_address(*taken, address, &port, &taken_ipv6)) {
    // Failure clears the address, but is_ipv6 keeps the value it had.
    ip_address_clear(address);
    return 0;
  }
  if (is_ipv6 != nullptr) *is_ipv6 = taken_ipv6;
  return 1;
}

// --- Secure sockets ---

ssl_socket* ssl_socket_listen(uint16_t port, uint32_t, int ssl) {
  network_log(log_level_debug, "Trying to create an SSL socket to listen for connections on port: %u. SSL=%s",
              unsigned{port}, ssl ? "yes" : "no");
  network_log(log_level_debug, "Could not create an SSL socket for connections on port: %u", unsigned{port});
  return nullptr;
}

ssl_socket* ssl_socket_accept(ssl_socket* listener, void*) {
  network_log(log_level_debug, "Trying to accept a remote connection on SSL socket: %p", listener);
  network_log(log_level_debug, "Unable to accept a remote connection on SSL socket: %p", listener);
  return nullptr;
}

int ssl_socket_handshake(ssl_socket* socket, void*) {
  network_log(log_level_debug, "Performing SSL socket handshake: %p", socket);
  network_log(log_level_debug, "Handshake for SSL socket: %p %s", socket, "failed");
  // 0 is the failure result here, unlike network_set_socket_option, where it means success.
  return 0;
}

platform_socket ssl_socket_get_socket(ssl_socket* socket) {
  network_log(log_level_debug, "The underlying socket of an SSL socket is to be accessed");
  network_log(log_level_debug, "The underlying socket for SSL socket: %p was unavailable", socket);
  return platform_socket_none;
}

ssl_socket* ssl_socket_connect(uint32_t ipv4, uint16_t port, void*, void*, void*) {
  network_log(log_level_debug, "Trying to create SSL socket to: %I:%u", ipv4, unsigned{port});
  network_log(log_level_debug, "Could not create SSL socket to: %I:%u", ipv4, unsigned{port});
  return nullptr;
}

long ssl_socket_read(ssl_socket* socket, void*, size_t) {
  network_log(log_level_debug, "Trying to read from SSL socket: %p", socket);
  network_log(log_level_debug, "Could not read from SSL socket: %p", socket);
  // -1 keeps the failure apart from a read of 0 bytes; the buffer is not touched.
  return -1;
}

long ssl_socket_write(ssl_socket* socket, const void*, size_t) {
  network_log(log_level_debug, "Writing to SSL socket: %p", socket);
  network_log(log_level_debug, "Could not write to SSL socket: %p", socket);
  return -1;
}

void ssl_socket_shutdown(ssl_socket* socket) {
  network_log(log_level_debug, "Shutting down SSL socket: %p", socket);
  network_log(log_level_debug, "SSL socket has shutdown: %p", socket);
}

// There is nothing to free, because no call here creates an ssl_socket.
void ssl_socket_destroy(ssl_socket* socket) {
  network_log(log_level_debug, "Destroying SSL socket: %p", socket);
  network_log(log_level_debug, "SSL socket has been destroyed: %p", socket);
}
