/*
 * Scans a type library for members flagged restricted or hidden, other than the _NewEnum member.
 * For each one it records the interface IID, the interface and member names, the member id, the
 * invoke kind, the vtable offset and the parameter types and flags. CallThroughVtable and
 * CallThroughDispatch then call such a member with placeholder arguments, straight through its
 * vtable slot or through IDispatch::Invoke, and return the HRESULT the object gives. Label names a
 * member for messages.
 */
#include "RestrictedMembers.h"
#include "com/Holders.h"

#include <array>

namespace {

// Passing MEMBERID_NIL yields the type's own name. A failed lookup gives "?" and a null name gives
// an empty string.
std::wstring Documentation(ITypeInfo* info, MEMBERID id) {
    BSTR name = nullptr;
    if (FAILED(info->GetDocumentation(id, &name, nullptr, nullptr, nullptr))) return L"?";
    std::wstring text = name ? name : L"";
    SysFreeString(name);
    return text;
}

// The vtable side of an interface: a dual interface's dispatch side leads to it.
velmora::ComPtr<ITypeInfo> VtableSide(ITypeInfo* info, TYPEKIND kind, WORD flags) {
    // A plain interface is returned as it is. A dual dispinterface leads through impl type -1 to
    // its paired vtable interface. Pure dispinterfaces, a failed lookup and other kinds give null,
    // and the caller skips them.
    velmora::ComPtr<ITypeInfo> side;
    if (kind == TKIND_INTERFACE) return velmora::ComPtr<ITypeInfo>(info);
    HREFTYPE ref = 0;
    if (kind == TKIND_DISPATCH && (flags & TYPEFLAG_FDUAL) && SUCCEEDED(info->GetRefTypeOfImplType(-1, &ref)))
        info->GetRefTypeInfo(ref, side.Receive());
    return side;
}

// A retval parameter counts as out even without the out flag.
bool IsOutParameter(USHORT flags) { return (flags & (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)) != 0; }

}  // namespace

// For example, interface "IFoo", name "Bar" and INVOKE_PROPERTYGET give "IFoo.Bar (get)". Both put
// and putref end in " (put)".
std::wstring RestrictedMember::Label() const {
    const wchar_t* what = kind == INVOKE_PROPERTYGET ? L" (get)" : kind == INVOKE_FUNC ? L"" : L" (put)";
    return interfaceName + L"." + name + what;
}

std::vector<RestrictedMember> RestrictedMembersOf(ITypeLib* library) {
    std::vector<RestrictedMember> members;
    const UINT count = library->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        velmora::ComPtr<ITypeInfo> info;
        if (FAILED(library->GetTypeInfo(i, info.Receive()))) continue;
        TYPEATTR* attr = nullptr;
        if (FAILED(info->GetTypeAttr(&attr))) continue;
        const TYPEKIND kind = attr->typekind;
        const WORD typeFlags = attr->wTypeFlags;
        // Only the kind and flags are needed, so the attributes are released before attr is reused
        // for the vtable side.
        info->ReleaseTypeAttr(attr);
        velmora::ComPtr<ITypeInfo> side = VtableSide(info.Get(), kind, typeFlags);
        if (!side || FAILED(side->GetTypeAttr(&attr))) continue;
        const IID iid = attr->guid;
        const WORD functions = attr->cFuncs;
        side->ReleaseTypeAttr(attr);
        for (WORD f = 0; f < functions; ++f) {
            FUNCDESC* desc = nullptr;
            if (FAILED(side->GetFuncDesc(f, &desc))) continue;
            // Hidden counts the same as restricted.
            if ((desc->wFuncFlags & (FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN)) && desc->memid != DISPID_NEWENUM) {
                RestrictedMember m{iid, Documentation(side.Get(), MEMBERID_NIL), Documentation(side.Get(), desc->memid),
                                   desc->memid, desc->invkind, desc->oVft, {}, {}};
                // The parameter list includes out and retval parameters, so types and flags keep
                // the full vtable signature.
                for (SHORT p = 0; p < desc->cParams; ++p) {
                    m.types.push_back(desc->lprgelemdescParam[p].tdesc.vt);
                    m.flags.push_back(desc->lprgelemdescParam[p].paramdesc.wParamFlags);
                }
                members.push_back(m);
            }
            side->ReleaseFuncDesc(desc);
        }
    }
    return members;
}

HRESULT CallThroughVtable(IUnknown* object, const RestrictedMember& member) {
    velmora::ComPtr<IUnknown> typed;
    // The vtable offset is only valid on a pointer to member.iid, so the object is queried for
    // that interface first.
    HRESULT hr = object->QueryInterface(member.iid, typed.ReceiveVoid());
    if (FAILED(hr)) return hr;
    const size_t n = member.types.size();
    std::vector<VARIANT> values(n);
    std::vector<VARIANTARG*> arguments(n);
    std::vector<VARTYPE> types(n);
    // Each out parameter gets its own zeroed 64-byte buffer to write into. Whatever lands there is
    // discarded.
    std::vector<std::array<ULONGLONG, 8>> outs(n);
    for (size_t i = 0; i < n; ++i) {
        VariantInit(&values[i]);
        outs[i].fill(0);
        arguments[i] = &values[i];
        if (member.types[i] == VT_VARIANT && !IsOutParameter(member.flags[i])) {
            types[i] = VT_VARIANT;  // passed as the platform passes a VARIANT by value
        } else if (member.types[i] == VT_BOOL) {
            types[i] = V_VT(&values[i]) = VT_BOOL;
            V_BOOL(&values[i]) = VARIANT_FALSE;
        } else {
            // A number, an enumeration, a null pointer in, or a buffer for what comes out.
            types[i] = V_VT(&values[i]) = VT_UI8;
            V_UI8(&values[i]) = IsOutParameter(member.flags[i]) ? reinterpret_cast<ULONG_PTR>(outs[i].data()) : 0;
        }
    }
    VARIANT result;
    VariantInit(&result);
    // Asking for VT_ERROR makes the method's HRESULT come back in V_ERROR. A failure of
    // DispCallFunc itself is returned instead.
    hr = DispCallFunc(typed.Get(), static_cast<ULONG_PTR>(member.vtableOffset), CC_STDCALL, VT_ERROR,
                      static_cast<UINT>(n), types.data(), arguments.data(), &result);
    return FAILED(hr) ? hr : V_ERROR(&result);
}

HRESULT CallThroughDispatch(IDispatch* object, const RestrictedMember& member) {
    std::vector<velmora::Variant> values;
    for (size_t i = 0; i < member.types.size(); ++i) {
        // Out and retval parameters are left out; Invoke hands a retval back through its result.
        if (IsOutParameter(member.flags[i])) continue;
        velmora::Variant value;
        if (member.types[i] == VT_BOOL) {
            V_VT(value.Get()) = VT_BOOL;
            V_BOOL(value.Get()) = VARIANT_FALSE;
        } else if (member.types[i] != VT_VARIANT) {
            V_VT(value.Get()) = VT_I4;
            V_I4(value.Get()) = 0;
        }
        values.push_back(std::move(value));
    }
    // Arguments go last to first.
    std::vector<VARIANTARG> arguments;
    // These are shallow copies, and the Variants in values still own what they hold.
    for (auto it = values.rbegin(); it != values.rend(); ++it) arguments.push_back(*it->Get());
    // Property puts require their value to be named DISPID_PROPERTYPUT.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {arguments.data(), nullptr, static_cast<UINT>(arguments.size()), 0};
    WORD flags = DISPATCH_METHOD;
    if (member.kind == INVOKE_PROPERTYGET) flags = DISPATCH_PROPERTYGET;
    if (member.kind == INVOKE_PROPERTYPUT || member.kind == INVOKE_PROPERTYPUTREF) {
        flags = member.kind == INVOKE_PROPERTYPUT ? DISPATCH_PROPERTYPUT : DISPATCH_PROPERTYPUTREF;
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    velmora::Variant result;
    EXCEPINFO exception = {};
    UINT wrong = 0;
    HRESULT hr = object->Invoke(member.id, IID_NULL, 0, flags, &params, result.Receive(), &exception, &wrong);
    if (hr == DISP_E_EXCEPTION) {
        if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
        // When scode is zero, wCode is folded into a failure code: wCode 5 gives 0x80040005.
        hr = exception.scode ? exception.scode : static_cast<HRESULT>(0x80040000 | exception.wCode);
    }
    // The exception's strings are freed whether or not they were filled.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return hr;
}
