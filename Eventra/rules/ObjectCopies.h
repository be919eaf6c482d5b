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
#pragma once
#include "Eventra.h"

enum class HeldKind { Rule, Condition, Action };

// *held (of the kind's interface: IEventRule, IEventCondition, IEventHandler): `object` itself when
// it lives in this process, else a copy made here. A refusal or a failed copy is returned with a
// description in the thread's error info, for the member's interface `iid` and `source`. *copied
// (when given) tells which.
HRESULT HoldInProcess(IUnknown* object, HeldKind kind, REFIID iid, const wchar_t* source, void** held,
                      bool* copied = nullptr);
