// tests/shared/bfcp/bfcp_test_messages.h: what the floor-control tests send
// and how they read the answers: a few requests built byte by byte, a raw TCP
// client with bounded reads, and the fields of an answer. Inline, because the
// test-support library is linked after the product libraries.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "shared/bfcp/bfcp_support.h"
#include "tests/support/loopback_udp.h"

namespace bfcp_test {

using bytes = std::vector<uint8_t>;

inline bfcp_attribute fresh(uint32_t type) {
  bfcp_attribute attribute;
  bfcp_attribute_init(&attribute);
  attribute.type = type;
  return attribute;
}

// Conference 1 throughout.
inline bytes hello(uint16_t transaction) {
  return {0x20, 11, 0, 0, 0, 0, 0, 1, 0, static_cast<uint8_t>(transaction), 0, 1};
}
inline bytes floor_request_message(uint16_t transaction, uint16_t user, uint16_t floor,
                                   int priority = -1) {
  bytes message = {0x20, 1,
                   0,    1,
                   0,    0,
                   0,    1,
                   0,    static_cast<uint8_t>(transaction),
                   0,    static_cast<uint8_t>(user),
                   0x04, 0x04,
                   0,    static_cast<uint8_t>(floor)};
  if (priority >= 0) {
    message[3] = 2;
    message.insert(message.end(), {0x08, 0x04, static_cast<uint8_t>(priority << 5), 0});
  }
  return message;
}
inline bytes floor_release_message(uint16_t transaction, uint16_t user, uint16_t request_id) {
  return {0x20,
          2,
          0,
          1,
          0,
          0,
          0,
          1,
          0,
          static_cast<uint8_t>(transaction),
          0,
          static_cast<uint8_t>(user),
          0x06,
          0x04,
          static_cast<uint8_t>(request_id >> 8),
          static_cast<uint8_t>(request_id)};
}

// A raw TCP client with a bound on each read, so a silent server fails the test.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address = loopback_socket_address(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // A connection the server opened to a test's listener.
  static Client adopt(int fd) { return Client(fd, true); }
  Client(Client&& other) noexcept : fd_(other.fd_), connected_(other.connected_) { other.fd_ = -1; }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void send(const bytes& message) {
    ASSERT_EQ(::send(fd_, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
  }
  // One whole message, or empty at the end or after the bound.
  bytes receive() {
    bytes message(12);
    if (!read_exactly(message.data(), 12)) return {};
    message.resize(12 + (size_t{message[2]} << 8 | message[3]) * 4);
    if (!read_exactly(message.data() + 12, message.size() - 12)) return {};
    return message;
  }
  // 0 once the server has closed the connection.
  ssize_t peek_end() {
    uint8_t byte;
    return recv(fd_, &byte, 1, 0);
  }

 private:
  Client(int fd, bool) : fd_(fd), connected_(fd >= 0) {
    timeval bound{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  bool read_exactly(uint8_t* to, size_t count) {
    while (count > 0) {
      const ssize_t got = recv(fd_, to, count, 0);
      if (got <= 0) return false;
      to += got;
      count -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// What the tests read out of an answer.
struct answer {
  uint32_t primitive = 0;
  uint16_t transaction_id = 0;
  uint16_t floor_request_id = 0;
  uint32_t status = 0;
  uint32_t error = 0;
};

inline answer read_answer(const bytes& message) {
  answer out;
  bfcp_message_header header{};
  if (!bfcp_decode_header(message.data(), message.size(), &header)) return out;
  out.primitive = header.primitive;
  out.transaction_id = header.transaction_id;
  size_t offset = 12;
  while (offset < message.size()) {
    if (message[offset] == (bfcp_attribute_error_code << 1)) {  // never decoded: read its byte
      out.error = message[offset + 2];
      offset += 4;
      continue;
    }
    bfcp_attribute attribute = fresh(0);
    const uint8_t used =
        bfcp_decode_attribute(message.data() + offset, message.size() - offset, &attribute);
    if (used == 0) break;
    offset += used;
    if (attribute.type == bfcp_attribute_floor_request_information) {
      out.floor_request_id = attribute.floor_request_information.floor_request_id;
      out.status = attribute.floor_request_information.overall_request_status.request_status;
    }
  }
  return out;
}

}  // namespace bfcp_test
