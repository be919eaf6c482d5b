/*
 * Fake() keeps one process-wide FakeController whose fields steer every CFakeHandler and record
 * what reaches it. SendRequest records each request frame, then passes it to the controller's
 * reply function. ScriptedController is one such reply function and answers by each request's type
 * byte.
 */
#include "FakeHandler.h"
#include "TestFrames.h"
#include <cstring>

const CLSID CLSID_FakeHandler = {0xA2F5F43F, 0x2397, 0x4562, {0xA6, 0x8E, 0xD5, 0x08, 0xC8, 0xFB, 0x23, 0xEF}};

// A function-local static, so it is built on first call and shared by every handler instance and
// thread.
FakeController& Fake() {
    static FakeController fake;
    return fake;
}

void FakeController::Clear() {
    std::lock_guard<std::mutex> g(lock);
    frames.clear();
    reply = nullptr;
    failWith = E_FAIL;
    connectResult = S_OK;
    returnNoBuffer = false;
    nullClassId = false;
    connects = disconnects = begins = ends = 0;
}

std::vector<BYTE> FakeController::Types() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<BYTE> t;
    // Byte 2 is the type byte, after 0x5A and the length byte. A frame of two bytes or fewer is
    // listed as type 0; {0x5A, 0x01, 0x05, ...} gives 0x05.
    for (auto& f : frames) t.push_back(f.size() > 2 ? f[2] : 0);
    return t;
}

const PropertyMapEntry* CFakeHandler::PropertyMap() {
    static const PropertyMapEntry map[] = {PROPERTY_MAP_END()};
    return map;
}

STDMETHODIMP CFakeHandler::get_Name(BSTR* name) {
    *name = SysAllocString(L"Fake");
    return S_OK;
}

STDMETHODIMP CFakeHandler::get_SettingsUI(GUID* id) {
    *id = GUID_NULL;
    return S_OK;
}

STDMETHODIMP CFakeHandler::Connect() {
    std::lock_guard<std::mutex> g(Fake().lock);
    ++Fake().connects;
    // A failing connectResult still counts the attempt but leaves connected_ as it was.
    if (FAILED(Fake().connectResult)) return Fake().connectResult;
    connected_ = true;
    return S_OK;
}

STDMETHODIMP CFakeHandler::Disconnect() {
    std::lock_guard<std::mutex> g(Fake().lock);
    ++Fake().disconnects;
    bool was = connected_;
    connected_ = false;
    // S_FALSE reports that the handler was not connected.
    return was ? S_OK : S_FALSE;
}

STDMETHODIMP CFakeHandler::BeginAtomicRequest() {
    std::lock_guard<std::mutex> g(Fake().lock);
    ++Fake().begins;
    return S_OK;
}

STDMETHODIMP CFakeHandler::EndAtomicRequest() {
    std::lock_guard<std::mutex> g(Fake().lock);
    ++Fake().ends;
    return S_OK;
}

STDMETHODIMP CFakeHandler::SendRequest(BYTE* request, ULONG size, BYTE** reply) {
    *reply = nullptr;
    Bytes in(request, request + size);
    std::function<Bytes(const Bytes&)> responder;
    {
        std::lock_guard<std::mutex> g(Fake().lock);
        // Recorded before the checks, so refused and bufferless requests still appear in frames.
        Fake().frames.push_back(in);
        if (!connected_) return E_FAIL;
        if (Fake().returnNoBuffer) return S_OK;
        // Copied under the lock and called after it is released, so a reply function may take the
        // lock itself or run long without blocking other callers.
        responder = Fake().reply;
    }
    Bytes out = responder ? responder(in) : Bytes();
    // A missing reply function or an empty reply fails with failWith and leaves *reply null.
    if (out.empty()) return Fake().failWith;
    *reply = new BYTE[out.size()];
    memcpy(*reply, out.data(), out.size());
    return S_OK;
}

Bytes MakeFrame(BYTE type, std::vector<BYTE> data) {
    data.insert(data.begin(), type);
    return ::Frame(data);
}

Bytes ScriptedController(const Bytes& request, BYTE model, bool sessionOpen) {
    const Bytes ack = {0x5A, 0x01, 0x05, 0xC1, 0x93};
    const Bytes nak = {0x5A, 0x01, 0x06, 0x81, 0x92};
    // Reads the type byte, so the request needs at least three bytes, and seven for type 0x20.
    switch (request[2]) {
    case 0x05:
        return sessionOpen ? ack : nak;
    case 0x04:  // setup, names and the security log: nothing to send
    case 0x0C:
    case 0x0D:
        return {0x5A, 0x01, 0x03, 0x41, 0x91};
    case 0x20:
        return (request[3] == 1 && request[4] == 2 && request[5] == 3 && request[6] == 4) ? ack : nak;
    case 0x11: {
        // Model, then 2 and 16 for firmware 2.16, then 1, the phone digits and a closing zero.
        std::vector<BYTE> d = {model, 2, 16, 1};
        for (char c : std::string("5551234")) d.push_back(static_cast<BYTE>(c));
        d.push_back(0);
        return MakeFrame(0x12, d);
    }
    default:
        return ack;
    }
}
