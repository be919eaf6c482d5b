#include "SecurityCode.h"
#include "ControllerModel.h"
#include "QXAServer.h"

#include <cwchar>

namespace {

// The session route. Sessions come with the logins; until then there is no session list, and
// every argument goes on to the code route. When there is one: S_OK with the session's user,
// S_FALSE for a session whose user is not among the codes (the check then fails without the code
// route), a failure for an argument that names no session.
HRESULT FindUserBySession(const VARIANT& /*cookie*/, BYTE* /*user*/) { return E_FAIL; }

bool SameText(BSTR a, BSTR b) {
    const UINT length = SysStringLen(a);
    return length == SysStringLen(b) && (length == 0 || std::wmemcmp(a, b, length) == 0);
}

}  // namespace

HRESULT FindUserByCode(const VARIANT& code, ULONG codeCount, const UserCodeReader& readCode, BYTE* user) {
    if (!user) return E_POINTER;
    velmora::Variant text;
    if (FAILED(VariantChangeType(text.Get(), const_cast<VARIANT*>(&code), 0, VT_BSTR))) return kBadUserOrCode;
    // User numbers are one byte wide.
    if (codeCount > 255) codeCount = 255;
    for (ULONG i = 0; i < codeCount; ++i) {
        velmora::Variant stored;
        if (FAILED(readCode(static_cast<USHORT>(i), stored.Get())) || stored.Type() != VT_BSTR) continue;
        if (SameText(V_BSTR(stored.Get()), V_BSTR(text.Get()))) {
            *user = static_cast<BYTE>(i + 1);
            return S_OK;
        }
    }
    return kBadUserOrCode;
}

HRESULT CheckSecurityCode(VARIANT codeOrCookie, BYTE* user) {
    if (!user) return E_POINTER;
    const ControllerModelState model = GetControllerModel();
    if (model.modelClass == 9 || model.modelClass == 10) {
        *user = 1;
        return S_OK;
    }
    const HRESULT session = FindUserBySession(codeOrCookie, user);
    if (session == S_OK) return S_OK;
    if (SUCCEEDED(session)) return kBadUserOrCode;

    velmora::ComPtr<IQXAServer> root = ProcessRootServer();
    if (!root || !model.record) return kBadUserOrCode;
    auto readCode = [&root](USHORT index, VARIANT* text) {
        VARIANT item;
        VariantInit(&item);
        V_VT(&item) = VT_I4;
        V_I4(&item) = static_cast<LONG>((static_cast<ULONG>(index) << 16) | sikCode);
        return root->get_SystemParametersInfo(item, text);
    };
    return FindUserByCode(codeOrCookie, model.record->CodeCount, readCode, user);
}
