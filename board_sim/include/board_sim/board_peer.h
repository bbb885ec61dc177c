// Test tooling: the simulated board for command tests (board tool, board command node, device
// manager). A command peer on a free port of
// 127.0.0.1 and the frames it received, named by comparison with the frame constants. For tests
// only: it needs the board_sim library and common_ros_graph.
#ifndef BOARD_SIM_BOARD_PEER_H
#define BOARD_SIM_BOARD_PEER_H

#include <common/mcs_cmd.h>
#include <common/testing/ros_graph.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "board_sim/simulator.h"

namespace boardctl_test
{
// A frame as received on a connection (numbered from 1 in order of acceptance).
using SentFrame = std::pair<long long, std::string>;

// The constant whose bytes the frame holds, or "OTHER".
inline std::string frameName(const unsigned char* bytes)
{
  const std::pair<const unsigned char*, const char*> known[] = {{MCS_START, "MCS_START"}, {MCS_STOP, "MCS_STOP"},
                                                                {CAM_START, "CAM_START"}, {CAM_STOP, "CAM_STOP"},
                                                                {IMU_START, "IMU_START"}, {IMU_STOP, "IMU_STOP"}};
  for (const auto& k : known)
  {
    if (memcmp(bytes, k.first, MCS_CMD_LEN) == 0)
    {
      return k.second;
    }
  }
  return "OTHER";
}

// The length of the command peer's answers (sim_config_t::reply_bytes): the frame's first n bytes,
// 1 to 6; 0 for the whole frame.
struct ReplyBytes
{
  int n;
};

// A simulated board with only its command peer, on 127.0.0.1.
class BoardPeer
{
 public:
  // On a free port.
  explicit BoardPeer(board_sim::CommandMode mode) : BoardPeer(mode, ReplyBytes{0}) {}

  // On a free port, answering (in CommandMode::kAnswer) with the first reply.n bytes of each frame.
  BoardPeer(board_sim::CommandMode mode, ReplyBytes reply)
  {
    std::string error;
    for (int attempt = 0; attempt < 5; ++attempt)  // the port may be taken between probe and bind
    {
      if (tryStart(mode, reply.n, common_testing::freeLoopbackPort(), &error))
      {
        return;
      }
    }
    throw std::runtime_error("simulated board did not start: " + error);
  }

  // On the given port, for a board that comes back where an earlier one was.
  BoardPeer(board_sim::CommandMode mode, int port)
  {
    std::string error;
    if (!tryStart(mode, 0, port, &error))
    {
      throw std::runtime_error("simulated board did not start: " + error);
    }
  }

  int port() const { return port_; }
  std::string path() const { return "127.0.0.1:" + std::to_string(port_); }
  board_sim::Simulator& sim() { return *sim_; }

  std::vector<SentFrame> frames() const
  {
    std::vector<SentFrame> out;
    for (const auto& r : sim_->commands())
    {
      out.emplace_back(static_cast<long long>(r.connection), frameName(r.frame.bytes));
    }
    return out;
  }

 private:
  bool tryStart(board_sim::CommandMode mode, int reply_bytes, int port, std::string* error)
  {
    board_sim::sim_config_t c;
    c.reply_bytes = reply_bytes;
    c.imu_port = 0;
    c.trigger_port = 0;
    c.sync_port = 0;
    c.command_port = port;
    c.command_mode = mode;
    sim_.reset(new board_sim::Simulator(c, nullptr));
    if (!sim_->start(error))
    {
      return false;
    }
    port_ = port;
    return true;
  }

  std::unique_ptr<board_sim::Simulator> sim_;
  int port_ = 0;
};

// A path to a port of 127.0.0.1 where nobody listens.
inline std::string refusedPath() { return "127.0.0.1:" + std::to_string(common_testing::freeLoopbackPort()); }

}  // namespace boardctl_test

#endif  // BOARD_SIM_BOARD_PEER_H
