// CQXATemperatureSensors: the root object's collection of temperature sensors. Its Init makes
// one sensor for each of the root object's zones whose type is 80 to 95, filled from the zone,
// and always starts the update thread.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXATemperatureSensors : public velmora::ComObjectRoot,
                               public IQXACollectionImpl<CQXATemperatureSensors, IQXATemperatureSensors, 1> {
public:
    BEGIN_COM_MAP(CQXATemperatureSensors)
        COM_INTERFACE(IQXATemperatureSensors)
        COM_INTERFACE2(IQXACollection, IQXATemperatureSensors)
        COM_INTERFACE2(IDispatch, IQXATemperatureSensors)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "TEMPERATURESENSORS"; }
    static DWORD DefaultUpdateInterval() { return 30000; }
    static bool DefaultIntervalIsEmpty() { return false; }

    // 5A 03 19; no request for numbers from 256.
    HRESULT GetStatusRequest8(BYTE* frame) {
        frame[0] = kMessageStart;
        frame[1] = 0x03;
        frame[2] = cmtRequestTemperatureSensorStatus;
        return S_OK;
    }

    // Every call appends the sensors of the zones as they are now.
    HRESULT InitCollection();
};

// Zone types of temperature sensors.
constexpr LONG kFirstTemperatureSensorZoneType = 80;
constexpr LONG kLastTemperatureSensorZoneType = 95;
