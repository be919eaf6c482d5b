// CQXAThermostats: the root object's collection of thermostats.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXAThermostats : public velmora::ComObjectRoot, public IQXACollectionImpl<CQXAThermostats, IQXAThermostats, 6> {
public:
    BEGIN_COM_MAP(CQXAThermostats)
        COM_INTERFACE(IQXAThermostats)
        COM_INTERFACE2(IQXACollection, IQXAThermostats)
        COM_INTERFACE2(IDispatch, IQXAThermostats)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "THERMOSTATS"; }
    // This default lies between the units' 1500 and the temperature sensors' 30000.
    static DWORD DefaultUpdateInterval() { return 5000; }
    static bool DefaultIntervalIsEmpty() { return false; }

    // 5A 03 1E; no request for numbers from 256.
    HRESULT GetStatusRequest8(BYTE* frame) {
        // Only start, length and request type are written. Unlike the units, thermostats have no
        // 16-bit request form.
        frame[0] = kMessageStart;
        frame[1] = 0x03;
        frame[2] = cmtRequestThermostatStatus;
        return S_OK;
    }
};
