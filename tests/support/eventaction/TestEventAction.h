// The tests' own rule actions (VelmoraTest.EventAction, VelmoraTest.FailingAction), listed under
// Event Manager\Handlers only by the tests and the main job. Each call is one line of
// EventActionCalls.txt beside the DLL:
//   CALL <rule name>|<event code>|<rule's LastOccurred>|<seconds since 1970>   the recording action
//   FAIL <rule name>|<event code>                            the failing action (E_FAIL)
// The failing action also refuses to save itself, so a rule file holding it cannot be written.
#pragma once
#include <windows.h>

// {0C7CF8A4-A1AF-435A-BE53-09E04CEE0264}
inline const GUID CLSID_TestEventAction = {0x0c7cf8a4, 0xa1af, 0x435a, {0xbe, 0x53, 0x09, 0xe0, 0x4c, 0xee, 0x02, 0x64}};
// {486C06F9-021E-4A90-BBB7-53CE9C206A0A}
inline const GUID CLSID_TestFailingAction = {0x486c06f9, 0x021e, 0x4a90, {0xbb, 0xb7, 0x53, 0xce, 0x9c, 0x20, 0x6a, 0x0a}};

constexpr wchar_t kTestActionLogName[] = L"EventActionCalls.txt";
