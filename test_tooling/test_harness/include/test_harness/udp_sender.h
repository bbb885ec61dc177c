// Datagrams to a UDP port of 127.0.0.1, from a socket of the sender's own.
#ifndef TEST_HARNESS_UDP_SENDER_H
#define TEST_HARNESS_UDP_SENDER_H

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

namespace common_testing
{
class UdpSender
{
 public:
  // Throws std::runtime_error when no socket can be made. from: the loopback address the datagrams
  // leave from (any of 127.0.0.0/8, e.g. "127.0.0.2"), or null for the kernel's choice (127.0.0.1).
  explicit UdpSender(int port, const char* from = nullptr);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Sends the bytes as one datagram; true when all of them went out.
  bool send(const void* data, size_t size) const;
  bool send(const std::string& data) const { return send(data.data(), data.size()); }
  bool send(const std::vector<unsigned char>& data) const { return send(data.data(), data.size()); }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

}  // namespace common_testing

#endif  // TEST_HARNESS_UDP_SENDER_H
