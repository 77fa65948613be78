/*
 * Runs the calling thread's hooks around a scope, copied at construction so that begin and end
 * stay a pair.
 */
#include "util/wait.hpp"

namespace velmora::util {
namespace {

thread_local WaitHooks threadHooks;

}  // namespace

void setWaitHooks(const WaitHooks& hooks) { threadHooks = hooks; }

Waiting::Waiting() : hooks_(threadHooks) {
  if (hooks_.begin != nullptr) hooks_.begin(hooks_.self);
}

Waiting::~Waiting() {
  if (hooks_.end != nullptr) hooks_.end(hooks_.self);
}

}  // namespace velmora::util
