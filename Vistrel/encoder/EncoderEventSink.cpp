/*
 * Finds the encoder's connection point for its events and implements the IDispatch sink that
 * receives them. FindEncoderEvents gets the events interface's IID from the encoder's type library
 * by name. It then picks the offered point that names that IID, or the only point offered when no
 * name is known. The sink answers for that IID, counts its references atomically, and forwards
 * three events to its CEncoderTuner owner while holding lock_. Detach clears the owner under the
 * same lock, so once Detach returns no event reaches the owner.
 */
#include "EncoderEventSink.h"
#include "EncoderModel.h"
#include "EncoderTuner.h"

#include <olectl.h>

#include <vector>

namespace vistrel {

using velmora::Bstr;
using velmora::ComPtr;

namespace {
// The sink compares incoming dispatch ids against these; any other id is acknowledged and ignored.
constexpr DISPID kOnStateChange = encoder::kOnStateChange;
constexpr DISPID kOnError = encoder::kOnError;
constexpr DISPID kOnIndexerStateChange = encoder::kOnIndexerStateChange;

// The identifier the encoder's type library gives its events' interface, if it tells.
bool NamedEventsInterface(IDispatch* encoder, IID* events) {
    ComPtr<ITypeInfo> info;
    ComPtr<ITypeLib> library;
    UINT index = 0;
    // Each step must succeed and yield a non-null object; any failure means the name is unknown,
    // and the caller then falls back to the single-point rule.
    if (FAILED(encoder->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Receive())) || !info ||
        FAILED(info->GetContainingTypeLib(library.Receive(), &index)) || !library)
        return false;
    // The type library's types are walked by index; GetDocumentation with index i names the i-th
    // type.
    for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
        Bstr name;
        if (FAILED(library->GetDocumentation(static_cast<INT>(i), name.Receive(), nullptr, nullptr, nullptr)) ||
            !name.Get() || wcscmp(name.Get(), encoder::kEventsInterface) != 0)
            continue;
        ComPtr<ITypeInfo> found;
        TYPEATTR* attr = nullptr;
        // A matching name whose attributes cannot be read ends the search with false; later types
        // are not tried.
        if (FAILED(library->GetTypeInfo(i, found.Receive())) || FAILED(found->GetTypeAttr(&attr))) return false;
        *events = attr->guid;
        // The attributes belong to the type info and are handed back once the GUID has been copied
        // out.
        found->ReleaseTypeAttr(attr);
        return true;
    }
    return false;
}
}  // namespace

HRESULT FindEncoderEvents(IDispatch* encoder, IConnectionPoint** point, IID* events) {
    if (!encoder || !point || !events) return E_POINTER;
    *point = nullptr;
    ComPtr<IConnectionPointContainer> container;
    // An encoder that is not a connection point container fails here with its own error.
    RETURN_IF_FAILED(encoder->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()));
    IID named = IID_NULL;
    // A missing name is not an error; it only switches the matching rule used below.
    const bool hasName = NamedEventsInterface(encoder, &named);

    // Every point the encoder offers, with the interface each names.
    std::vector<std::pair<ComPtr<IConnectionPoint>, IID>> offered;
    ComPtr<IEnumConnectionPoints> list;
    // Enumeration is preferred; FindConnectionPoint by the named IID is used only when enumeration
    // is unavailable and a name is known.
    if (SUCCEEDED(container->EnumConnectionPoints(list.Receive())) && list) {
        ComPtr<IConnectionPoint> each;
        // Points whose interface cannot be read are skipped rather than failing the search.
        while (list->Next(1, each.Receive(), nullptr) == S_OK && each) {
            IID iid = IID_NULL;
            if (SUCCEEDED(each->GetConnectionInterface(&iid))) offered.emplace_back(each, iid);
        }
    } else if (hasName) {
        ComPtr<IConnectionPoint> found;
        IID iid = IID_NULL;
        if (SUCCEEDED(container->FindConnectionPoint(named, found.Receive())) && found &&
            SUCCEEDED(found->GetConnectionInterface(&iid)))
            offered.emplace_back(found, iid);
    }
    for (auto& candidate : offered) {
        // With a name, only an exactly equal IID matches. Without one, a point matches only if it
        // is the sole point offered: two points and no name end in CONNECT_E_NOCONNECTION.
        if (hasName ? !IsEqualIID(candidate.second, named) : offered.size() != 1) continue;
        *events = candidate.second;
        *point = candidate.first.Detach();
        return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
}

// Taking lock_ waits for any Invoke that is forwarding an event; events after this find no owner
// and are dropped.
void EncoderEventSink::Detach() {
    velmora::CritSecLock hold(lock_);
    owner_ = nullptr;
}

STDMETHODIMP EncoderEventSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // Answering the events IID lets the connection point's Advise accept this object as a sink for
    // that interface.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, events_)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// refs_ starts at 1 for the creator, and the private destructor runs only here, when the last
// reference goes.
STDMETHODIMP_(ULONG) EncoderEventSink::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

// The sink offers no type information, so callers must invoke it by dispatch id alone.
STDMETHODIMP EncoderEventSink::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP EncoderEventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP EncoderEventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

STDMETHODIMP EncoderEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                      EXCEPINFO*, UINT*) {
    // No event returns a value, so the result is left empty.
    if (result) VariantInit(result);
    if (id != kOnStateChange && id != kOnError && id != kOnIndexerStateChange) return S_OK;
    // Each of the three handled events carries arguments.
    if (!params) return DISP_E_BADPARAMCOUNT;
    // Arguments arrive last first.
    if (id == kOnStateChange) {
        velmora::Variant state;
        // A malformed state change is dropped with S_OK, whereas the other two events report a
        // count or type error.
        if (params->cArgs != 1 || FAILED(VariantChangeType(state.Receive(), &params->rgvarg[0], 0, VT_I4)))
            return S_OK;
        // The owner is called with lock_ held, which is what makes Detach wait for this call to
        // finish.
        velmora::CritSecLock hold(lock_);
        if (owner_) owner_->OnEncoderStateChange(V_I4(state.Get()));
        return S_OK;
    }
    if (id == kOnError) {
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        velmora::Variant hr;
        if (FAILED(VariantChangeType(hr.Receive(), &params->rgvarg[0], 0, VT_I4))) return DISP_E_TYPEMISMATCH;
        velmora::CritSecLock hold(lock_);
        if (owner_) owner_->OnEncoderError(V_I4(hr.Get()));
        return S_OK;
    }
    // The indexer event carries two arguments: the state first (rgvarg[1]) and the file name last
    // (rgvarg[0]).
    if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    velmora::Variant state, file;
    if (FAILED(VariantChangeType(state.Receive(), &params->rgvarg[1], 0, VT_I4))) return DISP_E_TYPEMISMATCH;
    // A file name that cannot be converted is not fatal; the owner then receives null and chooses
    // a clip by its own rule.
    VariantChangeType(file.Receive(), &params->rgvarg[0], 0, VT_BSTR);
    velmora::CritSecLock hold(lock_);
    if (owner_) owner_->OnIndexerStateChange(V_I4(state.Get()), file.Type() == VT_BSTR ? V_BSTR(file.Get()) : nullptr);
    return S_OK;
}

}  // namespace vistrel
