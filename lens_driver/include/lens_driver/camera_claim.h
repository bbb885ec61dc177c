// What one camera node at a time may use: its image topic on its ROS master, and its trigger queue
// on this machine. A second node that wanted the same one would mix its frames into the first's
// topic, or take half of the first's trigger records; it is refused at its start instead.
//
// A claim is a Linux abstract-namespace Unix stream socket bound to a name of the resource: the
// bind is atomic (of two nodes started in the same instant one wins), and the kernel releases the
// name when the holder closes it or dies, so nothing stale is ever left behind. The holder listens
// and a thread of the claim answers every connection with the holder's name, so that a refused node
// can say who holds the resource. No ROS calls: the caller passes in the names.
#ifndef LENS_DRIVER_CAMERA_CLAIM_H
#define LENS_DRIVER_CAMERA_CLAIM_H

#include <cstdint>
#include <string>
#include <thread>

namespace lens_driver
{
constexpr size_t CLAIM_NAME_MAX = 100;    // characters of a claim's name (the socket address holds 107)
constexpr size_t CLAIM_HOLDER_MAX = 255;  // characters of the holder's name that a refused node reads

class CameraClaim
{
 public:
  enum Result
  {
    kTaken,  // this process holds the claim now
    kHeld,   // another process holds it: *why is its name, or "" when it did not say
    kError,  // the claim could not be tried (a name too long, no socket): *why says why
  };

  CameraClaim() = default;
  ~CameraClaim();  // releases the claim
  CameraClaim(const CameraClaim&) = delete;
  CameraClaim& operator=(const CameraClaim&) = delete;

  // Takes the claim name for holder (the name a refused process is told; at most CLAIM_HOLDER_MAX
  // characters are sent). When the name is held, asks the holder for its name: *why gets what it
  // answered (only printable characters, at most CLAIM_HOLDER_MAX) or "" when it answered nothing
  // within 5 s. A holder that goes away meanwhile leaves the claim to this process. A claim already
  // held by this object is released first.
  Result take(const std::string& name, const std::string& holder, std::string* why);

  // Gives the claim up: the name is free at once. Nothing when none is held.
  void release();

  bool held() const { return fd_ >= 0; }

 private:
  void answer_loop();  // the holder's thread: answers connections until release

  int fd_ = -1;             // the bound, listening socket
  int stop_[2] = {-1, -1};  // a pipe whose write end ends the answering thread
  std::string holder_;
  std::thread answer_;
};

// FNV-1a, 64 bits, of text.
uint64_t fnv1a64(const std::string& text);

// The claim name of an image topic on the ROS master at master_uri: "rig-image-topic-" and the
// FNV-1a 64 of the URI and the topic, in hex (independent masters each have a topic of that name).
std::string image_topic_claim_name(const std::string& master_uri, const std::string& topic);

// The claim name of the trigger queue with the System V key key: one per machine, like the queue.
std::string trigger_queue_claim_name(int key);

// The lines on standard error of a node refused for a resource another node holds. holder is the
// holder's answer ("" when it gave none: "another process").
//   "<node> error, frame_id "<frame_id>": the image topic <topic> is already published by camera
//    node <holder>; each camera needs a frame_id of its own"
//   "<node> error, camera_id <id>: trigger queue 0x<key> is already taken by camera node <holder>;
//    each camera needs a camera_id of its own"
std::string image_topic_taken_line(const std::string& node, const std::string& frame_id, const std::string& topic,
                                   const std::string& holder);
std::string trigger_queue_taken_line(const std::string& node, int camera_id, int key, const std::string& holder);
}  // namespace lens_driver

#endif  // LENS_DRIVER_CAMERA_CLAIM_H
