// CQXACommHandlerNetwork: the controller on the network, reached by UDP in AES-128 sessions.
//
// One object per process (served by the singleton class factory). Connect opens a secure
// session (NetworkSession); SendRequest carries one frame there and back, encrypted.
// The frame-level members serve the service's own code (IQXALink); through COM from another
// process they are refused, and the private key is read there by administrators only. Every
// exchange runs inside the atomic-request lock.
#pragma once
#include "QXACommSrv.h"
#include "AtomicRequestLock.h"
#include "NetworkSession.h"
#include "PersistStream.h"
#include "PersistedNames.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "com/Holders.h"

#include <atomic>

constexpr UINT kNetworkHandlerNameString = 132;
constexpr ULONG kDefaultControllerPort = 4369;

// The private key a new handler starts with: HKLM kControllerSettingsKey, value
// kDefaultPrivateKeyValue (its text form; administrators only), else kFactoryPrivateKey.
constexpr wchar_t kDefaultPrivateKeyValue[] = L"DefaultPrivateKey";
void ReadDefaultPrivateKey(BYTE (&key)[kPrivateKeySize]);

class CQXACommHandlerNetwork : public velmora::ComObjectRoot,
                               public velmora::DispatchImpl<IQXACommHandlerNetwork>,
                               public PersistStreamInitImpl<CQXACommHandlerNetwork>,
                               public PersistableObject,
                               public IQXALink {
public:
    BEGIN_COM_MAP(CQXACommHandlerNetwork)
        COM_INTERFACE(IQXACommHandlerNetwork)
        COM_INTERFACE2(IQXACommHandler, IQXACommHandlerNetwork)
        COM_INTERFACE2(IDispatch, IQXACommHandlerNetwork)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE_IID(IID_IQXALink, IQXALink)
    END_COM_MAP()

    CQXACommHandlerNetwork();
    ~CQXACommHandlerNetwork();
    CQXACommHandlerNetwork(const CQXACommHandlerNetwork&) = delete;
    CQXACommHandlerNetwork& operator=(const CQXACommHandlerNetwork&) = delete;

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXACommHandlerNetwork; }

    // IQXACommHandler
    STDMETHODIMP get_Name(BSTR* name) override;
    STDMETHODIMP get_Description(BSTR* description) override;
    STDMETHODIMP get_SettingsUI(GUID* clsid) override;
    STDMETHODIMP Connect() override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP BeginAtomicRequest() override;
    STDMETHODIMP EndAtomicRequest() override;
    STDMETHODIMP SendRequest(BYTE* request, ULONG length, BYTE** reply) override;

    // IQXALink
    AtomicRequestLock& STDMETHODCALLTYPE Lock() override { return lock_; }
    HRESULT STDMETHODCALLTYPE OpenLink() override;
    HRESULT STDMETHODCALLTYPE CloseLink() override;
    HRESULT STDMETHODCALLTYPE Exchange(const BYTE* frame, ULONG length, BYTE** reply, bool once) override;
    bool STDMETHODCALLTYPE Lost() override { return lost_.load(); }
    HRESULT STDMETHODCALLTYPE FailureText(HRESULT hr, std::wstring* text) override;

    // IQXACommHandlerNetwork
    STDMETHODIMP put_Address(BSTR address) override;
    STDMETHODIMP get_Address(BSTR* address) override;
    STDMETHODIMP put_Port(VARIANT port) override;
    STDMETHODIMP get_Port(VARIANT* port) override;
    STDMETHODIMP put_PrivateKey(BSTR key) override;
    STDMETHODIMP get_PrivateKey(BSTR* key) override;

private:
    velmora::CritSec settings_;  // the three settings below
    velmora::Bstr address_{L"192.168.0.1"};
    ULONG port_ = kDefaultControllerPort;
    BYTE privateKey_[kPrivateKeySize];

    // The last failed opening: its code and the text that names what was tried (settings_).
    HRESULT openFailure_ = S_OK;
    std::wstring openFailureText_;

    AtomicRequestLock lock_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> lost_{false};
    NetworkSession session_;
};
