// The simulator on the loopback interface: streams, their rate and stamps, the command peer in
// its three modes, starting and stopping on command frames, faults, and the serial text.
#include "board_sim/simulator.h"

#include <common/bit_util.h>
#include <common/time_util.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <test_harness/temp_dir.h>
#include <test_harness/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

using namespace board_sim;
using board_sim_test::Datagram;
using board_sim_test::parse_tag;
using board_sim_test::ParsedTag;
using board_sim_test::TcpClient;
using board_sim_test::UdpReceiver;
using common_testing::wait_for;

namespace
{
// A configuration with every stream and the command peer off.
sim_config_t quiet()
{
  // Port 0 turns a stream or the command peer off here, so each test switches on only what it
  // checks and no other datagrams reach its receivers.
  sim_config_t c;
  c.imu_port = 0;
  c.trigger_port = 0;
  c.sync_port = 0;
  c.command_port = 0;
  return c;
}

// The wall clock as microseconds since the GPS origin: the whole seconds less
// kGpsOriginUnixSeconds, times a million, plus the microsecond part.
long long gps_usec_now()
{
  timeval tv;
  gettimeofday(&tv, nullptr);
  return (static_cast<long long>(tv.tv_sec) - kGpsOriginUnixSeconds) * 1000000 + tv.tv_usec;
}

std::vector<unsigned char> frame(uint8_t group, uint8_t action)
{
  std::vector<unsigned char> f(MCS_CMD_LEN);
  encode_board_command(group, action, f.data());
  return f;
}

// Sends the frames on one connection, each followed by a wait for its answer.
void send_answered(int port, const std::vector<std::vector<unsigned char>>& frames)
{
  // Each call makes a new TcpClient, so each call is one connection to the peer and gets one
  // connection number in the command log. A failed ASSERT here returns from this helper only, and
  // the calling test goes on.
  TcpClient client(port);
  ASSERT_GE(client.fd(), 0);
  for (const auto& f : frames)
  {
    ASSERT_TRUE(client.send(f.data(), f.size()));
    std::vector<unsigned char> reply;
    // Waits up to 30 s for some reply bytes, so the peer has handled the frame before the next one
    // is sent. The reply's content is not checked.
    ASSERT_GT(client.receive(&reply, 30.0), 0);
  }
}

double seconds(board_sim_test::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

// At 200 Hz the period is 5 ms, so consecutive stamps differ by 5000 µs. The 1000 s offset moves
// every stamp 1e9 µs from the wall clock.
TEST(SimulatorStreams, Stim300DatagramsAtTheAskedRateWithStampsOfTheSimulatedClock)
{
  UdpReceiver imu_rx;
  sim_config_t c = quiet();
  c.imu_port = imu_rx.port();
  c.imu_rate_hz = 200;
  c.imu_count = 100;
  c.stream_from_start = true;
  c.gps_offset_s = 1000;
  Simulator sim(c, nullptr);
  // Taken before start, so the first stamp is compared with a time just before it was made; the 5
  // s tolerance below covers the gap.
  const long long expect_gps = gps_usec_now() + 1000 * 1000000LL;
  const auto started = board_sim_test::Clock::now();
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  const std::vector<Datagram> got = imu_rx.receive(100, 10.0);
  ASSERT_EQ(got.size(), 100u);
  // A short listen after the 100th datagram; at 200 Hz a 101st would arrive well within 0.3 s.
  EXPECT_TRUE(imu_rx.receive(1, 0.3).empty()) << "more than the asked count";

  for (size_t k = 0; k < got.size(); ++k)
  {
    const std::vector<unsigned char>& d = got[k].bytes;
    ASSERT_EQ(d.size(), static_cast<size_t>(IMU_STIM300_DATAGRAM_LEN));
    const ParsedTag t = parse_tag(d);
    ASSERT_TRUE(t.valid) << k;
    EXPECT_EQ(t.seq, static_cast<long long>(k + 1));
    // The frame is the signal's sample k, with a correct CRC.
    unsigned char want[STIM300_0XA5_LEN];
    encode_stim300_0xA5(stim300_signal(k), want, sizeof(want));
    // Bytes 36 to 77 hold the 42-byte frame after the header. It is compared with the frame
    // encoded from the same sample index k.
    EXPECT_EQ(std::vector<unsigned char>(d.begin() + 36, d.begin() + 78), std::vector<unsigned char>(want, want + 42))
        << k;
    if (k > 0)
    {
      EXPECT_EQ(t.gpsUsec() - parse_tag(got[k - 1].bytes).gpsUsec(), 5000) << k << ": stamps 1/200 s apart";
    }
  }
  const long long first = parse_tag(got[0].bytes).gpsUsec();
  EXPECT_NEAR(static_cast<double>(first), static_cast<double>(expect_gps), 5e6) << "clock less 315964800 s plus offset";
  // The 100th datagram is due 99 periods of 5 ms after the start: paced, not sent in one burst.
  // Loose bounds, not a timing target; a slow test thread can only make the arrival later.
  const double last = seconds(got.back().at - started);
  // 99 periods of 5 ms make 0.495 s; a burst would arrive well below 0.45 s.
  EXPECT_GT(last, 0.45);
  EXPECT_LT(last, 8.0);

  const sim_counts_t n = sim.counts();
  EXPECT_EQ(n.imu.sent, 100);
  EXPECT_EQ(n.imu.last_seq, 100);
  EXPECT_EQ(n.trigger.sent, 0);
}

// I300 datagrams at 500 Hz, 40-byte trigger datagrams at 50 Hz and the sync text are each checked
// on their own receiver.
TEST(SimulatorStreams, I300TriggerAndSyncDatagrams)
{
  UdpReceiver imu_rx, trig_rx, sync_rx;
  sim_config_t c = quiet();
  c.imu_type = ImuType::kI300;
  c.imu_port = imu_rx.port();
  c.imu_rate_hz = 500;
  c.imu_count = 20;
  c.trigger_port = trig_rx.port();
  c.trigger_rate_hz = 50;
  c.trigger_count = 5;
  c.trigger_length = 40;
  c.sync_port = sync_rx.port();
  c.stream_from_start = true;
  Simulator sim(c, nullptr);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;

  const std::vector<Datagram> imu = imu_rx.receive(20, 10.0);
  ASSERT_EQ(imu.size(), 20u);
  for (size_t k = 0; k < imu.size(); ++k)
  {
    const std::vector<unsigned char>& d = imu[k].bytes;
    ASSERT_EQ(d.size(), static_cast<size_t>(IMU_I300_DATAGRAM_LEN));
    EXPECT_EQ(d[36], 0x0E);
    EXPECT_EQ(d[37], 0xA3);
    // The value sum16_le gives from byte 36 with a count of 15 must match bytes 66 and 67, read
    // low byte first.
    EXPECT_EQ(sum16_le(d.data() + 36, 15), d[66] | (d[67] << 8)) << k;
    EXPECT_EQ(parse_tag(d).seq, static_cast<long long>(k + 1));
  }

  const std::vector<Datagram> trig = trig_rx.receive(5, 10.0);
  ASSERT_EQ(trig.size(), 5u);
  for (size_t k = 0; k < trig.size(); ++k)
  {
    ASSERT_EQ(trig[k].bytes.size(), 40u);
    const ParsedTag t = parse_tag(trig[k].bytes);
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.seq, static_cast<long long>(k + 1));
    if (k > 0)
    {
      // At 50 Hz the period is 20 ms, so stamps are 20000 µs apart.
      EXPECT_EQ(t.gpsUsec() - parse_tag(trig[k - 1].bytes).gpsUsec(), 20000);
    }
  }

  const std::vector<Datagram> sync = sync_rx.receive(1, 30.0);
  ASSERT_EQ(sync.size(), 1u);
  const std::string text(sync[0].bytes.begin(), sync[0].bytes.end());
  // rfind from position 0 is a prefix test: the line starts with the sync tag and the number 1,
  // and it ends in CR LF.
  EXPECT_EQ(text.rfind("$MCSSYNC,1,", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(SimulatorCommands, StreamsFollowTheStartAndStopFrames)
{
  UdpReceiver imu_rx, trig_rx;
  sim_config_t c = quiet();
  c.imu_port = imu_rx.port();
  c.imu_rate_hz = 200;
  c.trigger_port = trig_rx.port();
  c.trigger_rate_hz = 50;
  c.command_port = kAnyPort;
  Simulator sim(c, nullptr);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  // The kernel picked the port at start. The test reads it back here and uses it for every
  // connection below.
  c.command_port = sim.commandPort();

  // Nothing flows before the start frames, and a group start alone is not enough.
  send_answered(c.command_port, {frame(MCS_GROUP_BOARD, MCS_ACTION_STOP), frame(MCS_GROUP_IMU, MCS_ACTION_START)});
  EXPECT_TRUE(imu_rx.receive(1, 0.3).empty());
  // The IMU wait already let 0.3 s pass, so a short wait is enough for the trigger receiver.
  EXPECT_TRUE(trig_rx.receive(1, 0.01).empty());
  EXPECT_FALSE(sim.imuStreaming());

  // IMU start + board start on one connection: IMU datagrams only.
  send_answered(c.command_port, {frame(MCS_GROUP_BOARD, MCS_ACTION_START)});
  // The IMU start from the previous connection is still in effect, so a board start alone now
  // starts the IMU but not the triggers.
  EXPECT_TRUE(sim.imuStreaming());
  EXPECT_FALSE(sim.triggerStreaming());
  EXPECT_EQ(imu_rx.receive(10, 30.0).size(), 10u);
  EXPECT_TRUE(trig_rx.receive(1, 0.2).empty());

  // Camera start + board start: triggers too.
  send_answered(c.command_port, {frame(MCS_GROUP_CAM, MCS_ACTION_START), frame(MCS_GROUP_BOARD, MCS_ACTION_START)});
  EXPECT_TRUE(sim.triggerStreaming());
  EXPECT_EQ(trig_rx.receive(3, 30.0).size(), 3u);

  // IMU stop stops the IMU alone.
  send_answered(c.command_port, {frame(MCS_GROUP_IMU, MCS_ACTION_STOP)});
  EXPECT_FALSE(sim.imuStreaming());
  EXPECT_TRUE(sim.triggerStreaming());

  // Board stop stops both; a board start alone does not bring them back.
  send_answered(c.command_port, {frame(MCS_GROUP_IMU, MCS_ACTION_START), frame(MCS_GROUP_BOARD, MCS_ACTION_START)});
  EXPECT_TRUE(sim.imuStreaming());
  send_answered(c.command_port, {frame(MCS_GROUP_BOARD, MCS_ACTION_STOP), frame(MCS_GROUP_BOARD, MCS_ACTION_START)});
  EXPECT_FALSE(sim.imuStreaming());
  EXPECT_FALSE(sim.triggerStreaming());
  // Asking for far more datagrams than can arrive makes each call run until its time-out. This
  // empties the receivers of what was sent before the stop.
  imu_rx.receive(100000, 0.3);  // drain what was in flight
  trig_rx.receive(100000, 0.01);
  EXPECT_TRUE(imu_rx.receive(1, 0.3).empty());
  EXPECT_TRUE(trig_rx.receive(1, 0.01).empty());

  // Every frame was recorded with its connection.
  const std::vector<command_record_t> log = sim.commands();
  // There is one row per frame, in the order sent. The connection is the count of send_answered
  // calls so far, so the first call's two frames are connection 1 and the last call's two are
  // connection 6.
  const struct
  {
    int group, action;
    int64_t connection;
  } want[] = {{2, 2, 1}, {4, 1, 1}, {2, 1, 2}, {3, 1, 3}, {2, 1, 3},
              {4, 2, 4}, {4, 1, 5}, {2, 1, 5}, {2, 2, 6}, {2, 1, 6}};
  ASSERT_EQ(log.size(), sizeof(want) / sizeof(want[0]));
  for (size_t i = 0; i < log.size(); ++i)
  {
    EXPECT_EQ(log[i].frame.group, want[i].group) << i;
    EXPECT_EQ(log[i].frame.action, want[i].action) << i;
    EXPECT_EQ(log[i].connection, want[i].connection) << i;
    EXPECT_TRUE(log[i].frame.crc_ok && log[i].frame.mark_ok && log[i].answered) << i;
  }
  EXPECT_EQ(sim.counts().connections, 6);
}

TEST(SimulatorCommands, ThreeModesAnswerCloseAndNeverAnswer)
{
  const std::vector<unsigned char> stop = frame(MCS_GROUP_BOARD, MCS_ACTION_STOP);
  // Uses one simulator per mode, each on a kernel-picked port. Each sends a board stop and looks
  // at what comes back.
  for (CommandMode mode : {CommandMode::kAnswer, CommandMode::kClose, CommandMode::kSilent})
  {
    SCOPED_TRACE(static_cast<int>(mode));
    sim_config_t c = quiet();
    c.command_port = kAnyPort;
    c.command_mode = mode;
    Simulator sim(c, nullptr);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    c.command_port = sim.commandPort();
    TcpClient client(c.command_port);
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(client.send(stop.data(), stop.size()));
    std::vector<unsigned char> reply;
    // In silent mode nothing comes, so the wait is kept short. The -1 below is that time-out, with
    // the connection still open.
    const ssize_t n = client.receive(&reply, mode == CommandMode::kSilent ? 0.5 : 30.0);
    switch (mode)
    {
      case CommandMode::kAnswer:
        EXPECT_EQ(reply, stop) << "the answer echoes the frame";
        break;
      case CommandMode::kClose:
        EXPECT_EQ(n, 0) << "closed without a byte";
        break;
      case CommandMode::kSilent:
        EXPECT_EQ(n, -1) << "no answer, connection still open";
        break;
    }
    // The record can be written after the client sees the reply or the close, so the count is
    // polled rather than read once.
    ASSERT_TRUE(wait_for([&] { return sim.commands().size() == 1; }, 30.0));
    const command_record_t r = sim.commands()[0];
    EXPECT_EQ(std::vector<unsigned char>(r.frame.bytes, r.frame.bytes + 6), stop);
    EXPECT_TRUE(r.frame.crc_ok);
    EXPECT_EQ(r.answered, mode == CommandMode::kAnswer);
    if (mode == CommandMode::kSilent)
    {
      // A second frame on the silent connection is recorded too and still gets nothing.
      ASSERT_TRUE(client.send(stop.data(), stop.size()));
      EXPECT_TRUE(wait_for([&] { return sim.commands().size() == 2; }, 30.0));
      EXPECT_EQ(client.receive(&reply, 0.2), -1);
    }
  }
}

TEST(SimulatorCommands, AShortAnswerIsTheStartOfTheFrame)
{
  const std::vector<unsigned char> start = frame(MCS_GROUP_IMU, MCS_ACTION_START);
  // A reply_bytes of 1, 5 or 6 must give the first that many bytes of the frame, and the frame
  // still counts as answered.
  for (int bytes : {1, 5, 6})
  {
    SCOPED_TRACE(bytes);
    sim_config_t c = quiet();
    c.command_port = kAnyPort;
    c.reply_bytes = bytes;
    Simulator sim(c, nullptr);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    c.command_port = sim.commandPort();
    TcpClient client(c.command_port);
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(client.send(start.data(), start.size()));
    std::vector<unsigned char> reply;
    client.receive(&reply, 30.0);
    EXPECT_EQ(reply, std::vector<unsigned char>(start.begin(), start.begin() + bytes));
    ASSERT_TRUE(wait_for([&] { return sim.commands().size() == 1; }, 30.0));
    EXPECT_TRUE(sim.commands()[0].answered);
  }
}

TEST(SimulatorCommands, DamagedAndSplitFramesAreRecordedButDamagedOnesChangeNothing)
{
  // The test sends two frames in one write, a damaged frame, a frame split over two writes and
  // four stray bytes. Three frames are recorded, only the damaged one fails its CRC, and the IMU
  // starts from the good ones.
  UdpReceiver imu_rx;
  sim_config_t c = quiet();
  c.imu_port = imu_rx.port();
  c.command_port = kAnyPort;
  Simulator sim(c, nullptr);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  c.command_port = sim.commandPort();

  std::vector<unsigned char> imu_start = frame(MCS_GROUP_IMU, MCS_ACTION_START),
                             board_start = frame(MCS_GROUP_BOARD, MCS_ACTION_START);
  std::vector<unsigned char> bad = board_start;
  std::swap(bad[4], bad[5]);  // low byte first: wrong for this board
  {
    TcpClient client(c.command_port);
    ASSERT_GE(client.fd(), 0);
    // Both frames in one write, then a damaged one split over two writes.
    std::vector<unsigned char> two = imu_start;
    two.insert(two.end(), bad.begin(), bad.end());
    ASSERT_TRUE(client.send(two.data(), two.size()));
    std::vector<unsigned char> reply, all;
    // The two answers can come in one read or in two, so reading stops at 12 bytes, or when a read
    // fails or sees the close.
    while (all.size() < 12 && client.receive(&reply, 30.0) > 0)
    {
      all.insert(all.end(), reply.begin(), reply.end());
    }
    EXPECT_EQ(all, two) << "every frame is answered, damaged or not";
    ASSERT_TRUE(client.send(board_start.data(), 3));
    // The pause lets the first three bytes arrive alone, so the peer has to keep them until the
    // rest comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(client.send(board_start.data() + 3, 3));
    ASSERT_EQ(client.receive(&reply, 30.0), 6);
    EXPECT_EQ(reply, board_start);
    // Four bytes that never become a frame.
    ASSERT_TRUE(client.send(board_start.data(), 4));
  }
  // Polled because the peer handles the bytes on its own side; the four stray bytes never make a
  // fourth frame.
  ASSERT_TRUE(wait_for([&] { return sim.counts().frames == 3; }, 30.0));
  const std::vector<command_record_t> log = sim.commands();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].frame.crc_ok);
  EXPECT_FALSE(log[1].frame.crc_ok);
  EXPECT_TRUE(log[2].frame.crc_ok);
  EXPECT_EQ(sim.counts().frames_bad, 1);
  EXPECT_TRUE(sim.imuStreaming()) << "the good board start after the damaged one started the IMU";
}

// A second simulator on the port the first one holds fails to start, and the bind error names the
// port. After the first one stops, the port can be bound again.
TEST(SimulatorCommands, AnotherPeerOnThePortIsAFailedStartThatLeavesNothingOpen)
{
  sim_config_t c = quiet();
  c.command_port = kAnyPort;
  Simulator first(c, nullptr);
  std::string error;
  ASSERT_TRUE(first.start(&error)) << error;
  c.command_port = first.commandPort();
  Simulator second(c, nullptr);
  EXPECT_FALSE(second.start(&error));
  EXPECT_NE(error.find("tcp bind 127.0.0.1:" + std::to_string(c.command_port)), std::string::npos) << error;
  first.stop();
  // The port is free again: it can be bound, and a client is refused while the test holds it
  // bound without listening.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(c.command_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful bind shows that the first simulator let go of the port at its stop.
  EXPECT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
  TcpClient client(c.command_port);
  EXPECT_LT(client.fd(), 0);
  close(holder);
}

// Five fault intervals are applied to 60 IMU datagrams at 1000 Hz. The counts below are 60 divided
// by each interval and rounded down: 12, 8, 5, 4 and 3.
TEST(SimulatorFaults, EachFaultHitsItsDatagramsAndIsCounted)
{
  UdpReceiver imu_rx;
  sim_config_t c = quiet();
  c.imu_port = imu_rx.port();
  c.imu_rate_hz = 1000;
  c.imu_count = 60;
  c.stream_from_start = true;
  c.imu_faults.bad_crc_every = 5;
  c.imu_faults.wrong_length_every = 7;
  c.imu_faults.no_digits_every = 11;
  c.imu_faults.dup_seq_every = 13;
  c.imu_faults.skip_seq_every = 17;
  Simulator sim(c, nullptr);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  const std::vector<Datagram> got = imu_rx.receive(60, 10.0);
  ASSERT_EQ(got.size(), 60u);

  long long prev_seq = 0;
  for (int k = 1; k <= 60; ++k)
  {
    SCOPED_TRACE(k);
    const std::vector<unsigned char>& d = got[k - 1].bytes;
    // Without a byte count, the wrong length is one byte short, so every seventh datagram has 79
    // bytes instead of 80.
    EXPECT_EQ(d.size(), k % 7 == 0 ? 79u : 80u);
    const ParsedTag t = parse_tag(d);
    EXPECT_EQ(t.valid, k % 11 != 0);
    // Both 79 and 80 reach past byte 78, so here the CRC is checked on every datagram: the 32 bits
    // at 74 against stim300_crc of the 38 bytes from 36.
    if (d.size() >= 78)
    {
      const bool crc_ok = stim300_crc(d.data() + 36, 38) == getbitu(d.data() + 74, 0, 32);
      EXPECT_EQ(crc_ok, k % 5 != 0);
    }
    // A duplicate repeats the previous number, a skip adds 2, and anything else adds 1. For
    // example, k = 12 gives 12, k = 13 repeats 12 and k = 14 gives 13. Over 60 datagrams that is
    // 60, less 4 duplicates, plus 3 skips, so 59.
    const long long want = k % 13 == 0 ? prev_seq : prev_seq + (k % 17 == 0 ? 2 : 1);
    // A datagram with blanked digits is not compared, but it still moves prev_seq on, and the
    // numbers after it must match that.
    if (t.valid)
    {
      EXPECT_EQ(t.seq, want);
    }
    prev_seq = want;
  }
  const stream_counts_t n = sim.counts().imu;
  EXPECT_EQ(n.sent, 60);
  EXPECT_EQ(n.bad_crc, 12);
  EXPECT_EQ(n.wrong_length, 8);
  EXPECT_EQ(n.no_digits, 5);
  EXPECT_EQ(n.dup_seq, 4);
  EXPECT_EQ(n.skip_seq, 3);
  EXPECT_EQ(n.last_seq, prev_seq);
}

TEST(SimulatorFaults, PauseSilencesTheStreamOnceAndTheStampsJumpWithIt)
{
  // A trigger stream at 100 Hz falls silent once, for 0.6 s, after its 10th datagram. Every fourth
  // datagram is cut to 20 bytes, and the CRC fault has nothing to damage.
  UdpReceiver trig_rx;
  sim_config_t c = quiet();
  c.trigger_port = trig_rx.port();
  c.trigger_rate_hz = 100;
  c.trigger_count = 20;
  c.stream_from_start = true;
  c.trigger_faults.pause_s = 0.6;
  c.trigger_faults.pause_after = 10;
  c.trigger_faults.wrong_length_every = 4;
  c.trigger_faults.wrong_length = 20;  // the header cut before its last slot
  c.trigger_faults.bad_crc_every = 1;  // no CRC in a trigger datagram: no effect
  Simulator sim(c, nullptr);
  const auto started = board_sim_test::Clock::now();
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  const std::vector<Datagram> got = trig_rx.receive(20, 10.0);
  ASSERT_EQ(got.size(), 20u);
  for (int k = 1; k <= 20; ++k)
  {
    // Datagrams 4, 8, 12, 16 and 20 are cut to 20 bytes, which gives the wrong-length count of 5
    // below. The rest keep the default 36 bytes.
    EXPECT_EQ(got[k - 1].bytes.size(), k % 4 == 0 ? 20u : 36u) << k;
  }
  // From the 9th to the 11th datagram is two 10 ms periods plus the 600 ms pause. Neither of them
  // is cut, so both stamps can be read.
  EXPECT_EQ(parse_tag(got[10].bytes).gpsUsec() - parse_tag(got[8].bytes).gpsUsec(), 10000 + 10000 + 600000);
  // The 11th datagram is due 10 periods and the pause after the start.
  EXPECT_GT(seconds(got[10].at - started), 0.65) << "the stream fell silent";
  // Ten 10 ms periods and the 0.6 s pause make 0.7 s before the 11th datagram is due.
  const stream_counts_t n = sim.counts().trigger;
  EXPECT_EQ(n.pauses, 1);
  EXPECT_EQ(n.wrong_length, 5);
  EXPECT_EQ(n.bad_crc, 0);
}

TEST(SimulatorStreams, EveryTriggerSentGivesOnePulsePerCameraWithItsSequenceNumber)
{
  // Twelve triggers at 100 Hz go out with two camera receivers, and each trigger must send one
  // pulse text to each. The simulator logs to a temporary file that is read back after its stop.
  UdpReceiver trig_rx, cam0_rx, cam1_rx;
  sim_config_t c = quiet();
  c.trigger_port = trig_rx.port();
  c.trigger_rate_hz = 100;
  c.trigger_count = 12;
  c.stream_from_start = true;
  c.camera_pulse_ports = {cam0_rx.port(), cam1_rx.port()};
  // The faults that change the sequence number reach the pulses; a blanked header does not.
  c.trigger_faults.skip_seq_every = 5;
  c.trigger_faults.dup_seq_every = 7;
  c.trigger_faults.no_digits_every = 3;
  c.trigger_faults.wrong_length_every = 4;
  c.trigger_faults.wrong_length = 10;
  // These numbers are traced from the faults: the skips at 5 and 10 give 6 and 11, and the
  // duplicate at 7 repeats 7. The blanked and cut headers do not change them.
  const std::vector<long long> want = {1, 2, 3, 4, 6, 7, 7, 8, 9, 11, 12, 13};
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  {
    Simulator sim(c, log);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    const std::vector<Datagram> trig = trig_rx.receive(12, 10.0);
    ASSERT_EQ(trig.size(), 12u);
    for (UdpReceiver* rx : {&cam0_rx, &cam1_rx})
    {
      const std::vector<Datagram> pulses = rx->receive(12, 10.0);
      ASSERT_EQ(pulses.size(), 12u);
      for (size_t k = 0; k < pulses.size(); ++k)
      {
        const std::string text(pulses[k].bytes.begin(), pulses[k].bytes.end());
        EXPECT_EQ(text, "$PULSE," + std::to_string(want[k]) + "\r\n") << k;
        // Triggers 3, 6, 9 and 12 have no digits, and 4, 8 and 12 are cut to 10 bytes, before the
        // second slot. Only the readable headers are compared with the pulse numbers.
        const ParsedTag t = parse_tag(trig[k].bytes);
        if (t.valid)
        {
          EXPECT_EQ(t.seq, want[k]) << k << ": the pulse carries its trigger's number";
        }
      }
      EXPECT_TRUE(rx->receive(1, 0.3).empty()) << "a pulse without a trigger";
    }
    // 12 triggers times 2 cameras.
    EXPECT_EQ(sim.counts().pulses, 24);
    EXPECT_EQ(sim.counts().pulse_errors, 0);
    // Stopped inside the block, before the file is read, so the closing counts line is already in
    // it.
    sim.stop();
  }
  std::rewind(log);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), log))
  {
    out += buf;
  }
  std::fclose(log);
  // The summary line carries the 24 pulses alongside the stream counts.
  EXPECT_NE(out.find("sent imu=0 trigger=12 sync=0 serial=0 pulse=24\n"), std::string::npos) << out;
}

// What a reader of the terminal at path gets until done(text) or 30 s, opened and set up the way
// the serial capture nodes open their port: raw, then flushed.
std::string read_terminal(const std::string& path, const std::function<bool(const std::string&)>& done)
{
  // The terminal is opened non-blocking, so an empty terminal makes read return at once and
  // wait_for keeps polling. O_NOCTTY keeps the test process from taking it as its controlling
  // terminal. If the open fails, nothing is read and the wait runs out its 30 s.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  struct termios t;
  if (fd >= 0 && tcgetattr(fd, &t) == 0)
  {
    cfmakeraw(&t);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    // The flush drops whatever was queued before the reader set up the port.
    EXPECT_EQ(tcflush(fd, TCIOFLUSH), 0);
  }
  std::string text;
  wait_for(
      [&]
      {
        char buf[256];
        const ssize_t n = fd < 0 ? 0 : read(fd, buf, sizeof(buf));
        if (n > 0)
        {
          text.append(buf, static_cast<size_t>(n));
        }
        return done(text);
      },
      30.0);
  if (fd >= 0)
  {
    close(fd);
  }
  return text;
}

TEST(SimulatorSerial, TheSerialTextReachesAReaderOfTheTerminal)
{
  // The serial terminal is reported under /dev/pts/. Its first full line begins with the status
  // tag and, with streams on from the start, ends with all three flags at 1.
  sim_config_t c = quiet();
  c.serial_pty = true;
  c.stream_from_start = true;
  Simulator sim(c, nullptr);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  const std::string path = sim.ptyPath();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  const std::string text =
      read_terminal(path, [](const std::string& t) { return t.find("\r\n") != std::string::npos; });
  EXPECT_EQ(text.rfind("$MCSST,", 0), 0u) << text;
  EXPECT_NE(text.find("board=1,imu=1,cam=1\r\n"), std::string::npos) << text;
  EXPECT_GE(sim.counts().serial_lines, 1);
}

// A line written before the reader opened the terminal is not kept for it: a serial port holds
// nothing before its open, and a reader that sets its port up flushes it. Every line counted as
// written reaches the reader; those before its open are counted as heard by nobody.
TEST(SimulatorSerial, LinesBeforeTheReaderOpensAreNotCountedAsWritten)
{
  sim_config_t c = quiet();
  c.serial_pty = true;
  Simulator sim(c, nullptr);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  // With nobody reading, at least two due lines are counted as dropped and none as written.
  ASSERT_TRUE(wait_for([&] { return sim.counts().serial_dropped >= 2; }, 30.0)) << "no line due without a reader";
  EXPECT_EQ(sim.counts().serial_lines, 0);
  int64_t read_lines = 0;
  const std::string text = read_terminal(sim.ptyPath(),
                                         [&](const std::string& t)
                                         {
                                           // The read stops once at least three lines have arrived
                                           // and the simulator's written count equals the lines
                                           // read, so none written after the open went missing.
                                           read_lines = std::count(t.begin(), t.end(), '\n');
                                           return read_lines >= 3 && read_lines == sim.counts().serial_lines;
                                         });
  EXPECT_TRUE(read_lines >= 3 && read_lines == sim.counts().serial_lines)
      << read_lines << " lines read, " << sim.counts().serial_lines << " counted as written:\n"
      << text;
  sim.stop();
}

TEST(SimulatorSerial, GpsSentencesAndBothTerminalsReachedThroughTheirLinks)
{
  // The links go in a fresh temporary folder, and a symbolic link to /dev/null already sits at the
  // GPS path.
  const common_testing::TempDir tmp("board_sim_links");
  const std::string dir = tmp.path();
  const std::string serial_link = dir + "/run/board_serial", gps_link = dir + "/run/gps";
  {
    // A link left by an earlier run is replaced; the missing folder is made.
    const std::string run = dir + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0775), 0);
    ASSERT_EQ(symlink("/dev/null", gps_link.c_str()), 0);
  }
  sim_config_t c = quiet();
  c.serial_link = serial_link;  // each link asks for its terminal
  c.gps_link = gps_link;
  Simulator sim(c, nullptr);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  // readlink does not end its text with a zero byte, so the zeroed buffer and the size less one
  // keep it a C string.
  char target[256] = {};
  ASSERT_GT(readlink(serial_link.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(sim.ptyPath(), target);
  // Cleared again so that a shorter second target leaves no bytes of the first.
  std::memset(target, 0, sizeof(target));
  ASSERT_GT(readlink(gps_link.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(sim.gpsPtyPath(), target);
  EXPECT_NE(sim.ptyPath(), sim.gpsPtyPath());

  // Reads through the link until a whole $GPRMC sentence has arrived. The first sentence read must
  // be $GPGGA and carry a checksum mark.
  const std::string text = read_terminal(
      gps_link, [](const std::string& t)
      { return t.find("$GPRMC,") != std::string::npos && t.find("\r\n", t.find("$GPRMC,")) != std::string::npos; });
  EXPECT_EQ(text.rfind("$GPGGA,", 0), 0u) << text;
  EXPECT_NE(text.find("*"), std::string::npos) << text;
  EXPECT_GE(sim.counts().gps_sentences, 2);
  sim.stop();
  struct stat st;
  // lstat looks at the link itself, so a failure means the link is gone, not only its target.
  EXPECT_NE(lstat(serial_link.c_str(), &st), 0) << "links go at the stop";
  EXPECT_NE(lstat(gps_link.c_str(), &st), 0);

  // Anything but a symbolic link at the path is left alone and the start refused.
  const std::string plain = dir + "/run/plain";
  std::FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  sim_config_t k = quiet();
  k.gps_link = plain;
  Simulator refused(k, nullptr);
  EXPECT_FALSE(refused.start(&error));
  EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
  EXPECT_EQ(lstat(plain.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(SimulatorConfig, UnusableConfigurationsAreRefusedBeforeAnythingOpens)
{
  // Each row changes one field of a quiet configuration and names a piece of the refusal text. The
  // lambdas capture nothing, so they convert to plain function pointers.
  struct
  {
    void (*change)(sim_config_t*);
    const char* reason;
  } cases[] = {
      {[](sim_config_t* c) { c->imu_port = 70000; }, "0-65535"},
      {[](sim_config_t* c) { c->imu_rate_hz = 0; }, "rates"},
      {[](sim_config_t* c) { c->trigger_rate_hz = 200000; }, "rates"},
      {[](sim_config_t* c) { c->imu_count = -1; }, "counts"},
      {[](sim_config_t* c) { c->trigger_length = 70000; }, "trigger length"},
      {[](sim_config_t* c) { c->imu_faults.wrong_length = -2; }, "wrong length"},
      {[](sim_config_t* c) { c->trigger_faults.pause_s = -1; }, "pause"},
      {[](sim_config_t* c) { c->imu_faults.dup_seq_every = -1; }, "negative"},
      {[](sim_config_t* c) { c->gps_offset_s = -1e10; }, "GPS origin"},
      {[](sim_config_t* c) { c->reply_bytes = 7; }, "reply bytes"},
      {[](sim_config_t* c) { c->reply_bytes = -1; }, "reply bytes"},
      {[](sim_config_t* c) {
         c->camera_pulse_ports = {6100, 0};
       },
       "camera pulse port 0"},
      {[](sim_config_t* c) { c->camera_pulse_ports = {65536}; }, "camera pulse port 65536"},
      {[](sim_config_t* c) { c->camera_pulse_ports = std::vector<int>(9, 6100); }, "at most 8 camera pulse ports"},
  };
  for (const auto& k : cases)
  {
    sim_config_t c = quiet();
    k.change(&c);
    Simulator sim(c, nullptr);
    std::string error;
    EXPECT_FALSE(sim.start(&error)) << k.reason;
    EXPECT_NE(error.find(k.reason), std::string::npos) << error;
  }
  // A quiet configuration starts, and a second start on the same simulator is refused.
  Simulator twice(quiet(), nullptr);
  std::string error;
  ASSERT_TRUE(twice.start(&error));
  EXPECT_FALSE(twice.start(&error));
}
