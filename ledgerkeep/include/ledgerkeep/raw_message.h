// Images and clouds as the recorder keeps them: the serialised bytes as they arrived, with the
// header's stamp and frame id read out of them. Nothing is built or zero-filled: one copy out of the
// client library's receive buffer, and the bag write takes the bytes as they are.
//
// The subscriptions ask for the real message type (its md5sum and data type), so a publisher of
// another type is refused at the connection as with a typed subscription, and the bags hold
// "sensor_msgs/Image" and "sensor_msgs/PointCloud2" records that any reader decodes.
#ifndef LEDGERKEEP_RAW_MESSAGE_H
#define LEDGERKEEP_RAW_MESSAGE_H

#include <ros/callback_queue.h>
#include <ros/message_traits.h>
#include <ros/serialization.h>
#include <ros/time.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ledgerkeep
{
// What a raw message holds.
enum class raw_kind
{
  image,  // sensor_msgs/Image
  cloud,  // sensor_msgs/PointCloud2
};

// Reads the std_msgs/Header that begins a serialised message of size bytes (seq, stamp seconds and
// nanoseconds, frame id: little-endian uint32s and a length-prefixed string). False when the bytes
// are too few for it or the frame id is longer than 256 bytes (no frame id of this rig is).
bool parse_header(const uint8_t* bytes, size_t size, ros::Time* stamp, std::string* frame_id);

// Buffers for received messages, kept for the next message of their size once let go: a camera's
// frames (all one size) land in memory already mapped instead of fresh pages the kernel must clear
// for every frame. Buffers of kPoolFrom bytes or more come from here, mapped anonymously; the idle
// ones are kept up to kPoolIdle bytes, beyond that unmapped (so the process gives them back).
class BufferPool
{
 public:
  static constexpr uint32_t kPoolFrom = 256u << 10;  // bytes; smaller messages use the heap
  static constexpr uint64_t kPoolIdle = 64u << 20;   // bytes of idle buffers kept
  static constexpr uint32_t kGrain = 64u << 10;      // buffer sizes are rounded up to this (bytes)

  // A buffer of at least n bytes (n >= kPoolFrom), handed back to the pool when its last owner lets
  // it go. Throws std::bad_alloc when no memory can be mapped.
  static std::shared_ptr<uint8_t[]> get(uint32_t n);
  // Idle bytes held.
  static uint64_t idleBytes();
};

// When to give the heap's free memory back to the system (malloc_trim), judged on the process's
// resident bytes (rss) against the bytes the memory budget counts (accounted): when rss is more than
// kSlack above accounted (the heap then holds freed memory the budget no longer counts) and has grown
// by more than kStep since the last trim or its lowest reading since (so memory a trim cannot give
// back, such as idle frame buffers, does not make every call trim).
class TrimRule
{
 public:
  static constexpr uint64_t kSlack = 160u << 20;  // bytes
  static constexpr uint64_t kStep = 32u << 20;    // bytes

  // True when a trim is due at this reading.
  bool due(uint64_t rss, uint64_t accounted);
  // A trim left rss resident bytes.
  void trimmed(uint64_t rss);

 private:
  uint64_t floor_ = UINT64_MAX;  // resident bytes after the last trim, or the lowest reading since
};

// Gives the heap's free memory back to the system when TrimRule says so (any thread; while one
// thread looks, the others return at once). accounted: the bytes the budget counts now. The client
// library receives each frame into a buffer of its own from the heap, freed after the callback's
// copy; the heap keeps the freed memory for the next frames, but after a burst of frames waiting
// for their callbacks it holds more than the next frames need, and the budget, which counted those
// frames while they waited, lets the queues fill up again meanwhile.
void trim_heap(uint64_t accounted);

// One received image or cloud.
struct RawMessage
{
  raw_kind kind = raw_kind::image;
  std::shared_ptr<uint8_t[]> bytes;  // the serialised message (copies of a RawMessage share it)
  uint32_t size = 0;                 // bytes held
  bool header_ok = false;            // the bytes begin with a header, read into stamp and frame_id
  ros::Time stamp;                   // header.stamp
  std::string frame_id;              // header.frame_id

  // Takes size bytes (a copy) and reads their header.
  void assign(const uint8_t* data, uint32_t n);
};
typedef boost::shared_ptr<RawMessage> RawMessagePtr;
typedef boost::shared_ptr<const RawMessage> RawMessageConstPtr;

// The raw form of a typed message (for tests and tools): serialised, then read as received.
template <class M>
RawMessagePtr raw_message(const M& msg, raw_kind kind)
{
  const uint32_t n = ros::serialization::serializationLength(msg);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
  ros::serialization::OStream out(buf.get(), n);
  ros::serialization::serialize(out, msg);
  auto m = boost::make_shared<RawMessage>();
  m->kind = kind;
  m->assign(buf.get(), n);
  return m;
}

// A raw message as written into a bag, with the stamp it is written under: the header's stamp in
// the bytes is replaced by it (a camera window may re-stamp a frame).
struct RawRecord
{
  const RawMessage* msg;
  ros::Time stamp;
};

// The data type, md5sum and definition of a kind's message type.
const char* raw_datatype(raw_kind kind);
const char* raw_md5sum(raw_kind kind);
const char* raw_definition(raw_kind kind);

// A callback queue that knows how many messages wait in it per subscription and about how many
// bytes they hold (each subscription's waiting messages counted at the size of its last one served),
// so that what the client library holds for the recorder counts against its memory budget.
// The message callbacks report the size of what they served with served_bytes().
class CountingQueue : public ros::CallbackQueue
{
 public:
  void addCallback(const ros::CallbackInterfacePtr& callback, uint64_t owner_id = 0) override;
  void removeByID(uint64_t owner_id) override;
  // Bytes the waiting messages are estimated to hold.
  uint64_t waitingBytes() const;
  // Messages waiting.
  uint64_t waitingMessages() const;
  // Called by a message callback on a thread serving this queue: the message it served has n bytes.
  static void served_bytes(uint64_t n);

 private:
  class Counted;
  // One more (change 1) or one less (-1) of owner_id's messages waits; bytes, when not 0, is the
  // size of the one just served.
  void note(uint64_t owner_id, int change, uint64_t bytes);

  mutable std::mutex mutex_;
  struct owner_t
  {
    uint64_t waiting = 0;  // messages
    uint64_t size = 0;     // bytes of the last one served
  };
  std::map<uint64_t, owner_t> owners_;  // by subscription
  uint64_t largest_ = 0;                // the largest message served: the size of an owner not served yet
};
}  // namespace ledgerkeep

namespace ros
{
namespace message_traits
{
template <>
struct IsMessage<ledgerkeep::RawMessage> : TrueType
{
};
template <>
struct IsMessage<ledgerkeep::RawRecord> : TrueType
{
};
template <>
struct MD5Sum<ledgerkeep::RawRecord>
{
  static const char* value(const ledgerkeep::RawRecord& r) { return ledgerkeep::raw_md5sum(r.msg->kind); }
  static const char* value() { return "*"; }
};
template <>
struct DataType<ledgerkeep::RawRecord>
{
  static const char* value(const ledgerkeep::RawRecord& r) { return ledgerkeep::raw_datatype(r.msg->kind); }
  static const char* value() { return "*"; }
};
template <>
struct Definition<ledgerkeep::RawRecord>
{
  static const char* value(const ledgerkeep::RawRecord& r) { return ledgerkeep::raw_definition(r.msg->kind); }
};
template <>
struct MD5Sum<ledgerkeep::RawMessage>
{
  static const char* value(const ledgerkeep::RawMessage& m) { return ledgerkeep::raw_md5sum(m.kind); }
  static const char* value() { return "*"; }
};
template <>
struct DataType<ledgerkeep::RawMessage>
{
  static const char* value(const ledgerkeep::RawMessage& m) { return ledgerkeep::raw_datatype(m.kind); }
  static const char* value() { return "*"; }
};
template <>
struct Definition<ledgerkeep::RawMessage>
{
  static const char* value(const ledgerkeep::RawMessage& m) { return ledgerkeep::raw_definition(m.kind); }
};
}  // namespace message_traits

namespace serialization
{
template <>
struct Serializer<ledgerkeep::RawMessage>
{
  // Received: the bytes are taken as they are (one copy) and their header read.
  template <typename Stream>
  static void read(Stream& stream, ledgerkeep::RawMessage& m)
  {
    m.assign(stream.getData(), stream.getLength());
  }
  static uint32_t serializedLength(const ledgerkeep::RawMessage& m) { return m.size; }
};

template <>
struct Serializer<ledgerkeep::RawRecord>
{
  // The bytes as received, the stamp at bytes 4 to 11 (seconds, nanoseconds) the record's own.
  template <typename Stream>
  static void write(Stream& stream, const ledgerkeep::RawRecord& r)
  {
    const ledgerkeep::RawMessage& m = *r.msg;
    uint8_t* at = stream.advance(m.size);
    memcpy(at, m.bytes.get(), m.size);
    if (m.header_ok && r.stamp != m.stamp)
    {
      ros::serialization::OStream s(at + 4, 8);
      s << r.stamp.sec << r.stamp.nsec;
    }
  }
  static uint32_t serializedLength(const ledgerkeep::RawRecord& r) { return r.msg->size; }
};
}  // namespace serialization
}  // namespace ros

#endif  // LEDGERKEEP_RAW_MESSAGE_H
