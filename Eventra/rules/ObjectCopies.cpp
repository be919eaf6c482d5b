#include "ObjectCopies.h"
#include "EventConditions.h"
#include "EventHandlers.h"
#include "EventraClasses.h"
#include "PersistStream.h"
#include "com/CallerAccess.h"
#include "com/ErrorInfo.h"

#include <string>

using velmora::ComPtr;

namespace {

struct KindOf {
    const IID* iid;
    bool (*allowed)(REFCLSID clsid);
    const wchar_t* noun;
    const wchar_t* which;  // the classes a copy may be of
};

bool IsRuleClass(REFCLSID clsid) { return IsEqualCLSID(clsid, CLSID_EventRule) != FALSE; }

const KindOf& Of(HeldKind kind) {
    static const KindOf kinds[] = {
        {&IID_IEventRule, IsRuleClass, L"rule", L"the event manager's own rules"},
        {&IID_IEventCondition, IsConditionClass, L"condition", L"the event manager's conditions"},
        {&IID_IEventHandler, IsRegisteredEventHandler, L"action", L"the actions listed under Event Manager\\Handlers"},
    };
    return kinds[static_cast<int>(kind)];
}

// A new object of clsid made here: the module's own rule and conditions from its class table, an
// action as the loader makes it.
HRESULT MakeBlank(HeldKind kind, REFCLSID clsid, IUnknown** blank) {
    if (kind == HeldKind::Action)
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(blank));
    IClassFactory* factory = EventraClassObject(clsid);
    if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
    return factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(blank));
}

}  // namespace

HRESULT HoldInProcess(IUnknown* object, HeldKind kind, REFIID iid, const wchar_t* source, void** held,
                      bool* copied) {
    if (!object || !held) return E_POINTER;
    *held = nullptr;
    const KindOf& k = Of(kind);
    const bool proxy = velmora::IsProxy(object);
    if (copied) *copied = proxy;
    if (!proxy) return object->QueryInterface(*k.iid, held);

    const std::wstring lead = std::wstring(L"A ") + k.noun + L" from another process is copied into the service";
    CLSID clsid;
    HRESULT hr = PersistedClassOf(object, &clsid);
    if (SUCCEEDED(hr) && !k.allowed(clsid)) {
        const std::wstring text = lead + L", and only " + k.which + L" can be: the object given names another class.";
        return velmora::SetErrorText(E_ACCESSDENIED, text.c_str(), iid, source);
    }
    ComPtr<IUnknown> copy;
    if (SUCCEEDED(hr)) hr = MakeBlank(kind, clsid, copy.Receive());
    if (SUCCEEDED(hr)) hr = LoadCopyOfObject(object, copy.Get());
    if (SUCCEEDED(hr)) hr = copy->QueryInterface(*k.iid, held);
    if (FAILED(hr)) {
        const std::wstring text =
            lead + L", and this one could not be: it does not save itself, or what it saved does not load.";
        return velmora::SetErrorText(hr, text.c_str(), iid, source);
    }
    return S_OK;
}
