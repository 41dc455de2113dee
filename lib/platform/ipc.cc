#include "lib/platform/ipc.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace dv {

int msg_send(int qid, const void* msg, size_t body_size, int flags, StopFlags stop) {
  for (;;) {
    if (msgsnd(qid, msg, body_size, flags) == 0) return 0;
    if (errno != EINTR || stop.raised()) return -1;
  }
}

ssize_t msg_recv(int qid, void* msg, size_t body_size, long type, int flags, StopFlags stop) {
  for (;;) {
    // A signal that raised a flag after the caller last looked, but before
    // this wait began, interrupts nothing: without this check the wait
    // would last until some message happened to arrive.
    if (!(flags & IPC_NOWAIT) && stop.raised()) {
      errno = EINTR;
      return -1;
    }
    ssize_t n = msgrcv(qid, msg, body_size, type, flags);
    if (n >= 0) return n;
    if (errno != EINTR || stop.raised()) return -1;
  }
}

void msg_discard(int qid, long type) {
  struct {
    long mtype;
    char body[1];
  } m;
  while (msgrcv(qid, &m, sizeof m.body, type, IPC_NOWAIT | MSG_NOERROR) >= 0 || errno == EINTR) {
  }
}

int await_answer(int wait_ms, StopFlags stop, const std::function<int()>& poll) {
  constexpr int kStepMs = 2;
  for (int waited = 0;; waited += kStepMs) {
    const int got = poll();
    if (got != 0) return got;
    if (waited >= wait_ms) return 0;
    if (stop.raised()) {
      errno = EINTR;
      return -1;
    }
    usleep(kStepMs * 1000);
  }
}

bool id_listed(const int32_t* table, int n, int32_t id) {
  for (int i = 0; i < n; ++i) {
    if (table[i] == id) return true;
  }
  return false;
}

void id_forget(int32_t* table, int n, int32_t id) {
  for (int i = 0; i < n; ++i) {
    if (table[i] == id) table[i] = 0;
  }
}

void id_remember(int32_t* table, int n, int32_t id) {
  if (id_listed(table, n, id)) return;
  for (int i = 0; i < n; ++i) {
    if (table[i] == 0) {
      table[i] = id;
      return;
    }
  }
  std::memmove(table, table + 1, static_cast<size_t>(n - 1) * sizeof table[0]);
  table[n - 1] = id;
}

int queue_open(key_t key) { return msgget(key, 0777); }

bool queue_alive(int qid) {
  struct msqid_ds ds;
  if (msgctl(qid, IPC_STAT, &ds) == 0) return true;
  return errno != EINVAL && errno != EIDRM;
}

bool queue_reader_alive(int qid) {
  struct msqid_ds ds;
  if (msgctl(qid, IPC_STAT, &ds) != 0) return errno != EINVAL && errno != EIDRM;
  if (ds.msg_lrpid > 0 && kill(ds.msg_lrpid, 0) != 0 && errno == ESRCH) return false;
  return true;
}

void remove_queue(int qid) { msgctl(qid, IPC_RMID, nullptr); }

void remove_segment(int shmid) { shmctl(shmid, IPC_RMID, nullptr); }

namespace {

int create_flags(key_t key, IpcCreate how, int mode) {
  if (key == IPC_PRIVATE) return mode;
  return mode | IPC_CREAT | (how == IpcCreate::kExclusive ? IPC_EXCL : 0);
}

// Queue id 0 is a valid kernel id (the first queue of a fresh IPC
// namespace gets it), but the state protocol reads a reply id of 0 as "no
// queue", so a queue under id 0 could never be named in a message. A new
// queue that came out as 0 is swapped for the next one: a private queue by
// creating another before removing it (so the two ids differ), a keyed one
// by removing it and creating it again under its key. The kernel hands ids
// out cyclically, so 0 comes back only after the id space has wrapped; a few
// rounds are more than enough.
int create_queue_not_zero(key_t key, int flags) {
  int id = msgget(key, flags);
  for (int round = 0; id == 0 && round < 4; ++round) {
    int next = -1;
    if (key == IPC_PRIVATE) {
      next = msgget(key, flags);
      int saved = errno;
      remove_queue(0);
      errno = saved;
    } else {
      remove_queue(0);
      next = msgget(key, flags);
    }
    id = next;
  }
  if (id == 0) {
    remove_queue(0);
    errno = ENOSPC;
    return -1;
  }
  return id;
}

}  // namespace

int OwnedQueue::create(key_t key, IpcCreate how, int mode) {
  release();
  id_ = create_queue_not_zero(key, create_flags(key, how, mode));
  return id_;
}

int OwnedSegment::create(key_t key, size_t size, IpcCreate how, int mode) {
  release();
  id_ = shmget(key, size, create_flags(key, how, mode));
  return id_;
}

void* ShmAttachment::attach(int shmid, bool read_only) {
  detach();
  void* p = shmat(shmid, nullptr, read_only ? SHM_RDONLY : 0);
  if (p == reinterpret_cast<void*>(-1)) return nullptr;
  base_ = p;
  return base_;
}

void ShmAttachment::detach() {
  if (base_ != nullptr) {
    shmdt(base_);
    base_ = nullptr;
  }
}

}  // namespace dv
