// CQXAUnits: the root object's collection of units.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXAUnits : public velmora::ComObjectRoot, public IQXACollectionImpl<CQXAUnits, IQXAUnits, 2> {
public:
    BEGIN_COM_MAP(CQXAUnits)
        COM_INTERFACE(IQXAUnits)
        COM_INTERFACE2(IQXACollection, IQXAUnits)
        COM_INTERFACE2(IDispatch, IQXAUnits)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "UNITS"; }
    static DWORD DefaultUpdateInterval() { return 1500; }
    static bool DefaultIntervalIsEmpty() { return false; }

    HRESULT GetStatusRequest8(BYTE* frame) { return CopyStatusRequest(frame, 0x03); }
    HRESULT GetStatusRequest16(BYTE* frame) { return CopyStatusRequest(frame, 0x05); }

private:
    // 5A, length, unit status; the numbers and the CRC are filled in by the template.
    static HRESULT CopyStatusRequest(BYTE* frame, BYTE length) {
        frame[0] = kMessageStart;
        frame[1] = length;
        frame[2] = cmtRequestUnitStatus;
        return S_OK;
    }
};
