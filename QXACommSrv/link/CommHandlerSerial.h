// CQXACommHandlerSerial: the controller on a COM port of this PC.
//
// One object per process (served by the singleton class factory). Connect opens and sets up
// the port; SendRequest writes one frame and reads one reply frame, checking its start byte
// and CRC. SendRequest takes no lock: callers bracket their exchanges with the atomic-request
// lock (a lease for clients, see AtomicRequestLock.h), and Connect/Disconnect take it too.
#pragma once
#include "QXACommSrv.h"
#include "AtomicRequestLock.h"
#include "PersistStream.h"
#include "PersistedNames.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"

// The link's failure codes.
constexpr HRESULT kSerialPortNotFound = static_cast<HRESULT>(0xC0030001);
constexpr HRESULT kSerialNoReply = static_cast<HRESULT>(0xC0030008);
constexpr HRESULT kSerialPortInUse = static_cast<HRESULT>(0xC0030009);
constexpr HRESULT kSerialShortRead = static_cast<HRESULT>(0xC003000A);

constexpr UINT kSerialHandlerNameString = 131;
constexpr UINT kSerialPortPrefixString = 185;
constexpr DWORD kSerialReplyTimeoutMs = 3000;
constexpr DWORD kSerialChunkSize = 128;
constexpr DWORD kSerialQueueSize = 1024;

class CQXACommHandlerSerial : public velmora::ComObjectRoot,
                              public velmora::DispatchImpl<IQXACommHandlerSerial>,
                              public PersistStreamInitImpl<CQXACommHandlerSerial>,
                              public PersistableObject,
                              public IQXALink {
public:
    BEGIN_COM_MAP(CQXACommHandlerSerial)
        COM_INTERFACE(IQXACommHandlerSerial)
        COM_INTERFACE2(IQXACommHandler, IQXACommHandlerSerial)
        COM_INTERFACE2(IDispatch, IQXACommHandlerSerial)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE_IID(IID_IQXALink, IQXALink)
    END_COM_MAP()

    CQXACommHandlerSerial();
    ~CQXACommHandlerSerial();
    CQXACommHandlerSerial(const CQXACommHandlerSerial&) = delete;
    CQXACommHandlerSerial& operator=(const CQXACommHandlerSerial&) = delete;

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXACommHandlerSerial; }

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
    // A serial line has no session to lose: a silent controller is only silent.
    bool STDMETHODCALLTYPE Lost() override { return false; }
    // The serial failures' codes say it all.
    HRESULT STDMETHODCALLTYPE FailureText(HRESULT, std::wstring* text) override {
        if (text) text->clear();
        return S_FALSE;
    }

    // IQXACommHandlerSerial
    STDMETHODIMP put_Port(VARIANT port) override;
    STDMETHODIMP get_Port(VARIANT* port) override;
    STDMETHODIMP put_BaudRate(VARIANT baudRate) override;
    STDMETHODIMP get_BaudRate(VARIANT* baudRate) override;

    // The device name for a port number: the prefix string and the number; from 10 on in the
    // \\.\ form, which is the only one those ports open by.
    static HRESULT PortDeviceName(BYTE port, wchar_t* name, size_t size);

private:
    HRESULT OpenSerialPort();
    HRESULT ApplyCommState();
    HRESULT WriteSerial(const BYTE* frame, ULONG length);
    HRESULT ReadSerialChunk(BYTE* buffer, DWORD* count);
    HRESULT ReadSerialFrame(BYTE** reply);
    void ClearPortErrors();

    HANDLE port_ = INVALID_HANDLE_VALUE;
    BYTE portNumber_ = 1;
    bool connected_ = false;
    BYTE byteSize_ = 8;
    BYTE parity_ = NOPARITY;
    BYTE stopBits_ = ONESTOPBIT;
    DWORD baudRate_ = 9600;
    OVERLAPPED write_ = {};
    OVERLAPPED read_ = {};
    AtomicRequestLock lock_;
};
