/*
 * Reads a user code's authority level and access window from the root server's downloaded setup,
 * asking for each by one key made of the code number and the item kind.
 */
#include "QXACode.h"
#include "ControllerModel.h"
#include "QXAServer.h"

const PropertyMapEntry* CQXACode::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXACode),
        PROPERTY_MAP_END(),
    };
    return map;
}

HRESULT CQXACode::SetupItem(USHORT kind, VARTYPE noneType, VARIANT* out) {
    if (!out) return E_POINTER;
    VariantInit(out);
    const ModelCapabilities* record = GetModelCapabilities();
    const USHORT id = id_;
    // Code 0, a missing model record, or a number past the model's code count gives a zero of the
    // getter's type, not an error.
    if (id == 0 || !record || id > record->CodeCount) {
        V_VT(out) = noneType;  // VT_I4 0 or VT_DATE 0.0
        V_I8(out) = 0;
        return S_OK;
    }
    velmora::ComPtr<IQXAServer> root = ProcessRootServer();
    if (!root) return E_UNEXPECTED;
    VARIANT item;
    VariantInit(&item);
    V_VT(&item) = VT_I4;
    // Code 3 with kind k gives (2 << 16) | k: the high word is the zero-based code number and the
    // low word is the kind.
    V_I4(&item) = static_cast<LONG>((static_cast<ULONG>(id - 1) << 16) | kind);
    return static_cast<CQXAServer*>(root.Get())->SetupItem(item, out);
}

STDMETHODIMP CQXACode::get_AuthorityLevel(VARIANT* level) { return SetupItem(sikCodeAuthority, VT_I4, level); }
STDMETHODIMP CQXACode::get_AccessStart(VARIANT* start) { return SetupItem(sikCodeAccessStart, VT_DATE, start); }
STDMETHODIMP CQXACode::get_AccessEnd(VARIANT* end) { return SetupItem(sikCodeAccessEnd, VT_DATE, end); }
