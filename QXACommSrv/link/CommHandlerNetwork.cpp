/*
 * Keeps the controller's address, port and private key under settings_, and opens and uses a
 * NetworkSession with them inside the handler's AtomicRequestLock. OpenLink copies the settings
 * out under settings_, opens the session, and keeps the failure's code and text for FailureText.
 * Exchange then sends each frame through the session and records whether the session was found
 * lost. Every setter closes the link first, so the next OpenLink reads the new value. The COM
 * Connect, Disconnect and SendRequest pass ServiceOnly before they reach the IQXALink members.
 */
#include "CommHandlerNetwork.h"
#include "ServiceResources.h"
#include "QXACommSrvResIds.h"
#include "helpers/CommonHelpers.h"

#include <cstring>
#include <cwchar>
#include <string>

using namespace velmora;

namespace {

constexpr wchar_t kControllerSettingsKey[] = L"SOFTWARE\\Corvella\\Velmora\\Controller";

std::string ToAnsi(const wchar_t* text) {
    if (!text) return std::string();
    // The first call counts characters including the terminator: "abc" gives n 4 and a string of
    // 3. Null or empty text gives an empty string.
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// A failed opening told with the address and the port it tried; empty when the failure has no
// text of its own (an abort) or the resource library lacks it.
std::wstring OpenFailureText(NetworkSession::OpenFailure failure, const std::string& host, USHORT port) {
    UINT id = 0;
    switch (failure) {
    case NetworkSession::OpenFailure::noAddress: id = IDS_NETWORK_NO_ADDRESS; break;
    case NetworkSession::OpenFailure::unanswered: id = IDS_NETWORK_UNANSWERED; break;
    case NetworkSession::OpenFailure::keyRefused: id = IDS_NETWORK_KEY_REFUSED; break;
    case NetworkSession::OpenFailure::none: return std::wstring();
    }
    // An empty string resource means no text, and FailureText then answers S_FALSE.
    const std::wstring pattern = LoadServiceString(id);
    if (pattern.empty()) return std::wstring();
    std::wstring address(host.begin(), host.end());
    // Eight characters hold the largest port, 65535, and its terminator.
    wchar_t portText[8];
    swprintf(portText, ARRAYSIZE(portText), L"%u", static_cast<unsigned>(port));
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY, the pattern's %1 takes the address and %2 the port, both
    // read from this array.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(address.c_str()), reinterpret_cast<DWORD_PTR>(portText)};
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                   pattern.c_str(), 0, 0, reinterpret_cast<LPWSTR>(&text), 0,
                                   reinterpret_cast<va_list*>(args));
    // n counts characters without the terminator; the buffer the system allocated is freed with
    // LocalFree either way.
    std::wstring out = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    return out;
}

}  // namespace

void ReadDefaultPrivateKey(BYTE (&key)[kPrivateKeySize]) {
    // The factory key stays whenever the value is missing, too long for the buffer, or does not
    // parse.
    memcpy(key, kFactoryPrivateKey, sizeof key);
    wchar_t text[128] = {};
    // RegGetValueW takes the buffer size in bytes, here 256 for 128 wide characters.
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kControllerSettingsKey, kDefaultPrivateKeyValue, RRF_RT_REG_SZ, nullptr,
                     text, &size) != ERROR_SUCCESS)
        return;
    // Parses into a scratch copy so that a failed parse leaves key untouched; the copy is wiped
    // afterwards.
    BYTE configured[kPrivateKeySize];
    memcpy(configured, kFactoryPrivateKey, sizeof configured);
    if (SUCCEEDED(ParsePrivateKey(ToAnsi(text).c_str(), configured))) memcpy(key, configured, sizeof key);
    SecureZeroMemory(configured, sizeof configured);
}

CQXACommHandlerNetwork::CQXACommHandlerNetwork() {
    ReadDefaultPrivateKey(privateKey_);
    // The session's waits end on the same event that Abort signals.
    session_.SetAbortEvent(lock_.AbortEvent());
}

CQXACommHandlerNetwork::~CQXACommHandlerNetwork() {
    if (connected_) CloseLink();
    // Wipes the key before the object's memory goes.
    SecureZeroMemory(privateKey_, sizeof privateKey_);
}

const PropertyMapEntry* CQXACommHandlerNetwork::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedAddress, 1477, IQXACommHandlerNetwork),
        PROPERTY_MAP_PROPERTY(kPersistedPort, 1478, IQXACommHandlerNetwork),
        PROPERTY_MAP_PROPERTY(kPersistedPrivateKey, 1479, IQXACommHandlerNetwork),
        PROPERTY_MAP_END(),
    };
    return map;
}

// ---------------------------------------------------------------------------------------
// IQXACommHandler

STDMETHODIMP CQXACommHandlerNetwork::get_Name(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    // Without the string resource, *name stays null and the answer is E_UNEXPECTED.
    std::wstring text = LoadServiceString(kNetworkHandlerNameString);
    if (text.empty()) return E_UNEXPECTED;
    *name = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CQXACommHandlerNetwork::get_Description(BSTR* description) {
    if (description) *description = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP CQXACommHandlerNetwork::get_SettingsUI(GUID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_QXACommHandlerNetworkUI;
    return S_OK;
}

STDMETHODIMP CQXACommHandlerNetwork::Connect() {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return OpenLink();
}

HRESULT CQXACommHandlerNetwork::OpenLink() {
    // Several update threads may reconnect at once: only the first opens a session.
    AtomicRequestLock::Scope lock(lock_);
    if (!lock.Held()) return kLinkAborted;
    if (connected_) return S_OK;
    // The settings are copied under settings_ and the session opens outside it, so a getter never
    // waits for an opening.
    std::string host;
    USHORT port;
    BYTE key[kPrivateKeySize];
    {
        CritSecLock guard(settings_);
        host = ToAnsi(address_.Get());
        // Only the low 16 bits count: port 70000 becomes 4464.
        port = static_cast<USHORT>(port_ & 0xFFFF);
        memcpy(key, privateKey_, sizeof key);
    }
    // This only writes a log entry; the session opens with the factory key all the same.
    if (memcmp(key, kFactoryPrivateKey, sizeof key) == 0) {
        WriteServerLogEntry("QXACommSrv", "Connect",
                            "The network link uses the factory private key, which is no secret: set the "
                            "controller's own key.",
                            "", ServiceResourceModule(), S_OK);
    }
    HRESULT hr = session_.Open(host.c_str(), port, key);
    // The local key copy is wiped as soon as the session has been given it.
    SecureZeroMemory(key, sizeof key);
    // The text is built outside settings_ and only the swap happens under it; a success stores
    // S_OK with an empty text.
    std::wstring failure = FAILED(hr) ? OpenFailureText(session_.LastOpenFailure(), host, port) : std::wstring();
    {
        CritSecLock guard(settings_);
        openFailure_ = hr;
        openFailureText_.swap(failure);
    }
    connected_ = SUCCEEDED(hr);
    // lost_ clears only on a successful open, so after a failed reconnect Exchange keeps refusing.
    if (connected_) lost_ = false;
    return hr;
}

HRESULT CQXACommHandlerNetwork::FailureText(HRESULT hr, std::wstring* text) {
    if (!text) return E_POINTER;
    CritSecLock guard(settings_);
    // Only the code of the last opening has a text; a success, any other code or an empty text
    // gives S_FALSE with text cleared.
    if (!FAILED(hr) || hr != openFailure_ || openFailureText_.empty()) {
        text->clear();
        return S_FALSE;
    }
    *text = openFailureText_;
    return S_OK;
}

STDMETHODIMP CQXACommHandlerNetwork::Disconnect() {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return CloseLink();
}

HRESULT CQXACommHandlerNetwork::CloseLink() {
    // Taken even while the link is aborted: the session must end, and the exchanges that held
    // the lock end at once then.
    if (!lock_.EnterFor(kAtomicLeaseMs, true)) return kLinkAborted;
    HRESULT hr = S_FALSE;
    if (connected_) {
        // Disconnected whatever the controller answers to the terminate request.
        connected_ = false;
        hr = session_.Close();
    }
    lock_.Leave();
    return hr;
}

HRESULT CQXACommHandlerNetwork::Exchange(const BYTE* frame, ULONG length, BYTE** reply, bool once) {
    if (!reply) return E_POINTER;
    *reply = nullptr;
    AtomicRequestLock::Scope lock(lock_);
    if (!lock.Held()) return kLinkAborted;
    if (!connected_) return E_FAIL;
    if (!frame || length == 0 || length > kMaxSecureFrameLength) return E_INVALIDARG;
    // A session found gone is not tried again: every request's tries would hold the link for
    // half a minute each, and the reconnect that the first failure asked for could not get in.
    if (lost_) return kNoDatagramReply;
    HRESULT hr = session_.Request(frame, length, reply, once);
    // Each request's outcome updates lost_, so one lost session makes later exchanges fail at once
    // until OpenLink succeeds.
    lost_ = session_.Lost();
    return hr;
}

// Leases are keyed by CallerParty, so EndAtomicRequest has to come from the same process, or from
// the same thread in-process.
STDMETHODIMP CQXACommHandlerNetwork::BeginAtomicRequest() { return lock_.BeginLease(); }

STDMETHODIMP CQXACommHandlerNetwork::EndAtomicRequest() { return lock_.EndLease(); }

STDMETHODIMP CQXACommHandlerNetwork::SendRequest(BYTE* request, ULONG length, BYTE** reply) {
    // Cleared before the ServiceOnly check so that a refused caller also gets null.
    if (reply) *reply = nullptr;
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return Exchange(request, length, reply, false);
}

// ---------------------------------------------------------------------------------------
// IQXACommHandlerNetwork

STDMETHODIMP CQXACommHandlerNetwork::put_Address(BSTR address) {
    // A null BSTR is refused before the link is closed.
    if (!address) return E_INVALIDARG;
    // Closes first so the next OpenLink uses the new address; the close's result is not looked at.
    CloseLink();
    Bstr copy(address, SysStringLen(address));
    if (!copy.Get()) return E_OUTOFMEMORY;
    CritSecLock guard(settings_);
    address_ = std::move(copy);
    return S_OK;
}

STDMETHODIMP CQXACommHandlerNetwork::get_Address(BSTR* address) {
    if (!address) return E_INVALIDARG;
    CritSecLock guard(settings_);
    *address = nullptr;
    HRESULT hr = address_.CopyTo(address);
    // A copy that succeeds yet yields no string is reported as E_OUTOFMEMORY.
    return SUCCEEDED(hr) && !*address ? E_OUTOFMEMORY : hr;
}

STDMETHODIMP CQXACommHandlerNetwork::put_Port(VARIANT port) {
    velmora::Variant value;
    // A value that does not convert to an unsigned 32-bit number leaves both the port and the link
    // as they were.
    RETURN_IF_FAILED(VariantChangeType(value.Get(), &port, 0, VT_UI4));
    CloseLink();
    CritSecLock guard(settings_);
    // Stored whole; OpenLink keeps only the low 16 bits.
    port_ = V_UI4(value.Get());
    return S_OK;
}

STDMETHODIMP CQXACommHandlerNetwork::get_Port(VARIANT* port) {
    if (!port) return E_POINTER;
    VariantInit(port);
    CritSecLock guard(settings_);
    V_VT(port) = VT_UI4;
    V_UI4(port) = port_;
    return S_OK;
}

STDMETHODIMP CQXACommHandlerNetwork::put_PrivateKey(BSTR key) {
    // The link closes even if the text then fails to parse; a null key is parsed as empty text.
    CloseLink();
    std::string text = ToAnsi(key);
    CritSecLock guard(settings_);
    return ParsePrivateKey(text.c_str(), privateKey_);
}

// The key is the link's secret: another process reads it as an administrator only (the applet's
// settings page runs as one); setting it stays open.
STDMETHODIMP CQXACommHandlerNetwork::get_PrivateKey(BSTR* key) {
    if (!key) return E_POINTER;
    *key = nullptr;
    RETURN_IF_FAILED(AdministratorsOnly());
    std::wstring text;
    {
        CritSecLock guard(settings_);
        // Formatted under settings_, and the BSTR is allocated after settings_ is released.
        text = FormatPrivateKey(privateKey_);
    }
    *key = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *key ? S_OK : E_OUTOFMEMORY;
}
