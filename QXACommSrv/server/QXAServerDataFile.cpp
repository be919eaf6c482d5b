// CQXAServer: the Setup stream, the controller's setup download and its SystemSetup stream.
//
// Streams are read whole into memory and written whole from memory under the data file's lock;
// the fields, the handler's settings and the controller exchange are worked on outside it.
#include "QXAServer.h"
#include "AtomicRequestLock.h"
#include "CommHandlerSerial.h"
#include "CommHandlers.h"
#include "ControllerMessage.h"
#include "DataFile.h"
#include "DataFileStreams.h"
#include "PersistStream.h"
#include "ServiceResources.h"
#include "com/ErrorInfo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <new>

using namespace velmora;

namespace {

constexpr wchar_t kSetupStream[] = L"Setup";
constexpr wchar_t kSystemSetupStream[] = L"SystemSetup";
constexpr UINT kAccessCodeUnits = 5;
// No controller's setup comes near these: a controller that goes on sending is not believed.
constexpr size_t kSetupBytesLimit = 65536;
constexpr ULONGLONG kSetupTimeLimitMs = 60000;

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
    // Only the two forms this stream holds are taken; anything else (a pointer type above all)
    // reads as empty.
    if (vt == VT_DATE) {
        V_VT(v) = VT_DATE;
        memcpy(&V_DATE(v), in + 8, 8);
    }
}

void Append(std::vector<BYTE>* to, const void* bytes, size_t count) {
    const BYTE* b = static_cast<const BYTE*>(bytes);
    to->insert(to->end(), b, b + count);
}

// A stream in memory holding `bytes`, positioned at its start.
HRESULT MemoryStream(const std::vector<BYTE>& bytes, IStream** out) {
    ComPtr<IStream> stream;
    RETURN_IF_FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
    if (!bytes.empty()) RETURN_IF_FAILED(WriteStreamBytes(stream.Get(), bytes.data(), static_cast<ULONG>(bytes.size())));
    LARGE_INTEGER start = {};
    RETURN_IF_FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr));
    *out = stream.Detach();
    return S_OK;
}

// Everything written into a memory stream, appended to `to`.
HRESULT AppendStreamBytes(IStream* stream, std::vector<BYTE>* to) {
    STATSTG stat = {};
    RETURN_IF_FAILED(stream->Stat(&stat, STATFLAG_NONAME));
    if (stat.cbSize.HighPart != 0) return E_OUTOFMEMORY;
    LARGE_INTEGER start = {};
    RETURN_IF_FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr));
    const size_t at = to->size();
    to->resize(at + stat.cbSize.LowPart);
    if (stat.cbSize.LowPart == 0) return S_OK;
    HRESULT hr = ReadStreamBytes(stream, to->data() + at, stat.cbSize.LowPart);
    return hr == S_OK ? S_OK : FAILED(hr) ? hr : E_FAIL;
}

// A one-dimensional byte array (lower bound 0) holding `bytes`.
HRESULT MakeByteArray(const std::vector<BYTE>& bytes, SAFEARRAY** out) {
    *out = nullptr;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!array) return E_OUTOFMEMORY;
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    *out = array;
    return S_OK;
}

// The setup exchange proper, inside the handler's atomic-request lock: the request, then one
// acknowledgement per block until the end of the data. Only end-of-data ends the setup whole
// (first, it is a controller with no setup). An ACK or a NAK in its place is a controller that
// did not take the request (it may have forgotten the login): a failure, so that the setup
// stored stays. So is a setup that goes on past any controller's size or time.
HRESULT ReceiveSetupBlocks(IQXACommHandler* handler, std::vector<BYTE>* bytes, bool* anyBlock) {
    *anyBlock = false;
    const ULONGLONG began = GetTickCount64();
    ControllerReply reply;
    HRESULT hr = SendControllerRequest(handler, false, kSetupRequest, sizeof kSetupRequest, &reply);
    while (SUCCEEDED(hr)) {
        if (reply.IsEndOfData()) return hr;
        if (reply.IsAck() || reply.IsNak()) return E_FAIL;
        // A block: type, two bytes, then the payload.
        if (reply.DataCount() < 2) return E_FAIL;
        Append(bytes, reply.Bytes() + 5, reply.DataCount() - 2);
        *anyBlock = true;
        if (bytes->size() > kSetupBytesLimit || GetTickCount64() - began > kSetupTimeLimitMs) {
            WriteServerLogError("QXACommSrv", "DownloadSetup",
                                "The controller's setup did not end within the size or time any controller needs.",
                                ServiceResourceModule(), E_FAIL);
            return E_FAIL;
        }
        hr = SendControllerRequest(handler, false, kAckFrame, sizeof kAckFrame, &reply);
    }
    return hr;
}

}  // namespace

HRESULT CQXAServer::OpenDataFile(const wchar_t* name) {
    std::string damage;
    size_t forms = 0;
    const DataFile::StreamForm* form = DataFileStreamForms(&forms);
    HRESULT hr = DataFile::Process().Open(name, this, form, forms, &damage);
    if (SUCCEEDED(hr)) {
        // A new file, or one that lost it, gets Setup before anything else is written to it.
        std::vector<BYTE> setup;
        if (DataFile::Process().Lock().ReadStream(kSetupStream, &setup) == STG_E_FILENOTFOUND) SaveSetup();
        return hr;
    }
    // Refused (no data file at all, held by another program, no access, damaged and not
    // copied aside): the client and the server log learn why, also where the platform has no
    // text for the storage failure.
    std::string reason = damage;
    char* text = nullptr;
    if (reason.empty() && SUCCEEDED(GetErrorText(ServiceResourceModule(), hr, &text)) && text) {
        reason = text;
        LocalFree(text);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
            reason.pop_back();
    } else if (reason.empty()) {
        char code[32];
        snprintf(code, sizeof code, "error 0x%08lX", static_cast<unsigned long>(hr));
        reason = code;
    }
    const std::string description = "The data file QXAINFO.DAT could not be opened: " + reason;
    WriteServerLogError("QXACommSrv", "Start", description.c_str(), ServiceResourceModule(), hr);
    const std::wstring wide(description.begin(), description.end());
    SetErrorText(hr, wide.c_str(), __uuidof(IQXAServer), L"Nerova.QXAServer");
    return hr;
}

// ---------------------------------------------------------------------------------------
// The Setup stream

STDMETHODIMP CQXAServer::LoadSetup() { return LoadSetupHolding(nullptr); }

HRESULT CQXAServer::LoadSetupHolding(AtomicRequest* login) {
    if (!DataFile::Process().IsOpen()) return E_FAIL;
    CritSecLock guard(lifecycle_);
    // Called by a client while interactive, it may name another controller; within Start the
    // facts are learned afresh right after and nothing is dropped.
    const bool wasInteractive = CurrentStatus() == ssInteractive && LeaveController();

    std::vector<BYTE> bytes;
    HRESULT hr = DataFile::Process().Lock().ReadStream(kSetupStream, &bytes);
    // The stream may end after any field (a file of an older build), but not inside one.
    if (SUCCEEDED(hr) && SetupEndsInsideAField(bytes.size()))
        DataFile::Process().ReportDamage("LoadSetup", kSetupStream, E_UNEXPECTED);
    ComPtr<IStream> stream;
    if (SUCCEEDED(hr)) hr = MemoryStream(bytes, stream.Receive());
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
            hr = IsListedCommHandlerClass(clsid) ? MakeHandler(clsid, stream.Get(), true, login) : E_ACCESSDENIED;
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
    if (!CurrentHandler()) hr = MakeHandler(CLSID_QXACommHandlerSerial, nullptr, false, login);
    if (wasInteractive) SetStatus(ssStopped);
    return hr;
}

HRESULT CQXAServer::BuildSetupBytes(std::vector<BYTE>* bytes) {
    Bstr code;
    VARIANT_BOOL downloadSetup, downloadNames, setTime;
    BYTE setupWhen[16], namesWhen[16];
    {
        CritSecLock lock(state_);
        code = accessCode_;
        downloadSetup = downloadSetup_;
        downloadNames = downloadNames_;
        setTime = setControllerTime_;
        WriteVariantBytes(setupLastDownload_, setupWhen);
        WriteVariantBytes(namesLastDownload_, namesWhen);
    }
    wchar_t codeField[kAccessCodeUnits] = {};
    for (UINT i = 0; i < code.Length() && i < kAccessCodeUnits; ++i) codeField[i] = code.Get()[i];
    Append(bytes, codeField, sizeof codeField);
    Append(bytes, &downloadSetup, 2);
    Append(bytes, setupWhen, 16);
    Append(bytes, &downloadNames, 2);
    Append(bytes, namesWhen, 16);
    Append(bytes, &setTime, 2);

    ComPtr<IQXACommHandler> handler = CurrentHandler();
    ComPtr<IPersistStreamInit> persist;
    if (!handler || FAILED(handler.As(&persist))) return S_OK;
    CLSID clsid = CLSID_NULL;
    persist->GetClassID(&clsid);
    if (IsEqualCLSID(clsid, CLSID_NULL)) return S_OK;
    Append(bytes, &clsid, sizeof clsid);
    ComPtr<IStream> settings;
    RETURN_IF_FAILED(CreateStreamOnHGlobal(nullptr, TRUE, settings.Receive()));
    // The settings (the network key too) go into the data file for any client's SaveSetup.
    HRESULT hr;
    {
        ServiceCall own;
        hr = persist->Save(settings.Get(), TRUE);
    }
    if (FAILED(hr)) return hr;
    RETURN_IF_FAILED(AppendStreamBytes(settings.Get(), bytes));
    return hr;
}

STDMETHODIMP CQXAServer::SaveSetup() {
    if (!DataFile::Process().IsOpen()) return E_FAIL;
    std::vector<BYTE> bytes;
    // A handler that cannot save its settings leaves the stream as it was.
    HRESULT hr = BuildSetupBytes(&bytes);
    if (FAILED(hr)) return hr;
    HRESULT written = DataFile::Process().Lock().WriteStream(kSetupStream, bytes.data(), bytes.size());
    return FAILED(written) ? written : hr;
}

// ---------------------------------------------------------------------------------------
// The controller's setup

HRESULT CQXAServer::LoadSystemSetup(VARIANT* setup) {
    std::vector<BYTE> bytes;
    // An empty stream is a controller that had no setup to send: still no setup, asked again.
    if (DataFile::Process().Lock().ReadStream(kSystemSetupStream, &bytes) == S_OK && !bytes.empty()) {
        SAFEARRAY* array = nullptr;
        if (SUCCEEDED(MakeByteArray(bytes, &array))) {
            VariantClear(setup);
            V_VT(setup) = VT_ARRAY | VT_UI1;
            V_ARRAY(setup) = array;
            return S_OK;
        }
    }
    // Missing, empty or unreadable: asked of the controller.
    return DownloadSystemSetup(setup);
}

HRESULT CQXAServer::DownloadSystemSetup(VARIANT* setup) {
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return E_UNEXPECTED;
    // Nowhere to keep the bytes: not worth the exchange.
    if (!DataFile::Process().IsOpen()) return E_FAIL;
    std::vector<BYTE> bytes;
    bool anyBlock = false;
    HRESULT hr;
    {
        // No other request may come between the blocks.
        AtomicRequest exchange(handler.Get());
        hr = ReceiveSetupBlocks(handler.Get(), &bytes, &anyBlock);
    }
    if (FAILED(hr)) return hr;
    SAFEARRAY* array = nullptr;
    if (anyBlock) RETURN_IF_FAILED(MakeByteArray(bytes, &array));
    HRESULT written = DataFile::Process().Lock().WriteStream(kSystemSetupStream, bytes.data(), bytes.size());
    if (FAILED(written)) {
        SafeArrayDestroy(array);
        return written;
    }
    // No blocks at all: typed as bytes, holding no array.
    VariantClear(setup);
    V_VT(setup) = VT_ARRAY | VT_UI1;
    V_ARRAY(setup) = array;
    return hr;
}

void CQXAServer::SwapSystemSetup(VARIANT* setup) {
    CritSecLock lock(state_);
    std::swap(systemSetup_, *setup);
}

HRESULT CQXAServer::RunSetupDownload(bool worker) {
    {
        CritSecLock lock(state_);
        setupStatus_ = dsDownloading;
    }
    // Readers go on with the bytes they have until the new ones are complete.
    Variant setup;
    HRESULT hr = DownloadSystemSetup(setup.Get());
    if (SUCCEEDED(hr)) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        DATE when = 0;
        SystemTimeToVariantTime(&now, &when);
        {
            CritSecLock lock(state_);
            std::swap(systemSetup_, *setup.Get());
            VariantClear(&setupLastDownload_);
            V_VT(&setupLastDownload_) = VT_DATE;
            V_DATE(&setupLastDownload_) = when;
        }
        SaveSetup();
    }
    CritSecLock lock(state_);
    setupStatus_ = FAILED(hr) ? dsFailure : dsCompleted;
    // Together with the status: whoever sees the end may start the next one at once.
    if (worker) setupWorker_ = false;
    return hr;
}

STDMETHODIMP CQXAServer::DownloadSetupNow(VARIANT_BOOL async) {
    if (!async) return RunSetupDownload();
    return StartDownloadWorker(setupWorker_, setupStatus_, &CQXAServer::RunSetupDownload);
}

namespace {

struct DownloadJob {
    CQXAServer* server;
    HRESULT (CQXAServer::*run)(bool worker);
};

}  // namespace

HRESULT CQXAServer::StartDownloadWorker(bool& worker, DownloadStatus& status, HRESULT (CQXAServer::*run)(bool)) {
    DownloadStatus before;
    {
        // Checked and marked at once: a second call before the worker runs finds the mark.
        CritSecLock lock(state_);
        if (worker || status == dsDownloading) return E_FAIL;
        worker = true;
        before = status;
        status = dsDownloading;
    }
    auto unmark = [&] {
        CritSecLock lock(state_);
        worker = false;
        status = before;
    };
    auto* job = new (std::nothrow) DownloadJob{this, run};
    if (!job) {
        unmark();
        return E_OUTOFMEMORY;
    }
    static_cast<IQXAServer*>(this)->AddRef();  // the worker's reference
    HANDLE thread = CreateThread(nullptr, 0, &CQXAServer::DownloadWorker, job, 0, nullptr);
    if (!thread) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        unmark();
        delete job;
        static_cast<IQXAServer*>(this)->Release();
        return hr;
    }
    CloseHandle(thread);
    return S_OK;
}

DWORD WINAPI CQXAServer::DownloadWorker(void* param) {
    std::unique_ptr<DownloadJob> job(static_cast<DownloadJob*>(param));
    {
        ComApartment apartment(COINIT_MULTITHREADED);
        (job->server->*job->run)(true);
    }
    static_cast<IQXAServer*>(job->server)->Release();
    return 0;
}
