// Rules, conditions and actions from another process are held as copies made in this one.
//
// The service's own work (a save of the rule file, the rules of an event) calls every rule, condition
// and action it holds; one that lives in another process would hold that work for as long as its
// process takes, fail it for good once that process ended, and see the bytes of the file it saves
// into. So a proxy handed to Rules.Add, Event or EventHandler is taken as a copy: the class it names
// (allowed only as the rule-file loader allows it: the module's rule and conditions, the listed
// actions) made here and loaded from the bytes the object saves of itself, with the loader's checks.
// The copy is made on the calling client's thread: only that client waits for its object. An object
// of this process (what CreateNew and the prototypes made) is held as it is.
//
// A copy holds only what the setters allow. The service's own load of a stream takes stored values
// as they are (a rule file of an older build still loads whole); the setters that check values
// refuse on a thread that loads a copy what they refuse a caller, and the copy is refused with
// their text. A load that another process calls on the service's object is checked the same way.
#pragma once
#include "Eventra.h"

#include <atomic>

enum class HeldKind { Rule, Condition, Action };

// *held (of the kind's interface: IEventRule, IEventCondition, IEventHandler): `object` itself when
// it lives in this process, else a copy made here. A refusal or a failed copy is returned with a
// description in the thread's error info, for the member's interface `iid` and `source`. *copied
// (when given) tells which.
HRESULT HoldInProcess(IUnknown* object, HeldKind kind, REFIID iid, const wchar_t* source, void** held,
                      bool* copied = nullptr);

// Whether a setter that checks its value lets a stored one pass as it is: only while its own object
// loads on this thread (`loadingThread`, the thread id its load set) for the service's own code,
// not for a copy nor for another process's call.
bool TakesStoredValues(DWORD loadingThread);
// A setter's refusal of a value: the error info for its caller, and the text a copy being loaded on
// this thread is refused with. `text` is a literal (it is kept as a pointer).
HRESULT RefuseValue(HRESULT hr, const wchar_t* text, REFIID iid, const wchar_t* source);

// Marks the thread as loading the object that `loadingThread` belongs to, for TakesStoredValues.
class LoadingOnThisThread {
public:
    explicit LoadingOnThisThread(std::atomic<DWORD>& loadingThread) : thread_(loadingThread) {
        thread_ = GetCurrentThreadId();
    }
    ~LoadingOnThisThread() { thread_ = 0; }
    LoadingOnThisThread(const LoadingOnThisThread&) = delete;
    LoadingOnThisThread& operator=(const LoadingOnThisThread&) = delete;

private:
    std::atomic<DWORD>& thread_;
};
