// CQXAZones: the root object's collection of security zones. No thread of its own: zones are
// refreshed after commands and when events arrive.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXAZones : public velmora::ComObjectRoot, public IQXACollectionImpl<CQXAZones, IQXAZones, 1> {
public:
    BEGIN_COM_MAP(CQXAZones)
        COM_INTERFACE(IQXAZones)
        COM_INTERFACE2(IQXACollection, IQXAZones)
        COM_INTERFACE2(IDispatch, IQXAZones)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "ZONES"; }
    static DWORD DefaultUpdateInterval() { return 0; }
    static bool DefaultIntervalIsEmpty() { return false; }

    // 5A 03 15; zones from 256 on are never asked.
    HRESULT GetStatusRequest8(BYTE* frame) {
        frame[0] = kMessageStart;
        frame[1] = 0x03;
        frame[2] = cmtRequestZoneStatus;
        return S_OK;
    }

    // IQXAZones
    STDMETHODIMP Restore(VARIANT securityCode) override;
};
