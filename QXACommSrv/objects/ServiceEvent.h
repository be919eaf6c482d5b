// The mark of an event object that this service made. Rules act on the events the root object
// fires (mail, recording), so FireEvent takes only these: the interface is answered in-process
// only (no proxy exists for it), so an object of another process never has it.
#pragma once
#include <unknwn.h>

extern const IID IID_IServiceEventObject;
struct IServiceEventObject : IUnknown {};
