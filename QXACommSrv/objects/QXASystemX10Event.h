// CQXASystemX10Event: an X10 code was received (kind 19): state, house code, unit number and
// the unit they name.
#pragma once
#include "SystemEventImpl.h"
#include "com/ComObject.h"

// Answers IQXASystemX10Event plus property-bag and stream persistence; every getter works from the
// event word alone, except Unit, which also reads a setup item.
class CQXASystemX10Event : public velmora::ComObjectRoot,
                          public IQXASystemEventImpl<CQXASystemX10Event, IQXASystemX10Event>,
                          public IPersistPropertyBagImpl2<CQXASystemX10Event>,
                          public PersistStreamInitImpl<CQXASystemX10Event>,
                          public PersistStreamImpl<CQXASystemX10Event> {
public:
    // Lists the system-event interfaces for IQXASystemX10Event and the persistence interfaces.
    BEGIN_COM_MAP(CQXASystemX10Event)
        SYSTEM_EVENT_INTERFACES(IQXASystemX10Event)
        SYSTEM_EVENT_PERSIST_INTERFACES
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    // The class GetSystemEventClsid returns for kind 19 words.
    static const CLSID& PersistClassId() { return CLSID_QXASystemX10Event; }

    // IQXASystemX10Event
    STDMETHODIMP get_State(VARIANT* state) override;
    // Bit 8 of the word: VARIANT_TRUE when set.
    STDMETHODIMP get_AllUnits(VARIANT_BOOL* all) override;
    STDMETHODIMP get_HouseCode(VARIANT* houseCode) override;
    STDMETHODIMP get_UnitNumber(VARIANT* number) override;
    // Returns the setup read, conversion or lookup error if any of them fails.
    STDMETHODIMP get_Unit(VARIANT* unit) override;
};
