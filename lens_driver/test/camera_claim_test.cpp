// The camera claims: one holder per name, the holder's name told to a refused claimant, the name
// free again once its holder releases it or dies, one winner among claimants of the same instant.
// Every name carries this process's id: tests beside this one never meet its claims.
#include "lens_driver/camera_claim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using lens_driver::CameraClaim;

namespace
{
// The process id keeps each name apart from the names of any other test process running at the
// same time; for pid 4242, "release" gives "camera-claim-test-4242-release".
std::string test_name(const char* what) { return "camera-claim-test-" + std::to_string(getpid()) + "-" + what; }

TEST(CameraClaim, OneHolderTellsItsNameAndTheNameIsFreeAgainOnRelease)
{
  const std::string name = test_name("release");
  CameraClaim first, second;
  // The preset value is printed by the assertion message if take fails, which shows whether take
  // wrote anything to why.
  std::string why = "untouched";
  ASSERT_EQ(first.take(name, "/cam02", &why), CameraClaim::kTaken) << why;
  EXPECT_TRUE(first.held());

  // A refused claimant gets kHeld, and why receives the holder's own string rather than anything
  // from the claimant.
  EXPECT_EQ(second.take(name, "/cam03", &why), CameraClaim::kHeld);
  EXPECT_EQ(why, "/cam02");
  EXPECT_FALSE(second.held());
  // Asked again, the holder answers again; another name is not affected.
  EXPECT_EQ(second.take(name, "/cam03", &why), CameraClaim::kHeld);
  EXPECT_EQ(why, "/cam02");
  CameraClaim other;
  // A second name can be taken while the first is still held, so a claim covers exactly one name.
  EXPECT_EQ(other.take(test_name("other"), "/cam01", &why), CameraClaim::kTaken) << why;

  // After release the roles reverse: second takes the name, and first is refused with second's
  // string.
  first.release();
  EXPECT_FALSE(first.held());
  ASSERT_EQ(second.take(name, "/cam03", &why), CameraClaim::kTaken) << why;
  EXPECT_EQ(first.take(name, "/cam02", &why), CameraClaim::kHeld);
  EXPECT_EQ(why, "/cam03");
}

TEST(CameraClaim, TheNameIsFreeOnceItsHolderProcessDies)
{
  const std::string name = test_name("dies");
  // The child reports its result over this pipe, so the parent never probes the name before the
  // child has claimed it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    close(ready[0]);
    CameraClaim claim;
    std::string why;
    // The Result is narrowed to one char so it fits a single-byte write; the parent compares it
    // against the same cast.
    const char result = static_cast<char>(claim.take(name, "/cam_child", &why));
    if (write(ready[1], &result, 1) != 1)
    {
      // _exit skips the exit handlers and stdio flushing that the forked copy of the test process
      // would otherwise run.
      _exit(2);
    }
    for (;;)
    {
      pause();  // until killed: the claim is never released by the child itself
    }
  }
  // Closing the parent's write end lets the read below return 0 if the child dies before writing,
  // instead of blocking forever.
  close(ready[1]);
  struct Reaper  // the child never outlives the test, whatever fails
  {
    pid_t pid;
    ~Reaper()
    {
      // A pid of 0 means the test has already reaped the child itself, so there is nothing left to
      // kill.
      if (pid > 0)
      {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};
  char result = -1;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  EXPECT_EQ(result, static_cast<char>(CameraClaim::kTaken));

  CameraClaim claim;
  std::string why;
  // The child is still alive, so the parent is refused and told the child's string.
  EXPECT_EQ(claim.take(name, "/cam_parent", &why), CameraClaim::kHeld);
  EXPECT_EQ(why, "/cam_child");

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child is already reaped, so the destructor must not kill or wait on that pid again.
  reaper.pid = 0;
  // The child never called release; its death alone frees the name.
  EXPECT_EQ(claim.take(name, "/cam_parent", &why), CameraClaim::kTaken) << why;
}

TEST(CameraClaim, OfClaimantsOfTheSameInstantOneWinsAndTheOthersNameIt)
{
  const std::string name = test_name("race");
  constexpr int kClaimants = 8;
  std::vector<CameraClaim> claims(kClaimants);
  // Every slot starts as kError, so a thread whose take never ran counts as neither the winner nor
  // a refused claimant.
  std::vector<CameraClaim::Result> results(kClaimants, CameraClaim::kError);
  std::vector<std::string> whys(kClaimants);
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimants; i++)
  {
    threads.emplace_back(
        [&, i]
        {
          {
            std::unique_lock<std::mutex> lock(m);
            // The last thread to arrive wakes the others, so all eight call take as close together
            // as the scheduler allows.
            if (++waiting == kClaimants)
            {
              cv.notify_all();
            }
            // The predicate covers spurious wakeups and also a thread that reaches the wait after
            // notify_all has already run.
            cv.wait(lock, [&] { return waiting == kClaimants; });
          }
          // Each thread writes only its own slots, so no lock is needed; the joins below make the
          // results visible to this thread.
          results[i] = claims[i].take(name, "/cam_" + std::to_string(i), &whys[i]);
        });
  }
  for (auto& t : threads)
  {
    t.join();
  }
  int winner = -1;
  for (int i = 0; i < kClaimants; i++)
  {
    if (results[i] == CameraClaim::kTaken)
    {
      // A second kTaken would mean two holders of one name at the same instant.
      EXPECT_EQ(winner, -1) << "two winners: " << winner << " and " << i;
      winner = i;
    }
  }
  ASSERT_NE(winner, -1);
  for (int i = 0; i < kClaimants; i++)
  {
    if (i != winner)
    {
      EXPECT_EQ(results[i], CameraClaim::kHeld) << i;
      // Every loser must name the winner's own string, "/cam_" followed by the winner's index.
      EXPECT_EQ(whys[i], "/cam_" + std::to_string(winner)) << i;
    }
  }
}

// A holder that says nothing is "" (the caller's "another process"); what a holder says reaches the
// claimant with its printable characters only, at most CLAIM_HOLDER_MAX of them.
TEST(CameraClaim, WhatTheHolderSaysIsBoundedAndPrintable)
{
  std::string why;
  {
    const std::string name = test_name("long");
    CameraClaim holder, claimant;
    // The holder's string has two control characters after "/cam". If CLAIM_HOLDER_MAX were 64,
    // the expected reply would be "/cam" plus 58 x's. That matches a bound applied to the first 64
    // bytes sent, from which the two controls are then dropped.
    ASSERT_EQ(holder.take(name, "/cam\n\x01" + std::string(300, 'x'), &why), CameraClaim::kTaken) << why;
    EXPECT_EQ(claimant.take(name, "/cam03", &why), CameraClaim::kHeld);
    EXPECT_EQ(why, "/cam" + std::string(lens_driver::CLAIM_HOLDER_MAX - 6, 'x'));
  }
  {
    // A stranger on the name that closes every connection without a word.
    const std::string name = test_name("silent");
    // This binds the claim's name as a Linux abstract socket, with sun_path[0] left zero by the
    // value-initialisation, so the claimant finds the name already bound.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.data(), name.size());
    // Abstract names are length-delimited: the address length counts the leading zero byte and the
    // name, with no terminator.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    std::thread stranger(
        [fd]
        {
          // Only one connection is accepted, and it is closed without writing, so the claimant
          // reads end-of-file.
          const int conn = accept(fd, nullptr, nullptr);
          if (conn >= 0)
          {
            close(conn);
          }
        });
    CameraClaim claimant;
    why = "untouched";
    EXPECT_EQ(claimant.take(name, "/cam03", &why), CameraClaim::kHeld);
    EXPECT_EQ(why, "");
    // The join comes after take, because the stranger blocks in accept until the claimant
    // connects.
    stranger.join();
    close(fd);
  }
}

TEST(CameraClaim, ANameThatDoesNotFitIsRefusedWithoutAClaim)
{
  CameraClaim claim;
  std::string why;
  // Both an empty name and a name one character over CLAIM_NAME_MAX are refused before anything is
  // claimed.
  for (const std::string& name : {std::string(), std::string(lens_driver::CLAIM_NAME_MAX + 1, 'n')})
  {
    EXPECT_EQ(claim.take(name, "/cam00", &why), CameraClaim::kError) << name.size();
    EXPECT_NE(why.find("characters"), std::string::npos) << why;
    EXPECT_FALSE(claim.held());
  }
  // A name of exactly CLAIM_NAME_MAX characters is accepted, so the bound is inclusive; the test
  // prefix keeps it unique to this process.
  EXPECT_EQ(claim.take(test_name("fits") + std::string(lens_driver::CLAIM_NAME_MAX - test_name("fits").size(), 'n'),
                       "/cam00", &why),
            CameraClaim::kTaken)
      << why;
}

TEST(CameraClaimNames, FnvCheckValuesAndNamesThatSeparateMastersTopicsAndKeys)
{
  EXPECT_EQ(lens_driver::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(lens_driver::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(lens_driver::fnv1a64("foobar"), 0x85944171f73967e8ull);

  using lens_driver::image_topic_claim_name;
  // The same master URI and topic give the same name, and changing either one gives a different
  // name.
  const std::string name = image_topic_claim_name("http://127.0.0.1:11311/", "/cam02/image_raw");
  EXPECT_EQ(name, image_topic_claim_name("http://127.0.0.1:11311/", "/cam02/image_raw"));
  EXPECT_NE(name, image_topic_claim_name("http://127.0.0.1:11312/", "/cam02/image_raw"));
  EXPECT_NE(name, image_topic_claim_name("http://127.0.0.1:11311/", "/cam03/image_raw"));
  EXPECT_EQ(name.rfind("rig-image-topic-", 0), 0u) << name;
  // Even 5000-character inputs must produce a name within CLAIM_NAME_MAX.
  EXPECT_LE(image_topic_claim_name(std::string(5000, 'u'), std::string(5000, 't')).size(), lens_driver::CLAIM_NAME_MAX);

  // The queue id is printed as eight zero-padded lowercase hex digits, so 0xBBC7 becomes
  // 0x0000bbc7.
  EXPECT_EQ(lens_driver::trigger_queue_claim_name(0xBBC7), "rig-trigger-queue-0x0000bbc7");
  EXPECT_EQ(lens_driver::trigger_queue_claim_name(0x52001f40), "rig-trigger-queue-0x52001f40");
}

TEST(CameraClaimNames, TheRefusalLinesNameTheValueBothNodesAndWhatIsExpected)
{
  EXPECT_EQ(lens_driver::image_topic_taken_line("/cam03", "cam02", "/cam02/image_raw", "/cam02"),
            "/cam03 error, frame_id \"cam02\": the image topic /cam02/image_raw is already published by camera node "
            "/cam02; each camera needs a frame_id of its own");
  // An empty holder string turns "camera node <name>" into "another process".
  EXPECT_EQ(lens_driver::image_topic_taken_line("/cam03", "cam02", "/cam02/image_raw", ""),
            "/cam03 error, frame_id \"cam02\": the image topic /cam02/image_raw is already published by another "
            "process; each camera needs a frame_id of its own");
  // Unlike the claim name, the refusal line prints the queue id without padding: 0xbbc7.
  EXPECT_EQ(lens_driver::trigger_queue_taken_line("/cam01", 0, 0xBBC7, "/cam00"),
            "/cam01 error, camera_id 0: trigger queue 0xbbc7 is already taken by camera node /cam00; each camera "
            "needs a camera_id of its own");
  EXPECT_EQ(lens_driver::trigger_queue_taken_line("/cam01", 0, 0xBBC7, ""),
            "/cam01 error, camera_id 0: trigger queue 0xbbc7 is already taken by another process; each camera "
            "needs a camera_id of its own");
}
}  // namespace
