// An in-process communications handler that plays the controller from a script of replies
// and records every frame it is given.
#pragma once
#include "QXACommSrv.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "PersistStream.h"
#include "PersistedNames.h"

#include <functional>
#include <mutex>
#include <vector>

#include "TestFrames.h"

struct FakeController {
    std::mutex lock;
    std::vector<Bytes> frames;                 // every request, in order
    std::function<Bytes(const Bytes&)> reply;  // empty frame: SendRequest fails with failWith
    HRESULT failWith = E_FAIL;
    HRESULT connectResult = S_OK;
    bool returnNoBuffer = false;               // success without a reply buffer
    bool nullClassId = false;                  // the handler names no class when persisted
    int connects = 0, disconnects = 0, begins = 0, ends = 0;

    void Clear();
    std::vector<BYTE> Types();  // type byte of each recorded request
};

FakeController& Fake();

// {A2F5F43F-2397-4562-A68E-D508C8FB23EF}
extern const CLSID CLSID_FakeHandler;

// Persistable without settings, so that the Setup stream names it and a Start after a Stop
// finds it again.
class CFakeHandler : public velmora::ComObjectRoot,
                     public velmora::DispatchImpl<IQXACommHandler>,
                     public PersistStreamInitImpl<CFakeHandler>,
                     public PersistableObject {
public:
    BEGIN_COM_MAP(CFakeHandler)
        COM_INTERFACE(IQXACommHandler)
        COM_INTERFACE2(IDispatch, IQXACommHandler)
        COM_INTERFACE(IPersistStreamInit)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return Fake().nullClassId ? CLSID_NULL : CLSID_FakeHandler; }

    STDMETHODIMP get_Name(BSTR* name) override;
    STDMETHODIMP get_Description(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_SettingsUI(GUID* id) override;
    STDMETHODIMP Connect() override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP BeginAtomicRequest() override;
    STDMETHODIMP EndAtomicRequest() override;
    STDMETHODIMP SendRequest(BYTE* request, ULONG size, BYTE** reply) override;

private:
    bool connected_ = false;
};

// A controller that accepts code "1234", reports model `model` with firmware 2.16 and
// acknowledges everything else.
Bytes ScriptedController(const Bytes& request, BYTE model = 30, bool sessionOpen = false);
Bytes MakeFrame(BYTE type, std::vector<BYTE> data);
