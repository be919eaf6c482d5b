// Test hook: see RuleFileSeam.h.
#include "RuleFileSeam.h"

#ifdef VELMORA_TEST_SEAMS
#include <mutex>
#endif

namespace velmora {
namespace seams {

#ifdef VELMORA_TEST_SEAMS
namespace {

std::mutex hookLock;
std::function<void()> hook;

}  // namespace

void RuleFileWriting() {
    // The hook is copied under the lock and called after the lock is released, so a hook that
    // blocks or sets another hook never holds or re-takes hookLock.
    std::function<void()> call;
    {
        std::lock_guard<std::mutex> lock(hookLock);
        call = hook;
    }
    if (call) call();
}

void SetRuleFileWritingHook(std::function<void()> newHook) {
    std::lock_guard<std::mutex> lock(hookLock);
    hook = std::move(newHook);
}

#else

// Without test seams there is no hook, and nothing is called.
void RuleFileWriting() {}

#endif

}  // namespace seams
}  // namespace velmora
