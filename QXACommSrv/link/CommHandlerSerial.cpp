/*
 * Drives a controller on a serial port through one overlapped handle, opened exclusively, with one
 * reusable OVERLAPPED for writing and one for reading. OpenLink opens and configures the port
 * under the AtomicRequestLock. Exchange drops stale input, writes the request with WriteSerial,
 * and assembles the reply in ReadSerialFrame from chunks fetched by ReadSerialChunk; each chunk is
 * bounded by the reply time-out and ended early by the lock's abort event. Changing the port or
 * the rate closes the link so the next OpenLink applies it. The COM Connect, Disconnect and
 * SendRequest pass ServiceOnly first.
 */
#include "CommHandlerSerial.h"
#include "ControllerMessage.h"
#include "ServiceResources.h"

#include <cwchar>
#include <new>


namespace {

// Cancels pending reads and writes and empties both driver queues.
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

HRESULT LastError() {
    DWORD error = GetLastError();
    // A last error of zero still gives a failure code, E_FAIL.
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// A read that brought no byte from the line. Windows ends a timed-out serial read with 0 bytes;
// Wine ends it with a time-out error, and one that found the line empty for good (the other end
// hung up) with a broken pipe.
bool IsNoByteError(DWORD error) {
    return error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT || error == WAIT_TIMEOUT ||
           error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF;
}

}  // namespace

CQXACommHandlerSerial::CQXACommHandlerSerial() {
    // Manual-reset and unsignalled; each operation resets its event before it starts.
    write_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    read_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CQXACommHandlerSerial::~CQXACommHandlerSerial() {
    if (connected_) CloseLink();
    // The handle is still open here only if CloseLink could not close it.
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    if (write_.hEvent) CloseHandle(write_.hEvent);
    if (read_.hEvent) CloseHandle(read_.hEvent);
}

const PropertyMapEntry* CQXACommHandlerSerial::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedPort, 1475, IQXACommHandlerSerial),
        PROPERTY_MAP_PROPERTY(kPersistedBaudRate, 1476, IQXACommHandlerSerial),
        PROPERTY_MAP_END(),
    };
    return map;
}

// ---------------------------------------------------------------------------------------
// IQXACommHandler

STDMETHODIMP CQXACommHandlerSerial::get_Name(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    std::wstring text = LoadServiceString(kSerialHandlerNameString);
    if (text.empty()) return E_UNEXPECTED;
    *name = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CQXACommHandlerSerial::get_Description(BSTR* description) {
    if (description) *description = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CQXACommHandlerSerial::get_SettingsUI(GUID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_QXACommHandlerSerialUI;
    return S_OK;
}

STDMETHODIMP CQXACommHandlerSerial::Connect() {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return OpenLink();
}

HRESULT CQXACommHandlerSerial::OpenLink() {
    AtomicRequestLock::Scope lock(lock_);
    if (!lock.Held()) return kLinkAborted;
    if (connected_) return S_OK;
    HRESULT hr = OpenSerialPort();
    // Windows refuses a port that another program holds with access denied; Wine reports
    // a sharing violation.
    if (hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) hr = kSerialPortInUse;
    // On success OpenSerialPort has already set connected_; a port that was open returned S_OK
    // above.
    return hr;
}

STDMETHODIMP CQXACommHandlerSerial::Disconnect() {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return CloseLink();
}

HRESULT CQXACommHandlerSerial::CloseLink() {
    // Taken even while the link is aborted: the exchanges that held the lock end at once then.
    if (!lock_.EnterFor(kAtomicLeaseMs, true)) return kLinkAborted;
    // S_FALSE when no port was open; on any failure the handle and connected_ stay as they were,
    // so a later CloseLink tries again.
    HRESULT hr = S_FALSE;
    if (connected_) {
        hr = S_OK;
        // Clearing the event mask and purging end the port's pending operations before its handle
        // is closed.
        if (!SetCommMask(port_, 0)) {
            hr = LastError();
        } else {
            PurgeComm(port_, kPurgeAll);
            if (!CloseHandle(port_)) {
                hr = LastError();
            } else {
                port_ = INVALID_HANDLE_VALUE;
                connected_ = false;
            }
        }
    }
    lock_.Leave();
    return hr;
}

STDMETHODIMP CQXACommHandlerSerial::BeginAtomicRequest() { return lock_.BeginLease(); }

STDMETHODIMP CQXACommHandlerSerial::EndAtomicRequest() { return lock_.EndLease(); }

STDMETHODIMP CQXACommHandlerSerial::SendRequest(BYTE* request, ULONG length, BYTE** reply) {
    if (reply) *reply = nullptr;
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return Exchange(request, length, reply, false);
}

HRESULT CQXACommHandlerSerial::Exchange(const BYTE* request, ULONG length, BYTE** reply, bool) {
    if (!reply) return E_POINTER;
    *reply = nullptr;
    AtomicRequestLock::Scope lock(lock_);
    if (!lock.Held()) return kLinkAborted;
    if (!connected_) return E_FAIL;
    if (!request || length == 0) return E_INVALIDARG;
    // The controller speaks only when asked: whatever is queued now is a reply that came after
    // its request gave up, and must not pass for the answer to this one.
    PurgeComm(port_, PURGE_RXCLEAR);
    HRESULT hr = WriteSerial(request, length);
    if (FAILED(hr)) {
        // A failed write also drops whatever the driver still held to send or had received, so the
        // next exchange starts from empty queues.
        PurgeComm(port_, kPurgeAll);
        return hr;
    }
    // On success *reply is a new[] buffer holding the whole frame, from the start byte through the
    // CRC.
    return ReadSerialFrame(reply);
}

// ---------------------------------------------------------------------------------------
// IQXACommHandlerSerial

STDMETHODIMP CQXACommHandlerSerial::put_Port(VARIANT port) {
    velmora::Variant value;
    // Only values that convert to one byte, 0 to 255, are taken; any other fails the conversion
    // and leaves the link alone.
    RETURN_IF_FAILED(VariantChangeType(value.Get(), &port, 0, VT_UI1));
    CloseLink();
    portNumber_ = V_UI1(value.Get());
    return S_OK;
}

STDMETHODIMP CQXACommHandlerSerial::get_Port(VARIANT* port) {
    if (!port) return E_POINTER;
    VariantInit(port);
    V_VT(port) = VT_UI1;
    V_UI1(port) = portNumber_;
    return S_OK;
}

STDMETHODIMP CQXACommHandlerSerial::put_BaudRate(VARIANT baudRate) {
    velmora::Variant value;
    RETURN_IF_FAILED(VariantChangeType(value.Get(), &baudRate, 0, VT_UI4));
    // The write time-out is computed per byte from the rate: 0 is no line speed.
    if (V_UI4(value.Get()) == 0) return E_INVALIDARG;
    // Checked before the close, so a refused rate leaves an open link open.
    CloseLink();
    baudRate_ = V_UI4(value.Get());
    return S_OK;
}

STDMETHODIMP CQXACommHandlerSerial::get_BaudRate(VARIANT* baudRate) {
    if (!baudRate) return E_POINTER;
    VariantInit(baudRate);
    V_VT(baudRate) = VT_UI4;
    V_UI4(baudRate) = baudRate_;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// The port

HRESULT CQXACommHandlerSerial::PortDeviceName(BYTE port, wchar_t* name, size_t size) {
    std::wstring prefix = LoadServiceString(kSerialPortPrefixString);
    if (prefix.empty()) return E_UNEXPECTED;
    int n = swprintf(name, size, port >= 10 ? L"\\\\.\\%ls%u" : L"%ls%u", prefix.c_str(), unsigned(port));
    return n > 0 ? S_OK : E_INVALIDARG;
}

HRESULT CQXACommHandlerSerial::OpenSerialPort() {
    wchar_t device[64];
    HRESULT hr = PortDeviceName(portNumber_, device, 64);
    if (FAILED(hr)) return hr;
    // Share mode 0 opens the port exclusively, which is why another holder makes this fail; it is
    // overlapped so that reads can also wait on the abort event.
    port_ = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port_ == INVALID_HANDLE_VALUE) {
        hr = LastError();
        // A port that does not exist becomes kSerialPortNotFound.
        return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? kSerialPortNotFound : hr;
    }
    COMMTIMEOUTS timeouts = {};
    // With no interval or per-byte read time-out, a read ends after kSerialReplyTimeoutMs at most,
    // or sooner once it has its bytes.
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kSerialReplyTimeoutMs;
    // A per-byte write time-out from the rate: 9600 baud gives 38400 / 9600 = 4 ms per byte.
    timeouts.WriteTotalTimeoutMultiplier = baudRate_ ? 38400 / baudRate_ : 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    // The steps run in order and the first failure stops the rest: event mask, queue sizes, purge,
    // line settings, then time-outs.
    if (!SetCommMask(port_, EV_RXCHAR) || !SetupComm(port_, kSerialQueueSize, kSerialQueueSize) ||
        !PurgeComm(port_, kPurgeAll)) {
        hr = LastError();
    } else if (SUCCEEDED(hr = ApplyCommState())) {
        if (!SetCommTimeouts(port_, &timeouts)) hr = LastError();
    }
    // Any failure closes the handle again, so a port that is only partly configured is not left
    // open.
    if (FAILED(hr)) {
        CloseHandle(port_);
        port_ = INVALID_HANDLE_VALUE;
        connected_ = false;
        return hr;
    }
    connected_ = true;
    return S_OK;
}

HRESULT CQXACommHandlerSerial::ApplyCommState() {
    if (baudRate_ == 0) return E_INVALIDARG;
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baudRate_;
    dcb.fBinary = TRUE;
    // fParity turns parity checking on; the kind of parity comes from parity_.
    dcb.fParity = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // fAbortOnError makes the driver end every read and write with an error after a line error
    // until ClearCommError is called, which is why failures call ClearPortErrors.
    dcb.fAbortOnError = TRUE;
    dcb.ByteSize = byteSize_;
    dcb.Parity = parity_;
    dcb.StopBits = stopBits_;
    return SetCommState(port_, &dcb) ? S_OK : LastError();
}

void CQXACommHandlerSerial::ClearPortErrors() {
    DWORD errors = 0;
    // Only clears the port's error state so reads and writes work again; the error bits are not
    // looked at.
    ClearCommError(port_, &errors, nullptr);
}

HRESULT CQXACommHandlerSerial::WriteSerial(const BYTE* frame, ULONG length) {
    // The event and the OVERLAPPED's status and offset fields are reset before each reuse; offsets
    // stay zero for a serial port.
    ResetEvent(write_.hEvent);
    write_.Internal = write_.InternalHigh = 0;
    write_.Offset = write_.OffsetHigh = 0;
    DWORD written = 0;
    // A write that completes at once counts as success.
    if (WriteFile(port_, frame, length, &written, &write_)) return S_OK;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        // Waits for the pending write to finish, bounded by the write time-out the port was given.
        while (!GetOverlappedResult(port_, &write_, &written, TRUE)) {
            error = GetLastError();
            if (error != ERROR_IO_INCOMPLETE) {
                ClearPortErrors();
                return HRESULT_FROM_WIN32(error);
            }
        }
        return S_OK;
    }
    ClearPortErrors();
    return HRESULT_FROM_WIN32(error);
}

HRESULT CQXACommHandlerSerial::ReadSerialChunk(BYTE* buffer, DWORD* count) {
    // count is in and out: the chunk size on the way in, the bytes read on the way out.
    const DWORD wanted = *count;
    *count = 0;
    DWORD errors = 0;
    COMSTAT status = {};
    // ClearCommError both clears any pending line error and reports how many bytes wait in the
    // driver's queue.
    ClearCommError(port_, &errors, &status);
    // Asks for what is queued, at most wanted, and at least one byte so that an empty queue still
    // waits for the reply: 5 queued with 64 wanted asks for 5, and none queued asks for 1.
    DWORD ask = status.cbInQue < wanted ? status.cbInQue : wanted;
    if (ask == 0) ask = 1;

    ResetEvent(read_.hEvent);
    read_.Internal = read_.InternalHigh = 0;
    read_.Offset = read_.OffsetHigh = 0;
    DWORD got = 0;
    // Finished at once; zero bytes means the read time-out ran out with nothing on the line.
    if (ReadFile(port_, buffer, ask, &got, &read_)) {
        *count = got;
        return got ? S_OK : kSerialNoReply;
    }
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        ClearPortErrors();
        return IsNoByteError(error) ? kSerialNoReply : HRESULT_FROM_WIN32(error);
    }

    // The stop's abort ends the wait too.
    HANDLE events[2] = {read_.hEvent, AtomicRequestLock::ThreadExempt() ? nullptr : lock_.AbortEvent()};
    // kSerialReplyTimeoutMs also bounds this wait beside the read's own time-out.
    DWORD wait = WaitForMultipleObjects(events[1] ? 2 : 1, events, FALSE, kSerialReplyTimeoutMs);
    if (wait == WAIT_OBJECT_0) {
        if (!GetOverlappedResult(port_, &read_, &got, FALSE)) {
            error = GetLastError();
            return IsNoByteError(error) ? kSerialNoReply : HRESULT_FROM_WIN32(error);
        }
        *count = got;
        if (got == 0) return kSerialNoReply;
        // Fewer bytes than asked for come back as kSerialShortRead, with count set to what
        // arrived.
        return got < ask ? kSerialShortRead : S_OK;
    }
    // The read is still in flight and owns the buffer and the descriptor: end it before
    // either is used again.
    CancelIoEx(port_, &read_);
    GetOverlappedResult(port_, &read_, &got, TRUE);
    // The abort event is index 1 and gives kLinkAborted; a time-out means no reply, and any other
    // result gives E_FAIL.
    if (wait == WAIT_OBJECT_0 + 1) return kLinkAborted;
    return wait == WAIT_TIMEOUT ? kSerialNoReply : E_FAIL;
}

HRESULT CQXACommHandlerSerial::ReadSerialFrame(BYTE** reply) {
    *reply = nullptr;
    // The parse runs start byte, length byte, type byte, length - 1 data bytes, then CRC bytes;
    // the state carries across chunks, so a frame may arrive in pieces.
    enum class State { Start, Length, Type, Data, Crc, Done } state = State::Start;
    BYTE* frame = nullptr;
    BYTE length = 0;
    size_t filled = 0;  // bytes of the frame stored so far
    HRESULT hr = S_OK;
    BYTE chunk[kSerialChunkSize];

    while (state != State::Done) {
        DWORD count = kSerialChunkSize;
        hr = ReadSerialChunk(chunk, &count);
        // A failed chunk read ends the frame, and any part already stored is freed below.
        if (FAILED(hr)) break;
        for (DWORD i = 0; i < count && state != State::Done; ++i) {
            const BYTE b = chunk[i];
            switch (state) {
            case State::Start:
                if (b == kMessageStart) {
                    state = State::Length;
                } else {
                    // Anything other than the start byte first means the reply is out of step, and
                    // the frame fails at once.
                    hr = E_FAIL;
                    state = State::Done;
                }
                break;
            case State::Length:
                length = b;
                // The type byte always counts: a length of 0 is no frame.
                if (length == 0) {
                    hr = E_FAIL;
                    state = State::Done;
                } else {
                    state = State::Type;
                }
                break;
            case State::Type:
                // Allocated only once the length is known: length plus kFrameOverhead holds
                // everything through the CRC.
                frame = new (std::nothrow) BYTE[length + kFrameOverhead];
                if (!frame) {
                    hr = E_OUTOFMEMORY;
                    state = State::Done;
                    break;
                }
                frame[0] = kMessageStart;
                frame[1] = length;
                frame[2] = b;
                filled = 3;
                // Length 1 is a type byte alone, so the parse goes straight to the CRC.
                state = length > 1 ? State::Data : State::Crc;
                break;
            case State::Data:
                frame[filled++] = b;
                // Data ends when filled reaches length + 2: for length 3, after indices 3 and 4.
                if (filled == size_t(length) + 2) state = State::Crc;
                break;
            case State::Crc:
                frame[filled++] = b;
                if (filled == size_t(length) + kFrameOverhead) {
                    // The CRC covers length + 1 bytes from index 1 (the length byte, the type byte
                    // and the data) and is compared with the last two bytes, low byte first.
                    USHORT crc = ComputeMessageCrc(frame + 1, size_t(length) + 1);
                    if (frame[filled - 2] != (crc & 0xFF) || frame[filled - 1] != (crc >> 8)) hr = E_FAIL;
                    state = State::Done;
                }
                break;
            case State::Done:
                break;
            }
        }
        // Bytes after the frame in the same chunk are dropped with the chunk.
    }
    // On a failure or a bad CRC the frame is freed and *reply stays null.
    if (FAILED(hr)) {
        delete[] frame;
        return hr;
    }
    *reply = frame;
    return S_OK;
}
