/*
 * Wraps a UDP socket that sends datagrams to one port on the IPv4 loopback address, optionally
 * from a bound source address, and closes the socket with the object.
 */
#include "test_harness/udp_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace common_testing
{
UdpSender::UdpSender(int port, const char* from) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
  if (fd_ < 0)
  {
    throw std::runtime_error(std::string("socket: ") + strerror(errno));
  }
  if (from)
  {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<const sockaddr*>(&src), sizeof(src)) != 0)
    {
      const std::string why = std::string("bind to ") + from + ": " + strerror(errno);
      // Closed here because a constructor that throws never runs the destructor.
      close(fd_);
      throw std::runtime_error(why);
    }
  }
  to_.sin_family = AF_INET;
  to_.sin_port = htons(static_cast<uint16_t>(port));
  to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

UdpSender::~UdpSender() { close(fd_); }

bool UdpSender::send(const void* data, size_t size) const
{
  // True only when the whole datagram was accepted in one call; a short or failed send returns
  // false.
  return sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)) == static_cast<ssize_t>(size);
}

}  // namespace common_testing
