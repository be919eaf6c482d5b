/*
 * Decides how rules, conditions and actions handed in by clients are held. An object of this
 * process is used through its kind's interface, while a proxy is replaced by a blank object of the
 * class it reports, made here and loaded from what the proxy saves. A thread-local record marks a
 * thread that is loading such a copy and keeps the first refusal that a checking setter reports
 * through RefuseValue. HoldInProcess turns that refusal into its error text, and TakesStoredValues
 * reads the same record so that unchecked stored values pass only during the service's own loads.
 */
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
    const wchar_t* noun;   // with its article
    const wchar_t* which;  // the classes a copy may be of
};

bool IsRuleClass(REFCLSID clsid) { return IsEqualCLSID(clsid, CLSID_EventRule) != FALSE; }

// The enum value indexes the table, so the rows must stay in the order Rule, Condition, Action.
const KindOf& Of(HeldKind kind) {
    static const KindOf kinds[] = {
        {&IID_IEventRule, IsRuleClass, L"A rule", L"the event manager's own rules"},
        {&IID_IEventCondition, IsConditionClass, L"A condition", L"the event manager's conditions"},
        {&IID_IEventHandler, IsRegisteredEventHandler, L"An action", L"the actions listed under Event Manager\\Handlers"},
    };
    return kinds[static_cast<int>(kind)];
}

// A new object of clsid made here: the module's own rule and conditions from its class table, an
// action as the loader makes it.
HRESULT MakeBlank(HeldKind kind, REFCLSID clsid, IUnknown** blank) {
    // An action is created from its registration as an in-process server, while the rule and
    // conditions come only from the module's class table; a class missing there gives
    // CLASS_E_CLASSNOTAVAILABLE.
    if (kind == HeldKind::Action)
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(blank));
    IClassFactory* factory = EventraClassObject(clsid);
    if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
    return factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(blank));
}

// The copy being loaded on this thread, and the first refusal of a value it met.
struct CopyOnThread {
    bool loading;
    HRESULT refused;
    const wchar_t* refusal;
};
// Being thread-local, a copy loading on one client's thread does not change what setters see on
// another thread.
thread_local CopyOnThread copyOnThread = {false, S_OK, nullptr};

class LoadingCopy {
public:
    // The previous record is saved and restored, so a copy started while another loads on the same
    // thread gives the outer record back, with its own refusal, once it ends.
    LoadingCopy() : saved_(copyOnThread) { copyOnThread = {true, S_OK, nullptr}; }
    ~LoadingCopy() { copyOnThread = saved_; }
    LoadingCopy(const LoadingCopy&) = delete;
    LoadingCopy& operator=(const LoadingCopy&) = delete;
    HRESULT Refused(const wchar_t** text) const {
        *text = copyOnThread.refusal;
        return copyOnThread.refused;
    }

private:
    CopyOnThread saved_;
};

}  // namespace

bool TakesStoredValues(DWORD loadingThread) {
    // True only on the thread that set loadingThread, outside any copy load, and not inside a call
    // that arrived through COM.
    return loadingThread == GetCurrentThreadId() && !copyOnThread.loading && !velmora::CalledThroughCom();
}

HRESULT RefuseValue(HRESULT hr, const wchar_t* text, REFIID iid, const wchar_t* source) {
    // Only the first refusal of a copy load is kept, and later ones do not overwrite it. Every
    // refusal still sets the caller's error info.
    if (copyOnThread.loading && !copyOnThread.refusal) {
        copyOnThread.refused = hr;
        copyOnThread.refusal = text;
    }
    return velmora::SetErrorText(hr, text, iid, source);
}

HRESULT HoldInProcess(IUnknown* object, HeldKind kind, REFIID iid, const wchar_t* source, void** held,
                      bool* copied) {
    if (!object || !held) return E_POINTER;
    *held = nullptr;
    const KindOf& k = Of(kind);
    const bool proxy = velmora::IsProxy(object);
    // Reports whether a copy was needed even when making the copy then fails.
    if (copied) *copied = proxy;
    if (!proxy) return object->QueryInterface(*k.iid, held);

    const std::wstring lead = std::wstring(k.noun) + L" from another process is copied into the service";
    CLSID clsid;
    // When the class cannot be read, the allowed-class check is skipped and the failure reaches
    // the generic message below.
    HRESULT hr = PersistedClassOf(object, &clsid);
    if (SUCCEEDED(hr) && !k.allowed(clsid)) {
        const std::wstring text = lead + L", and only " + k.which + L" can be: the object given names another class.";
        return velmora::SetErrorText(E_ACCESSDENIED, text.c_str(), iid, source);
    }
    ComPtr<IUnknown> copy;
    if (SUCCEEDED(hr)) hr = MakeBlank(kind, clsid, copy.Receive());
    if (SUCCEEDED(hr)) {
        // The loading mark lasts only for this block, so the interface query below runs with the
        // thread's earlier record restored.
        LoadingCopy loading;
        hr = LoadCopyOfObject(object, copy.Get());
        const wchar_t* refusal = nullptr;
        const HRESULT refused = loading.Refused(&refusal);
        // A setter's refusal replaces the generic text only when the load also failed.
        if (FAILED(hr) && refusal) {
            const std::wstring text = lead + L", and this one holds a value the service refuses: " + refusal;
            return velmora::SetErrorText(refused, text.c_str(), iid, source);
        }
    }
    if (SUCCEEDED(hr)) hr = copy->QueryInterface(*k.iid, held);
    // Covers a failed class lookup, creation, load or interface query with the same text.
    if (FAILED(hr)) {
        const std::wstring text =
            lead + L", and this one could not be: it does not save itself, or what it saved does not load.";
        return velmora::SetErrorText(hr, text.c_str(), iid, source);
    }
    return S_OK;
}
