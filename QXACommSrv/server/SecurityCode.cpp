/*
 * Decides which controller user a command runs as. The argument-level CheckSecurityCode builds
 * SecuritySources from the controller model and the process's root object. It then hands them to
 * the source-level overload, which tries a session cookie first and falls back to FindUserByCode's
 * scan of the stored user codes.
 */
#include "SecurityCode.h"
#include "ControllerModel.h"
#include "QXAServer.h"
#include "Sessions.h"

#include <cwchar>

namespace {

bool SameText(BSTR a, BSTR b) {
    const UINT length = SysStringLen(a);
    // Comparison is by length and wide characters, so case matters and embedded nulls count.
    // SysStringLen gives 0 for null, so null and empty texts are equal.
    return length == SysStringLen(b) && (length == 0 || std::wmemcmp(a, b, length) == 0);
}

}  // namespace

HRESULT FindUserByCode(const VARIANT& code, ULONG codeCount, const UserCodeReader& readCode, BYTE* user) {
    if (!user) return E_POINTER;
    velmora::Variant text;
    // An argument that cannot become text fails as an unknown code does.
    if (FAILED(VariantChangeType(text.Get(), const_cast<VARIANT*>(&code), 0, VT_BSTR))) return kBadUserOrCode;
    // User numbers are one byte wide.
    if (codeCount > 255) codeCount = 255;
    for (ULONG i = 0; i < codeCount; ++i) {
        velmora::Variant stored;
        // A slot that cannot be read, or that is not text, is skipped; it does not end the search.
        if (FAILED(readCode(static_cast<USHORT>(i), stored.Get())) || stored.Type() != VT_BSTR) continue;
        if (SameText(V_BSTR(stored.Get()), V_BSTR(text.Get()))) {
            *user = static_cast<BYTE>(i + 1);
            return S_OK;
        }
    }
    return kBadUserOrCode;
}

HRESULT CheckSecurityCode(VARIANT argument, BYTE* user) {
    if (!user) return E_POINTER;
    const velmora::ArgValue value(argument);
    const VARIANT& codeOrCookie = *value;
    const ControllerModelState model = GetControllerModel();
    velmora::ComPtr<IQXAServer> root = ProcessRootServer();
    CQXAServer* server = root ? static_cast<CQXAServer*>(root.Get()) : nullptr;
    // Without a root object there are no sessions, no name lookup and no code reader, so only
    // model classes 9 and 10 succeed.
    SecuritySources sources{model.modelClass, server ? &server->Sessions() : nullptr, nullptr,
                            model.record ? model.record->CodeCount : 0u, nullptr};
    if (server) {
        sources.userNumberOf = [server](const std::wstring& name, BYTE* id) { return server->UserNumberOf(name, id); };
        if (model.record) {
            sources.readCode = [server](USHORT index, VARIANT* text) {
                VARIANT item;
                VariantInit(&item);
                V_VT(&item) = VT_I4;
                // The index goes in the high 16 bits and sikCode in the low bits; index 3 gives
                // 0x00030000 | sikCode.
                V_I4(&item) = static_cast<LONG>((static_cast<ULONG>(index) << 16) | sikCode);
                return server->SetupItem(item, text);
            };
        }
    }
    return CheckSecurityCode(codeOrCookie, sources, user);
}
