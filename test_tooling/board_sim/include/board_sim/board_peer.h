// Test tooling: the simulated board for command tests (board tool, board command node, device
// manager). A command peer on a port of 127.0.0.1 (the kernel's pick, or one given) and the frames it received, named
// by comparison with the frame constants. For tests only: it needs the board_sim library and the test harness
// (test_harness).
#ifndef BOARD_SIM_BOARD_PEER_H
#define BOARD_SIM_BOARD_PEER_H

#include <board_wire/mcs_cmd.h>
#include <test_harness/ros_graph.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "board_sim/simulator.h"

namespace board_sim
{
// A frame as received on a connection (numbered from 1 in order of acceptance).
using SentFrame = std::pair<long long, std::string>;

// The constant whose bytes the frame holds, or "OTHER".
inline std::string frame_name(const unsigned char* bytes)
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
  // On a port of the kernel's picking.
  explicit BoardPeer(board_sim::CommandMode mode) : BoardPeer(mode, ReplyBytes{0}) {}

  // On a port of the kernel's picking, answering (in CommandMode::kAnswer) with the first reply.n
  // bytes of each frame.
  BoardPeer(board_sim::CommandMode mode, ReplyBytes reply) { start(mode, reply.n, board_sim::kAnyPort); }

  // On the given port, for a board that comes back where an earlier one was (take the first
  // one's port from common_testing::free_settled_port(): while no board is there, no other socket
  // gets that port from the kernel).
  BoardPeer(board_sim::CommandMode mode, int port) { start(mode, 0, port); }

  int port() const { return port_; }
  std::string path() const { return "127.0.0.1:" + std::to_string(port_); }
  board_sim::Simulator& sim() { return *sim_; }

  std::vector<SentFrame> frames() const
  {
    std::vector<SentFrame> out;
    for (const auto& r : sim_->commands())
    {
      out.emplace_back(static_cast<long long>(r.connection), frame_name(r.frame.bytes));
    }
    return out;
  }

 private:
  void start(board_sim::CommandMode mode, int reply_bytes, int port)
  {
    board_sim::sim_config_t c;
    c.reply_bytes = reply_bytes;
    c.imu_port = 0;
    c.trigger_port = 0;
    c.sync_port = 0;
    c.command_port = port;
    c.command_mode = mode;
    sim_.reset(new board_sim::Simulator(c, nullptr));
    std::string error;
    if (!sim_->start(&error))
    {
      throw std::runtime_error("simulated board did not start: " + error);
    }
    port_ = sim_->commandPort();
  }

  std::unique_ptr<board_sim::Simulator> sim_;
  int port_ = 0;
};

// A path to a port of 127.0.0.1 where nobody listens, for as long as the object lives.
class RefusedPath
{
 public:
  const std::string& path() const { return path_; }
  int port() const { return closed_.port(); }

 private:
  common_testing::ClosedPort closed_;
  std::string path_ = "127.0.0.1:" + std::to_string(closed_.port());
};

}  // namespace board_sim

#endif  // BOARD_SIM_BOARD_PEER_H
