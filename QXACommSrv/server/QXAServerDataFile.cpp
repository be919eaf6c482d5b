// CQXAServer: the data file QXAINFO.DAT and its Setup stream.
#include "QXAServer.h"
#include "CommHandlerSerial.h"
#include "CommHandlers.h"
#include "PersistStream.h"
#include "ServiceResources.h"

#include <cstring>

using namespace velmora;

namespace {

constexpr wchar_t kSetupStream[] = L"Setup";
constexpr UINT kAccessCodeUnits = 5;

const DWORD kStreamModeRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
const DWORD kStreamModeWrite = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// The fixed 16-byte form of a VARIANT in the Setup stream: type, 6 reserved bytes, 8-byte value.
void WriteVariantBytes(const VARIANT& v, BYTE (&out)[16]) {
    memset(out, 0, sizeof out);
    VARTYPE vt = V_VT(&v);
    memcpy(out, &vt, 2);
    if (vt == VT_DATE) {
        DATE d = V_DATE(&v);
        memcpy(out + 8, &d, 8);
    }
}

void ReadVariantBytes(const BYTE (&in)[16], VARIANT* v) {
    VariantClear(v);
    VARTYPE vt;
    memcpy(&vt, in, 2);
    // Only the two forms this stream holds are taken; anything else reads as empty.
    if (vt == VT_DATE) {
        V_VT(v) = VT_DATE;
        memcpy(&V_DATE(v), in + 8, 8);
    }
}

}  // namespace

HRESULT CQXAServer::OpenDataFile(const wchar_t* name) {
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return E_FAIL;
    slash[1] = 0;
    if (wcslen(path) + wcslen(name) > MAX_PATH - 1) return E_FAIL;
    wcscat(path, name);
    ComPtr<IStorage> storage;
    const DWORD mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_DIRECT;
    HRESULT hr = StgOpenStorage(path, nullptr, mode, nullptr, 0, storage.Receive());
    if (hr == STG_E_FILENOTFOUND) hr = StgCreateDocfile(path, mode | STGM_CREATE, 0, storage.Receive());
    if (FAILED(hr)) return hr;
    CritSecLock lock(state_);
    dataFile_ = storage;
    return S_OK;
}

STDMETHODIMP CQXAServer::LoadSetup() {
    ComPtr<IStorage> file;
    {
        CritSecLock lock(state_);
        file = dataFile_;
    }
    if (!file) return E_FAIL;
    CritSecLock guard(lifecycle_);
    // Called by a client while interactive, it may name another controller; within Start the
    // facts are learned afresh right after and nothing is dropped.
    const bool wasInteractive = CurrentStatus() == ssInteractive && LeaveController();

    HRESULT hr = S_OK;
    ComPtr<IStream> stream;
    hr = file->OpenStream(kSetupStream, nullptr, kStreamModeRead, 0, stream.Receive());
    if (SUCCEEDED(hr)) {
        wchar_t code[kAccessCodeUnits + 1] = {};
        BYTE when[16];
        VARIANT_BOOL flag = 0;
        CLSID clsid;
        // Fields in order; the first short read ends the reading, keeping what was read.
        do {
            if ((hr = ReadStreamBytes(stream.Get(), code, kAccessCodeUnits * sizeof(wchar_t))) != S_OK) break;
            // Up to the first zero within the field: SaveSetup writes a fifth unit for a longer code.
            put_AccessCode(Bstr(code, static_cast<UINT>(wcsnlen(code, kAccessCodeUnits))).Get());
            if ((hr = ReadStreamBytes(stream.Get(), &flag, 2)) != S_OK) break;
            put_DownloadSetup(flag);
            if ((hr = ReadStreamBytes(stream.Get(), when, 16)) != S_OK) break;
            {
                CritSecLock lock(state_);
                ReadVariantBytes(when, &setupLastDownload_);
            }
            if ((hr = ReadStreamBytes(stream.Get(), &flag, 2)) != S_OK) break;
            put_DownloadNames(flag);
            if ((hr = ReadStreamBytes(stream.Get(), when, 16)) != S_OK) break;
            {
                CritSecLock lock(state_);
                ReadVariantBytes(when, &namesLastDownload_);
            }
            if ((hr = ReadStreamBytes(stream.Get(), &flag, 2)) != S_OK) break;
            put_SetControllerTime(flag);
            if ((hr = ReadStreamBytes(stream.Get(), &clsid, sizeof clsid)) != S_OK) break;
            // Only a listed class whose object is this process's own handler: the access code goes to it.
            hr = IsListedCommHandlerClass(clsid) ? MakeHandler(clsid, stream.Get(), true) : E_ACCESSDENIED;
            if (hr == E_ACCESSDENIED) {
                // Left as it is in the file; the serial handler serves meanwhile.
                WriteServerLogError("QXACommSrv", "LoadSetup",
                                    "The data file names a class that is not a communications handler of this service.",
                                    ServiceResourceModule(), hr);
            }
        } while (false);
        stream.Reset();
    }
    // No handler named (or it could not be made): the serial handler with its defaults.
    // Otherwise a short stream gives the short read's S_FALSE.
    if (!CurrentHandler()) hr = MakeHandler(CLSID_QXACommHandlerSerial, nullptr, false);
    if (wasInteractive) SetStatus(ssStopped);
    return hr;
}

STDMETHODIMP CQXAServer::SaveSetup() {
    ComPtr<IStorage> file;
    Bstr code;
    VARIANT_BOOL downloadSetup, downloadNames, setTime;
    BYTE setupWhen[16], namesWhen[16];
    {
        CritSecLock lock(state_);
        file = dataFile_;
        code = accessCode_;
        downloadSetup = downloadSetup_;
        downloadNames = downloadNames_;
        setTime = setControllerTime_;
        WriteVariantBytes(setupLastDownload_, setupWhen);
        WriteVariantBytes(namesLastDownload_, namesWhen);
    }
    if (!file) return E_FAIL;
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(file->CreateStream(kSetupStream, kStreamModeWrite, 0, 0, stream.Receive()));
    wchar_t codeField[5] = {};
    for (UINT i = 0; i < code.Length() && i < 5; ++i) codeField[i] = code.Get()[i];
    HRESULT hr = S_OK;
    do {
        if (FAILED(hr = WriteStreamBytes(stream.Get(), codeField, sizeof codeField))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), &downloadSetup, 2))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), setupWhen, 16))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), &downloadNames, 2))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), namesWhen, 16))) break;
        if (FAILED(hr = WriteStreamBytes(stream.Get(), &setTime, 2))) break;
        ComPtr<IQXACommHandler> handler = CurrentHandler();
        ComPtr<IPersistStreamInit> persist;
        if (handler && SUCCEEDED(handler.As(&persist))) {
            CLSID clsid = CLSID_NULL;
            persist->GetClassID(&clsid);
            if (!IsEqualCLSID(clsid, CLSID_NULL)) {
                if (FAILED(hr = WriteStreamBytes(stream.Get(), &clsid, sizeof clsid))) break;
                hr = persist->Save(stream.Get(), TRUE);
            }
        }
    } while (false);
    stream->Commit(STGC_DEFAULT);
    return hr;
}

