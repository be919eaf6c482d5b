#include "CallerAccess.h"
#include "Holders.h"

#include <objbase.h>
#include <rpc.h>
#include <rpcdcep.h>

namespace velmora {
namespace {

// {0B7E4D26-51C3-4A8F-9E62-D3A07C18F5B9}
const IID IID_ServiceCallMark = {0x0b7e4d26, 0x51c3, 0x4a8f, {0x9e, 0x62, 0xd3, 0xa0, 0x7c, 0x18, 0xf5, 0xb9}};

// The call context a ServiceCall puts in place of the channel's. The mark is asked for by its
// identifier, so each module's own mark counts in every module.
class ServiceCallMark : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ServiceCallMark)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives as long as the module.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

ServiceCallMark g_mark;
bool (*g_refusalForTests)() = nullptr;

bool InsideServiceCall() {
    IUnknown* mark = nullptr;
    if (FAILED(CoGetCallContext(IID_ServiceCallMark, reinterpret_cast<void**>(&mark))) || !mark) return false;
    mark->Release();
    return true;
}

// The caller's token, looked at while impersonating it: through the channel's call context
// (Windows), else through the RPC call that carried it (Wine keeps no call context).
bool CallerIsAdministrator() {
    if (g_refusalForTests && g_refusalForTests()) return false;
    const bool throughChannel = SUCCEEDED(CoImpersonateClient());
    if (!throughChannel && (!I_RpcGetCurrentCallHandle() || RpcImpersonateClient(nullptr) != RPC_S_OK)) return false;
    BOOL member = FALSE;
    HANDLE opened = nullptr;
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    const bool open = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &opened) != FALSE;
    UniqueHandle token(opened);
    if (open && CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
        !CheckTokenMembership(token.Get(), administrators, &member))
        member = FALSE;
    if (throughChannel)
        CoRevertToSelf();
    else
        RpcRevertToSelf();
    return member != FALSE;
}

}  // namespace

bool CalledThroughCom() {
    if (InsideServiceCall()) return false;
    // A call that came through a proxy runs with the channel's call context (Windows), or at
    // least inside the RPC call that carried it (Wine); a direct call of code in this process
    // has neither. A call from this very process through the channel is not refused.
    IUnknown* context = nullptr;
    if (SUCCEEDED(CoGetCallContext(IID_IUnknown, reinterpret_cast<void**>(&context))) && context) {
        context->Release();
        return true;
    }
    RPC_BINDING_HANDLE call = I_RpcGetCurrentCallHandle();
    if (!call) return false;
    unsigned long pid = 0;
    return I_RpcBindingInqLocalClientPID(call, &pid) != RPC_S_OK || pid != GetCurrentProcessId();
}

bool IsProxy(IUnknown* object) {
    if (!object) return false;
    // The proxy manager answers these itself, whatever the object behind it answers (Wine's
    // IClientSecurity, Windows' both); an object of this process answers neither.
    static const IID kProxyManager = {0x00000008, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    for (const IID* iid : {&IID_IClientSecurity, &kProxyManager}) {
        IUnknown* answer = nullptr;
        if (SUCCEEDED(object->QueryInterface(*iid, reinterpret_cast<void**>(&answer))) && answer) {
            answer->Release();
            return true;
        }
    }
    return false;
}

DWORD CallerProcessId() {
    if (!CalledThroughCom()) return GetCurrentProcessId();
    RPC_BINDING_HANDLE call = I_RpcGetCurrentCallHandle();
    unsigned long pid = 0;
    return call && I_RpcBindingInqLocalClientPID(call, &pid) == RPC_S_OK ? pid : 0;
}

HRESULT ServiceOnly() { return CalledThroughCom() ? E_ACCESSDENIED : S_OK; }

HRESULT ModuleAdministratorsOnly() {
    if (!CalledThroughCom()) return S_OK;
    return CallerIsAdministrator() ? S_OK : E_ACCESSDENIED;
}

HRESULT AdministratorsOnly() {
    // The program's module is the process's for its whole life: looked up once.
    using Check = HRESULT(WINAPI*)();
    static const Check processCheck = reinterpret_cast<Check>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), kProcessAdministratorCheck)));
    return processCheck ? processCheck() : ModuleAdministratorsOnly();
}

ServiceCall::ServiceCall() { switched_ = SUCCEEDED(CoSwitchCallContext(&g_mark, &saved_)); }

ServiceCall::~ServiceCall() {
    IUnknown* mark = nullptr;
    if (switched_) CoSwitchCallContext(saved_, &mark);
}

void SetAdministratorRefusalForTests(bool (*refuse)()) { g_refusalForTests = refuse; }

}  // namespace velmora
