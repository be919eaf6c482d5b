// CQXAAreas: the root object's collection of areas. It is made with one area per area the
// controller's setup counts, and each area reads its mode from the system-status reply.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXAAreas : public velmora::ComObjectRoot, public IQXACollectionImpl<CQXAAreas, IQXAAreas, 5> {
public:
    BEGIN_COM_MAP(CQXAAreas)
        COM_INTERFACE(IQXAAreas)
        COM_INTERFACE2(IQXACollection, IQXAAreas)
        COM_INTERFACE2(IDispatch, IQXAAreas)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();

    static const char* GetXMLTag() { return "AREAS"; }
    static DWORD DefaultUpdateInterval() { return 0; }
    static bool DefaultIntervalIsEmpty() { return false; }

    // Every area from the one system-status reply; the number is not used.
    HRESULT UpdateItem(USHORT number, IDispatch* item);

    // IQXAAreas
    STDMETHODIMP Arm(VARIANT securityCode, VARIANT securityMode) override;
    STDMETHODIMP Disarm(VARIANT securityCode) override;
    STDMETHODIMP Restore(VARIANT securityCode) override;
    STDMETHODIMP AllOff() override;
    STDMETHODIMP AllOn() override;

private:
    // The command for the user of the code, then a refresh of the root object's areas.
    HRESULT SecurityCommand(VARIANT securityCode, BYTE command);
    HRESULT CommandForUser(BYTE command, BYTE user);
};

// The length byte of the system-status reply for a model class, or 0 where the class has none.
BYTE SystemStatusReplyLength(int modelClass);
// How many areas' security modes the system status holds from data byte 14, by model class.
BYTE SystemStatusAreaModes(int modelClass);
