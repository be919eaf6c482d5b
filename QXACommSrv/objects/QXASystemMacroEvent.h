// CQXASystemMacroEvent: a macro button was run (kind 15): the button.
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

// Answers IQXASystemMacroEvent plus property-bag and stream persistence; the button comes from the
// event word.
class CQXASystemMacroEvent : public velmora::ComObjectRoot,
                            public IQXASystemEventImpl<CQXASystemMacroEvent, IQXASystemMacroEvent>,
                            public IPersistPropertyBagImpl2<CQXASystemMacroEvent>,
                            public PersistStreamInitImpl<CQXASystemMacroEvent>,
                            public PersistStreamImpl<CQXASystemMacroEvent> {
public:
    // Lists the system-event interfaces for IQXASystemMacroEvent and the persistence interfaces.
    BEGIN_COM_MAP(CQXASystemMacroEvent)
        SYSTEM_EVENT_INTERFACES(IQXASystemMacroEvent)
        SYSTEM_EVENT_PERSIST_INTERFACES
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    // The class GetSystemEventClsid returns for kind 15 words.
    static const CLSID& PersistClassId() { return CLSID_QXASystemMacroEvent; }

    // IQXASystemMacroEvent
    STDMETHODIMP get_Button(VARIANT* button) override;
};
