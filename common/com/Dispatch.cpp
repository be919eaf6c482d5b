#include "Dispatch.h"
#include "ComObject.h"
#include <map>

namespace velmora {
namespace {

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

CritSec& CacheLock() {
    static CritSec cs;
    return cs;
}
ComPtr<ITypeLib>& CachedLib() {
    static ComPtr<ITypeLib> lib;
    return lib;
}
std::map<GUID, ComPtr<ITypeInfo>, GuidLess>& CachedInfos() {
    static std::map<GUID, ComPtr<ITypeInfo>, GuidLess> infos;
    return infos;
}

}  // namespace

HRESULT GetModuleTypeLib(ITypeLib** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CritSecLock lock(CacheLock());
    if (!CachedLib()) {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(ComModule::Instance(), path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
        RETURN_IF_FAILED(LoadTypeLibEx(path, REGKIND_NONE, CachedLib().Receive()));
    }
    return CachedLib().CopyTo(out);
}

HRESULT GetModuleTypeInfo(REFGUID guid, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<ITypeLib> lib;
    RETURN_IF_FAILED(GetModuleTypeLib(lib.Receive()));
    CritSecLock lock(CacheLock());
    auto& infos = CachedInfos();
    auto it = infos.find(guid);
    if (it == infos.end()) {
        ComPtr<ITypeInfo> ti;
        RETURN_IF_FAILED(lib->GetTypeInfoOfGuid(guid, ti.Receive()));
        it = infos.emplace(guid, ti).first;
    }
    return it->second.CopyTo(out);
}

WORD PutRefAsPut(ITypeInfo* info, MEMBERID id, WORD flags) {
    if (!(flags & DISPATCH_PROPERTYPUTREF)) return flags;
    ComPtr<ITypeInfo2> info2;
    UINT index = 0;
    bool ownPutRef = SUCCEEDED(info->QueryInterface(IID_ITypeInfo2, info2.ReceiveVoid())) &&
                     SUCCEEDED(info2->GetFuncIndexOfMemId(id, INVOKE_PROPERTYPUTREF, &index));
    // One put kind only: ITypeInfo::Invoke may refuse both together (JScript sends both).
    WORD put = ownPutRef ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
    return WORD((flags & ~(DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) | put);
}

}  // namespace velmora
