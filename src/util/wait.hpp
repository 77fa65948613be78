// A thread about to wait (for the disk, another thread) says so, so that the
// pool it belongs to can keep its other work going meanwhile: a pool thread
// sets the hooks for itself; elsewhere saying so does nothing.
#pragma once

namespace velmora::util {

struct WaitHooks {
  void (*begin)(void* self) = nullptr;
  void (*end)(void* self) = nullptr;
  void* self = nullptr;
};

/// The calling thread's hooks; set by a pool for its own threads.
void setWaitHooks(const WaitHooks& hooks);

/// Marks the scope as waiting.
class Waiting {
 public:
  Waiting();
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  WaitHooks hooks_;
};

}  // namespace velmora::util
