// Test hooks of the service host. They exist only in test builds (VELMORA_TEST_SEAMS: the tests
// and bin/testbuild/QXACommSrv.exe); in the shipped program every hook answers "not set".
//
// Wine has no IIS, no pkgmgr, only a stub netsh, and its event log only traces. So that tests
// can see what the service would have done, two settings name files that get one line per
// action:
//   VELMORA_COMMAND_LOG  a program the service would run (ShellExecuteAndWait does not run it)
//   VELMORA_EVENT_LOG    an event reported to the Windows event log (reported as well)
// Wine makes every caller an administrator; so that tests can see a caller who is not one:
//   VELMORA_NOT_ADMINISTRATOR  any value: the caller's token check refuses every caller in
//                              another process (read at each check)
// A setting is read from the process environment, else from the string value of the same
// name under HKLM "SOFTWARE\Corvella\Velmora\Test" (a service started by the control manager
// does not inherit the test's environment); a variable that is set but empty turns the hook
// off whatever the registry says. Without either, nothing here has any effect.
#pragma once
#include <windows.h>
#include <string>

namespace velmora {
namespace seams {

// Each appends `line` and a line feed to the file its setting names. False when the setting is
// absent (the caller goes on as without hooks) or the file cannot be written.
bool RecordCommand(const std::string& line);
bool RecordEvent(const std::string& line);
// Puts the hook on the caller's token check; called once as the program starts.
void HookAdministratorCheck();

}  // namespace seams
}  // namespace velmora
