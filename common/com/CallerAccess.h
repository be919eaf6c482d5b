// Who may call a member: the one check every deliverable shares.
//
// The service's objects are reached by any local process (the AppID lets every user launch and
// call the service). Members that add, save or fire events, empty or drive the object model, or
// start and stop an extension serve the service's own code: they begin with ServiceOnly(). The
// few of them that a program of ours needs from another process (the video page stops and starts
// its extension), and the reads of secrets, begin with AdministratorsOnly().
//
// Both look at the call the current thread is serving, not at the member's own caller, so the
// service's code that calls such a member on a thread serving another process's call (a client's
// Stop empties the collections, a client's Start loads the extensions) does so inside a
// ServiceCall. Every thread of the service is in the multithreaded apartment: a call from another
// process never runs on a thread while that thread is inside a ServiceCall.
#pragma once
#include <windows.h>
#include <unknwn.h>

namespace velmora {

// True when the current call came through COM from another process.
bool CalledThroughCom();

// True when `object` is a proxy: an object of another process (or apartment) reached through
// COM's channel, whose every call waits for that process. An object of this process is called
// directly.
bool IsProxy(IUnknown* object);

// The process the current call came from: this one for the service's own code (a direct call, or
// one inside a ServiceCall), the client's for a call through COM; 0 when a call through COM does
// not tell its process.
DWORD CallerProcessId();

// S_OK for the service's own code; E_ACCESSDENIED for a caller in another process.
HRESULT ServiceOnly();
// S_OK for the service's own code and for a caller in another process whose token holds the
// Administrators group; E_ACCESSDENIED for any other caller.
//
// One check decides for the whole process: each deliverable links a copy of this file, so a
// module asks the check that the process's program exports (the service exports its own, which
// the extensions loaded into it then ask too); in a program that exports none, each module
// checks on its own.
HRESULT AdministratorsOnly();
// This module's own copy of the check: what the service program exports, by the name below.
HRESULT ModuleAdministratorsOnly();
constexpr char kProcessAdministratorCheck[] = "VelmoraAdministratorsOnly";

// While it lives, the calls this thread makes are the service's own, whatever call the thread is
// serving. Seen by every module of the process (the extensions' too).
class ServiceCall {
public:
    ServiceCall();
    ~ServiceCall();
    ServiceCall(const ServiceCall&) = delete;
    ServiceCall& operator=(const ServiceCall&) = delete;

private:
    IUnknown* saved_ = nullptr;
    bool switched_ = false;
};

// Test builds of the service only: when set, a caller the token check would let in is refused
// whenever `refuse` says so (Wine makes every caller an administrator). It holds for this
// module's copy, and so, through the program's export, for every module of the process.
void SetAdministratorRefusalForTests(bool (*refuse)());

}  // namespace velmora
