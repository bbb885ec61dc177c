#include "ledgerkeep/raw_message.h"

#include <fcntl.h>
#include <malloc.h>
#include <sensor_msgs/Image.h>
#include <sensor_msgs/PointCloud2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

namespace ledgerkeep
{
namespace
{
constexpr uint32_t kMaxFrameId = 256;  // bytes of a frame id read out of a header

uint32_t le32(const uint8_t* p)
{
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The size of the message its callback served last on this thread (CountingQueue::served_bytes).
thread_local uint64_t t_served = 0;
}  // namespace

bool parse_header(const uint8_t* bytes, size_t size, ros::Time* stamp, std::string* frame_id)
{
  // seq (4), stamp.sec (4), stamp.nsec (4), frame id length (4), frame id
  if (size < 16)
  {
    return false;
  }
  const uint32_t len = le32(bytes + 12);
  if (len > kMaxFrameId || len > size - 16)
  {
    return false;
  }
  stamp->sec = le32(bytes + 4);
  stamp->nsec = le32(bytes + 8);
  frame_id->assign(reinterpret_cast<const char*>(bytes + 16), len);
  return true;
}

namespace
{
// The pool's state: idle buffers by their (rounded) size. Made once and never destroyed, so that
// buffers let go during the program's exit still find it.
struct pool_t
{
  std::mutex mutex;
  std::map<size_t, std::vector<void*>> idle;
  uint64_t idle_bytes = 0;
};

pool_t& pool()
{
  static pool_t* p = new pool_t;
  return *p;
}

void give_back(void* buf, size_t size)
{
  pool_t& p = pool();
  {
    std::lock_guard<std::mutex> l(p.mutex);
    if (p.idle_bytes + size <= BufferPool::kPoolIdle)
    {
      p.idle[size].push_back(buf);
      p.idle_bytes += size;
      return;
    }
  }
  munmap(buf, size);
}
}  // namespace

std::shared_ptr<uint8_t[]> BufferPool::get(uint32_t n)
{
  const size_t size = (static_cast<size_t>(n) + kGrain - 1) / kGrain * kGrain;
  void* buf = nullptr;
  {
    pool_t& p = pool();
    std::lock_guard<std::mutex> l(p.mutex);
    auto it = p.idle.find(size);
    if (it != p.idle.end() && !it->second.empty())
    {
      buf = it->second.back();
      it->second.pop_back();
      p.idle_bytes -= size;
    }
  }
  if (!buf)
  {
    buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buf == MAP_FAILED)
    {
      throw std::bad_alloc();
    }
  }
  return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(buf), [size](uint8_t* b) { give_back(b, size); });
}

uint64_t BufferPool::idleBytes()
{
  pool_t& p = pool();
  std::lock_guard<std::mutex> l(p.mutex);
  return p.idle_bytes;
}

bool TrimRule::due(uint64_t rss, uint64_t accounted)
{
  floor_ = std::min(floor_, rss);
  return rss > accounted + kSlack && rss - floor_ > kStep;
}

void TrimRule::trimmed(uint64_t rss) { floor_ = rss; }

namespace
{
// Resident bytes of this process, 0 when they cannot be read.
uint64_t resident_bytes()
{
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    return 0;
  }
  char text[128];
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  unsigned long long size = 0, resident = 0;
  if (n <= 0)
  {
    return 0;
  }
  text[n] = 0;
  if (sscanf(text, "%llu %llu", &size, &resident) != 2)
  {
    return 0;
  }
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}
}  // namespace

void trim_heap(uint64_t accounted)
{
  static std::mutex mutex;
  static TrimRule rule;
  std::unique_lock<std::mutex> l(mutex, std::try_to_lock);
  if (!l.owns_lock())
  {
    return;
  }
  const uint64_t rss = resident_bytes();
  if (rss > 0 && rule.due(rss, accounted))
  {
    malloc_trim(0);
    rule.trimmed(resident_bytes());
  }
}

void RawMessage::assign(const uint8_t* data, uint32_t n)
{
  // Not zero-filled: every byte is copied over at once.
  if (n >= BufferPool::kPoolFrom)
  {
    bytes = BufferPool::get(n);
  }
  else
  {
    bytes.reset(new uint8_t[n]);
  }
  memcpy(bytes.get(), data, n);
  size = n;
  header_ok = parse_header(bytes.get(), n, &stamp, &frame_id);
}

const char* raw_datatype(raw_kind kind)
{
  return kind == raw_kind::image ? ros::message_traits::datatype<sensor_msgs::Image>()
                                 : ros::message_traits::datatype<sensor_msgs::PointCloud2>();
}

const char* raw_md5sum(raw_kind kind)
{
  return kind == raw_kind::image ? ros::message_traits::md5sum<sensor_msgs::Image>()
                                 : ros::message_traits::md5sum<sensor_msgs::PointCloud2>();
}

const char* raw_definition(raw_kind kind)
{
  return kind == raw_kind::image ? ros::message_traits::definition<sensor_msgs::Image>()
                                 : ros::message_traits::definition<sensor_msgs::PointCloud2>();
}

// A queued callback, counted as waiting until it has been served.
class CountingQueue::Counted : public ros::CallbackInterface
{
 public:
  Counted(CountingQueue* queue, ros::CallbackInterfacePtr inner, uint64_t owner)
      : queue_(queue), inner_(std::move(inner)), owner_(owner)
  {
  }
  CallResult call() override
  {
    // No longer waiting once its callback runs (the message then counts where the callback puts it);
    // waiting again when the subscription was busy on another thread and it goes back in the queue.
    queue_->note(owner_, -1, 0);
    t_served = 0;
    const CallResult r = inner_->call();
    queue_->note(owner_, r == TryAgain ? 1 : 0, r == Success ? t_served : 0);
    return r;
  }
  bool ready() override { return inner_->ready(); }

 private:
  CountingQueue* queue_;
  ros::CallbackInterfacePtr inner_;
  uint64_t owner_;
};

void CountingQueue::addCallback(const ros::CallbackInterfacePtr& callback, uint64_t owner_id)
{
  {
    std::lock_guard<std::mutex> l(mutex_);
    ++owners_[owner_id].waiting;
  }
  ros::CallbackQueue::addCallback(boost::make_shared<Counted>(this, callback, owner_id), owner_id);
}

void CountingQueue::removeByID(uint64_t owner_id)
{
  ros::CallbackQueue::removeByID(owner_id);
  std::lock_guard<std::mutex> l(mutex_);
  owners_.erase(owner_id);
}

void CountingQueue::note(uint64_t owner_id, int change, uint64_t bytes)
{
  std::lock_guard<std::mutex> l(mutex_);
  auto it = owners_.find(owner_id);
  if (it == owners_.end())
  {
    return;  // its subscription has ended
  }
  if (change < 0 && it->second.waiting > 0)
  {
    --it->second.waiting;
  }
  else if (change > 0)
  {
    ++it->second.waiting;
  }
  if (bytes > 0)
  {
    it->second.size = bytes;
    largest_ = std::max(largest_, bytes);
  }
}

uint64_t CountingQueue::waitingBytes() const
{
  std::lock_guard<std::mutex> l(mutex_);
  uint64_t total = 0;
  for (const auto& o : owners_)
  {
    total += o.second.waiting * (o.second.size ? o.second.size : largest_);
  }
  return total;
}

uint64_t CountingQueue::waitingMessages() const
{
  std::lock_guard<std::mutex> l(mutex_);
  uint64_t total = 0;
  for (const auto& o : owners_)
  {
    total += o.second.waiting;
  }
  return total;
}

void CountingQueue::served_bytes(uint64_t n) { t_served = n; }
}  // namespace ledgerkeep
