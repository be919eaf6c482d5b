// CQXASystemInformation: facts about the controller's audio system and the PC, one object per
// root object (made on the first read of SystemInformation).
#pragma once
#include "QXACommSrv.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"

class CQXASystemInformation : public velmora::ComObjectRoot,
                              public velmora::DispatchImpl<IQXASystemInformation>,
                              public ISupportErrorInfo {
public:
    BEGIN_COM_MAP(CQXASystemInformation)
        COM_INTERFACE(IQXASystemInformation)
        COM_INTERFACE2(IDispatch, IQXASystemInformation)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    // IQXASystemInformation
    STDMETHODIMP get_AudioControlModel(AudioControlModel* model) override;
    STDMETHODIMP get_IsWindowsHomeServer(VARIANT_BOOL* homeServer) override;

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, __uuidof(IQXASystemInformation)) ? S_OK : S_FALSE;
    }
};
