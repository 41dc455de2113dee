// SysV IPC helpers shared by every daemon: message send/receive that retry
// after EINTR until a stop flag is raised, the liveness check of a queue, and
// owners for queues, segments and segment attachments.
//
// An owner removes its object when it is destroyed or released, so a daemon
// states once what it owns and every way out of main cleans up the same.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace dv {

// Up to two flags (stop, hang-up, ...); a raised flag ends the EINTR retries.
struct StopFlags {
  const volatile sig_atomic_t* a = nullptr;
  const volatile sig_atomic_t* b = nullptr;
  bool raised() const { return (a != nullptr && *a) || (b != nullptr && *b); }
};

// msgsnd of a message whose body (after the long type) is body_size bytes.
// Retries after EINTR unless a flag is raised. Returns 0, or -1 with errno
// (EINTR when stopped by a flag; EAGAIN with IPC_NOWAIT on a full queue).
int msg_send(int qid, const void* msg, size_t body_size, int flags, StopFlags stop = {});

// msgrcv of up to body_size body bytes. Retries after EINTR unless a flag is
// raised; a waiting receive (no IPC_NOWAIT) does not begin while a flag is
// raised. Returns the body bytes received, or -1 with errno (EINTR when
// stopped by a flag).
ssize_t msg_recv(int qid, void* msg, size_t body_size, long type, int flags, StopFlags stop = {});

// Takes every message of this type off the queue without waiting (an answer
// left over from an earlier request must not be taken for the next one).
void msg_discard(int qid, long type);

// The wait for an answer of a server that may not send one (an older one
// that does not know the request): calls poll, which receives with
// IPC_NOWAIT, every 2 ms until it returns non-zero (1 taken, -1 failed) or
// wait_ms have passed. Polled rather than blocking, so that a silent server
// costs the wait and no more, and the stop flags are honoured. Returns
// poll's result, 0 when the time ran out, or -1 with errno EINTR when a flag
// was raised first.
int await_answer(int wait_ms, StopFlags stop, const std::function<int()>& poll);

// Tables of queue ids kept by the servers (clients to tell, clients dropped
// and not told yet): n entries, 0 a free slot.
bool id_listed(const int32_t* table, int n, int32_t id);
// Frees every slot that holds id.
void id_forget(int32_t* table, int n, int32_t id);
// Puts id into the first free slot unless it is listed already; with the
// table full the oldest entry (the first) gives way.
void id_remember(int32_t* table, int n, int32_t id);

// Opens an existing queue by key (no create). Returns the id or -1.
int queue_open(key_t key);

// False once queue qid has been removed (or never was). A queue that exists
// but may not be inspected (EACCES) counts as alive: only its owner's removal
// says a client has gone.
bool queue_alive(int qid);

// queue_alive, and false also once the process that last received from the
// queue has exited: a server killed without removing its queue leaves the
// queue behind, but nobody reads it any more.
bool queue_reader_alive(int qid);

// What create() does when the key is already taken.
enum class IpcCreate {
  kExclusive,  // fail with EEXIST (IPC_CREAT | IPC_EXCL)
  kOrOpen,     // take the existing object over (IPC_CREAT)
};

// The id of a SysV object, removed (IPC_RMID) by its owner. Movable, not
// copyable; OwnedQueue and OwnedSegment add the creation.
template <void (*Remove)(int id)>
class OwnedIpcId {
 public:
  OwnedIpcId() = default;
  ~OwnedIpcId() { release(); }
  OwnedIpcId(const OwnedIpcId&) = delete;
  OwnedIpcId& operator=(const OwnedIpcId&) = delete;
  OwnedIpcId(OwnedIpcId&& other) noexcept : id_(other.disown()) {}
  OwnedIpcId& operator=(OwnedIpcId&& other) noexcept {
    if (this != &other) adopt(other.disown());
    return *this;
  }

  // Takes ownership of an existing id (the one held before is removed).
  void adopt(int id) {
    release();
    id_ = id;
  }
  // Removes the object. Safe to call twice.
  void release() {
    if (id_ >= 0) Remove(id_);
    id_ = -1;
  }
  // Gives up ownership without removing the object.
  int disown() {
    int id = id_;
    id_ = -1;
    return id;
  }
  int id() const { return id_; }

 protected:
  int id_ = -1;
};

void remove_queue(int qid);
void remove_segment(int shmid);

// A message queue owned by this process: its own request queue or a private
// reply queue.
class OwnedQueue : public OwnedIpcId<remove_queue> {
 public:
  // Creates the queue (IPC_PRIVATE allowed: always a new one) and owns it;
  // with kOrOpen a queue already under the key is owned as well. Any queue
  // held before is removed first. Returns the id, or -1 with errno. Never
  // returns 0, which the state protocol reads as "no queue": a queue that
  // comes out as id 0 (also one taken over under the key) is replaced by a
  // new one, and id 0 is left unused.
  int create(key_t key, IpcCreate how = IpcCreate::kExclusive, int mode = 0777);
};

// A shared memory segment owned by this process. Removal frees the key at
// once; the memory goes when the last attachment is detached.
class OwnedSegment : public OwnedIpcId<remove_segment> {
 public:
  // As OwnedQueue::create; a new segment of size bytes is zero-filled by the
  // kernel.
  int create(key_t key, size_t size, IpcCreate how = IpcCreate::kExclusive, int mode = 0777);
};

// An attachment of a shared segment; detached on destruction. Movable, not
// copyable.
class ShmAttachment {
 public:
  ShmAttachment() = default;
  ~ShmAttachment() { detach(); }
  ShmAttachment(const ShmAttachment&) = delete;
  ShmAttachment& operator=(const ShmAttachment&) = delete;
  ShmAttachment(ShmAttachment&& other) noexcept : base_(other.base_) { other.base_ = nullptr; }
  ShmAttachment& operator=(ShmAttachment&& other) noexcept {
    if (this != &other) {
      detach();
      base_ = other.base_;
      other.base_ = nullptr;
    }
    return *this;
  }

  // shmat by id; read_only attaches with SHM_RDONLY. Returns the base, or
  // null with errno.
  void* attach(int shmid, bool read_only);
  void detach();
  void* base() const { return base_; }

 private:
  void* base_ = nullptr;
};

}  // namespace dv
