// Test hook of the rule file's writes. It exists only in test builds (EventraSeams, compiled
// with VELMORA_TEST_SEAMS); the shipped module links EventraNoSeams, where the hook is never set
// and nothing is called.
//
// With the hook a test can make saves meet: it runs on the writing thread, with the store's
// file lock held, just before the file is written.
#pragma once
#include <functional>

namespace velmora {
namespace seams {

// Called by the rule store before each write of the rule file.
void RuleFileWriting();
// Test builds only (EventraNoSeams does not define it): the hook RuleFileWriting calls, or none
// for an empty function.
void SetRuleFileWritingHook(std::function<void()> hook);

}  // namespace seams
}  // namespace velmora
