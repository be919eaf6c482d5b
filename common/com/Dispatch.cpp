/*
 * Loads this module's own type library from its file on first use and caches it, and the type info
 * of each interface, under one lock for the rest of the process. GetModuleTypeInfo first gets the
 * library through GetModuleTypeLib, then fills or reads a GUID-keyed map; each hands the caller a
 * new reference. PutRefAsPut reduces a put request to the one put kind the member declares.
 * InvokeByValue then calls ITypeInfo::Invoke, first replacing by-reference arguments bound to
 * read-only VARIANT parameters with the values they refer to.
 */
#include "Dispatch.h"
#include "ComObject.h"
#include <map>
#include <memory>
#include <vector>

namespace velmora {
namespace {

// Orders GUIDs by their raw bytes so they can key a std::map; the order only has to be strict and
// consistent.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// Function-local statics are built on the first call, so the lock and both caches exist whenever a
// caller first reaches them.
CritSec& CacheLock() {
    static CritSec cs;
    return cs;
}
// Null until GetModuleTypeLib loads the library; once set, it is never reset.
ComPtr<ITypeLib>& CachedLib() {
    static ComPtr<ITypeLib> lib;
    return lib;
}
// Entries are only ever added, so an iterator stays valid while the lock is held.
std::map<GUID, ComPtr<ITypeInfo>, GuidLess>& CachedInfos() {
    static std::map<GUID, ComPtr<ITypeInfo>, GuidLess> infos;
    return infos;
}

}  // namespace

HRESULT GetModuleTypeLib(ITypeLib** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The same lock guards the load, so two first callers cannot both load the library.
    CritSecLock lock(CacheLock());
    if (!CachedLib()) {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(ComModule::Instance(), path, MAX_PATH);
        // A result of MAX_PATH means the path was cut short, and that is treated as a failure.
        if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
        // REGKIND_NONE loads the library from the module's file without registering it.
        RETURN_IF_FAILED(LoadTypeLibEx(path, REGKIND_NONE, CachedLib().Receive()));
    }
    return CachedLib().CopyTo(out);
}

HRESULT GetModuleTypeInfo(REFGUID guid, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<ITypeLib> lib;
    // The library is fetched before this lock is taken; GetModuleTypeLib takes and releases the
    // same lock on its own.
    RETURN_IF_FAILED(GetModuleTypeLib(lib.Receive()));
    CritSecLock lock(CacheLock());
    auto& infos = CachedInfos();
    auto it = infos.find(guid);
    if (it == infos.end()) {
        ComPtr<ITypeInfo> ti;
        // A GUID the library does not describe fails here and is not cached, so every later call
        // asks the library again.
        RETURN_IF_FAILED(lib->GetTypeInfoOfGuid(guid, ti.Receive()));
        it = infos.emplace(guid, ti).first;
    }
    return it->second.CopyTo(out);
}

// Flags without PROPERTYPUTREF come back unchanged. For PUT|PUTREF on a member with only a
// propput, the PUTREF lookup fails and PUT alone is returned. A member with its own propputref
// keeps PUTREF alone. Without ITypeInfo2, the result is always PUT.
WORD PutRefAsPut(ITypeInfo* info, MEMBERID id, WORD flags) {
    if (!(flags & DISPATCH_PROPERTYPUTREF)) return flags;
    ComPtr<ITypeInfo2> info2;
    UINT index = 0;
    bool ownPutRef = SUCCEEDED(info->QueryInterface(IID_ITypeInfo2, info2.ReceiveVoid())) &&
                     SUCCEEDED(info2->GetFuncIndexOfMemId(id, INVOKE_PROPERTYPUTREF, &index));
    // One put kind only: ITypeInfo::Invoke may refuse both together (JScript sends both).
    WORD put = ownPutRef ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
    // Both put bits are cleared and the chosen one is set, while the other bits are kept. For
    // example, METHOD|PUT|PUTREF on a put-only member becomes METHOD|PUT.
    return WORD((flags & ~(DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) | put);
}

namespace {

// The function a call with these flags reaches; -1 when the library has none.
int FuncIndexFor(ITypeInfo* info, MEMBERID id, WORD flags) {
    // Without ITypeInfo2 no index can be found, and the caller falls back to a plain Invoke.
    ComPtr<ITypeInfo2> info2;
    if (FAILED(info->QueryInterface(IID_ITypeInfo2, info2.ReceiveVoid()))) return -1;
    const INVOKEKIND kinds[] = {INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF};
    const WORD asked[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT, DISPATCH_PROPERTYPUTREF};
    // The first kind that is both requested and declared wins, in the order method, get, put,
    // putref. METHOD|PROPERTYGET on a property skips INVOKE_FUNC and returns the getter's index.
    for (int k = 0; k < 4; ++k) {
        UINT index = 0;
        if ((flags & asked[k]) && SUCCEEDED(info2->GetFuncIndexOfMemId(id, kinds[k], &index)))
            return static_cast<int>(index);
    }
    return -1;
}

}  // namespace

// A call with no by-reference argument, or one whose function cannot be found or described, goes
// to ITypeInfo::Invoke unchanged. A null params also takes that path.
HRESULT InvokeByValue(ITypeInfo* info, void* object, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr) {
    bool byReference = false;
    for (UINT i = 0; params && i < params->cArgs; ++i) byReference |= (V_VT(&params->rgvarg[i]) & VT_BYREF) != 0;
    const int index = byReference ? FuncIndexFor(info, id, flags) : -1;
    FUNCDESC* func = nullptr;
    if (index < 0 || FAILED(info->GetFuncDesc(static_cast<UINT>(index), &func)))
        return info->Invoke(object, id, flags, params, result, excep, argErr);

    // Arguments for VARIANT parameters that are only read go in as the values they refer to;
    // every other argument as it came (the library converts those itself).
    std::vector<VARIANT> args(params->rgvarg, params->rgvarg + params->cArgs);
    // Each ArgValue sits on the heap so its address stays fixed; args holds shallow copies of what
    // they point at, so all of them must live until Invoke returns.
    std::vector<std::unique_ptr<ArgValue>> values;
    for (UINT j = 0; j < params->cArgs; ++j) {
        // Only references to VARIANTs are unwrapped here; a reference to any other type is passed
        // as it came.
        if (V_VT(&args[j]) != (VT_BYREF | VT_VARIANT)) continue;
        int p;
        // In rgvarg, named arguments come first and positional ones follow in reverse order. With
        // three positional arguments, j=0 is parameter 2 and j=2 is parameter 0.
        if (j < params->cNamedArgs) {
            const DISPID named = params->rgdispidNamedArgs[j];
            // DISPID_PROPERTYPUT names the assigned value, which is the member's last parameter.
            // Any other named id is used directly as the parameter's position.
            p = named == DISPID_PROPERTYPUT ? func->cParams - 1 : static_cast<int>(named);
        } else {
            p = static_cast<int>(params->cArgs - 1 - j);
        }
        // An index outside the declared parameters is left for Invoke to report.
        if (p < 0 || p >= func->cParams) continue;
        const ELEMDESC& param = func->lprgelemdescParam[p];
        // An [out] VARIANT parameter keeps the reference, so the member can still write into the
        // caller's variable.
        if (param.tdesc.vt != VT_VARIANT || (param.paramdesc.wParamFlags & PARAMFLAG_FOUT)) continue;
        values.push_back(std::make_unique<ArgValue>(params->rgvarg[j]));
        args[j] = *values.back()->Get();  // shallow: the caller's own value, used while it lives
    }
    // Nothing read from func is used after this point, so it is released before the call.
    info->ReleaseFuncDesc(func);
    // Counts and named ids are kept as they are; only the argument array is swapped, and the
    // caller's DISPPARAMS is never changed.
    DISPPARAMS byValue = *params;
    byValue.rgvarg = args.data();
    return info->Invoke(object, id, flags, &byValue, result, excep, argErr);
}

}  // namespace velmora
