// A rule action that does nothing, for the benchmarks' floors: its InvokeHandler returns at once
// and its stream is the version word alone. Registered for a run, the rule-file loader creates it
// like any listed action.
#pragma once
#include "Eventra.h"
#include "com/ComObject.h"

// {5B0E7C39-8F0D-4C55-9A51-2C6D3C1B7E10}
const CLSID CLSID_NothingAction = {0x5b0e7c39, 0x8f0d, 0x4c55, {0x9a, 0x51, 0x2c, 0x6d, 0x3c, 0x1b, 0x7e, 0x10}};

// Answers IDispatch through its IEventHandler base, and IPersistStream and IPersist through its
// IPersistStreamInit base, so a query for any of these succeeds.
class NothingAction : public velmora::ComObjectRoot, public IEventHandler, public IPersistStreamInit {
public:
    BEGIN_COM_MAP(NothingAction)
        COM_INTERFACE(IEventHandler)
        COM_INTERFACE2(IDispatch, IEventHandler)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE_IID(IID_IPersistStream, IPersistStreamInit)
        COM_INTERFACE_IID(IID_IPersist, IPersistStreamInit)
    END_COM_MAP()
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        *clsid = CLSID_NothingAction;
        return S_OK;
    }
    // Holds no state that can change, so it never reports unsaved changes.
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(IStream* stream) override {
        DWORD version = 0;
        ULONG read = 0;
        // Succeeds only when all four bytes of the version word arrive; the value itself is not
        // checked, so any version word loads.
        return SUCCEEDED(stream->Read(&version, sizeof version, &read)) && read == sizeof version ? S_OK : E_FAIL;
    }
    STDMETHODIMP Save(IStream* stream, BOOL) override {
        const DWORD version = 0x900;
        ULONG written = 0;
        return stream->Write(&version, sizeof version, &written);
    }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
        // Four bytes, the size of the DWORD that Save writes.
        size->QuadPart = 4;
        return S_OK;
    }
    STDMETHODIMP InitNew() override { return S_OK; }
    // The IDispatch methods all return E_NOTIMPL, so late-bound callers cannot reach this object;
    // only calls through the vtable work.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_Name(BSTR* name) override {
        *name = SysAllocString(L"Nothing");
        return S_OK;
    }
    STDMETHODIMP CreateNew(IDispatch**) override { return E_NOTIMPL; }
    // Ignores both the rule and the event argument and reports success.
    STDMETHODIMP InvokeHandler(IEventRule*, IUnknown*) override { return S_OK; }
};
