#include "EventManager.h"
#include "EmailQueue.h"
#include "EventConditions.h"
#include "EventHandlers.h"
#include "EventRule.h"
#include "EventRules.h"
#include "EventraClasses.h"
#include "EventraModule.h"
#include "EventraResIds.h"
#include "EventraServerCPSink.h"
#include "com/CallerAccess.h"
#include "helpers/CommonHelpers.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using velmora::Bstr;
using velmora::ComPtr;
using velmora::CritSecLock;
using velmora::Variant;

namespace {

void LogManager(const char* description, HRESULT hr) {
    velmora::WriteServerLogError(kEventraComponent, "CEventManager", description, velmora::ComponentResourceModule(),
                                 hr);
}

// A collection of the manager's own, made directly (never the shared object of the factory).
template <class T>
HRESULT MakePrivate(ComPtr<IDispatch>* out) {
    velmora::ComObject<T>* object = nullptr;
    HRESULT hr;
    try {
        hr = velmora::ComObject<T>::Create(&object);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) return E_OUTOFMEMORY;
    out->Attach(static_cast<IDispatch*>(object));
    return S_OK;
}

// Hands out slot's object, making it first (outside the lock) when it is still empty.
template <class T>
HRESULT GetOrMake(velmora::CritSec& lock, ComPtr<IDispatch>& slot, IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    {
        CritSecLock hold(lock);
        if (slot) return slot.CopyTo(out);
    }
    ComPtr<IDispatch> made;
    RETURN_IF_FAILED(MakePrivate<T>(&made));
    CritSecLock hold(lock);
    if (!slot) slot = made;  // a racing first read keeps the one made first
    return slot.CopyTo(out);
}

bool IsTrue(HRESULT hr, VARIANT_BOOL value) { return SUCCEEDED(hr) && value == VARIANT_TRUE; }

// The rule's condition accepts the event.
bool ConditionMatches(IEventRule* rule, IQXASystemEvent* event) {
    Variant value;
    if (FAILED(rule->get_Event(value.Get())) || value.Type() != VT_DISPATCH || !V_DISPATCH(value.Get())) return false;
    ComPtr<IEventCondition> condition;
    if (FAILED(V_DISPATCH(value.Get())->QueryInterface(IID_IEventCondition, condition.ReceiveVoid()))) return false;
    VARIANT_BOOL match = VARIANT_FALSE;
    HRESULT hr = condition->Compare(event, &match);
    return IsTrue(hr, match);
}

void InvokeRuleHandler(IEventRule* rule, IQXASystemEvent* event, size_t position) {
    Variant value;
    if (FAILED(rule->get_EventHandler(value.Get()))) return;
    if ((value.Type() != VT_DISPATCH && value.Type() != VT_UNKNOWN) || !V_UNKNOWN(value.Get())) return;
    ComPtr<IEventHandler> handler;
    HRESULT hr = V_UNKNOWN(value.Get())->QueryInterface(IID_IEventHandler, handler.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = handler->InvokeHandler(rule, event);
    if (FAILED(hr)) {
        // Logged, and the rules after it still run.
        Bstr name;
        rule->get_Name(name.Receive());
        char text[300];
        std::snprintf(text, sizeof text, "The action of rule %lu (%ls) failed.", static_cast<unsigned long>(position),
                      name.Get() ? name.Get() : L"");
        LogManager(text, hr);
    }
}

// The rules in collection order with references held: the module's own collection gives its
// list at once; another implementation is read by Count and Item.
std::shared_ptr<const RuleStore::List> RulesOf(IEventRules* rules) {
    if (CEventRules* own = CEventRules::OfModule(rules)) return own->Entries();
    auto list = std::make_shared<RuleStore::List>();
    Variant count;
    LONG n = 0;
    if (FAILED(rules->get_Count(count.Get())) ||
        FAILED(VariantChangeType(count.Get(), count.Get(), 0, VT_I4)))
        return list;
    n = V_I4(count.Get());
    for (LONG i = 1; i <= n; ++i) {
        Variant index(i), missing, item;
        V_VT(missing.Get()) = VT_ERROR;
        V_ERROR(missing.Get()) = DISP_E_PARAMNOTFOUND;
        if (FAILED(rules->Item(*index.Get(), *missing.Get(), item.Get()))) continue;
        if ((item.Type() != VT_DISPATCH && item.Type() != VT_UNKNOWN) || !V_UNKNOWN(item.Get())) continue;
        ComPtr<IEventRule> rule;
        if (SUCCEEDED(V_UNKNOWN(item.Get())->QueryInterface(IID_IEventRule, rule.ReceiveVoid())))
            list->push_back({rule, CEventRule::OfModule(rule.Get())});
    }
    return list;
}

}  // namespace

STDMETHODIMP CEventManager::get_Name(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    const wchar_t* text = nullptr;
    int length = LoadStringW(velmora::ComponentResourceModule(), IDS_EVENTRA_NAME, reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || !text) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    *name = SysAllocStringLen(text, static_cast<UINT>(length));
    return *name ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CEventManager::get_SettingsUI(GUID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_NULL;
    return S_OK;
}

STDMETHODIMP CEventManager::Start(IQXAServer* server) {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return Attach(server);
}

STDMETHODIMP CEventManager::ServerStatusChange(ServerStatus) {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return E_NOTIMPL;
}

STDMETHODIMP CEventManager::Stop() {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    Detach();
    return S_OK;
}

HRESULT CEventManager::Attach(IQXAServer* server) {
    Detach();
    {
        CritSecLock lock(lock_);
        server_ = server;
    }
    CEventraServerCPSink* sink =
        new (std::nothrow) CEventraServerCPSink(server, this, static_cast<IEventManager*>(this));
    if (!sink) {
        Detach();
        return E_OUTOFMEMORY;
    }
    HRESULT hr = sink->Advise();
    if (FAILED(hr)) {
        sink->Release();
        Detach();
        LogManager("The sink could not be advised on the root object.", hr);
        return hr;
    }
    {
        CritSecLock lock(lock_);
        sink_ = sink;
    }
    // The process's rule collection, from the module's own class object.
    ComPtr<IEventRules> rules;
    IClassFactory* factory = EventraClassObject(CLSID_EventRules);
    hr = factory ? factory->CreateInstance(nullptr, IID_IEventRules, rules.ReceiveVoid()) : CLASS_E_CLASSNOTAVAILABLE;
    if (FAILED(hr)) {
        // Undone whole: no sink stays advised, and nothing keeps this manager alive.
        Detach();
        LogManager("The rule collection could not be created.", hr);
        return hr;
    }
    {
        CritSecLock lock(lock_);
        rules_ = rules;
        ownRules_ = CEventRules::OfModule(rules.Get());
    }
    // Mail delivery is the manager's work too: a queue stopped with an earlier Start goes again.
    ResumeProcessEmailQueue();
    return S_OK;
}

void CEventManager::Detach() {
    CEventraServerCPSink* sink = nullptr;
    ComPtr<IQXAServer> server;
    ComPtr<IDispatch> conditions, handlers;
    ComPtr<IEventRules> rules;
    {
        CritSecLock lock(lock_);
        sink = sink_;
        sink_ = nullptr;
        server.Swap(server_);
        conditions.Swap(conditions_);
        handlers.Swap(handlers_);
        rules.Swap(rules_);
        ownRules_ = nullptr;
    }
    if (sink) {
        // Unadvise first, then our reference: a firing under way keeps the sink through its own.
        sink->Unadvise();
        sink->Release();
        // The manager's work ends here, the mails it queued included: what is not sent by now
        // is dropped and counted in the server log, not lost without a word when the process
        // ends.
        StopProcessEmailQueue();
    }
}

STDMETHODIMP CEventManager::get_Conditions(IDispatch** conditions) {
    return GetOrMake<CEventConditions>(lock_, conditions_, conditions);
}

STDMETHODIMP CEventManager::get_Handlers(IDispatch** handlers) {
    return GetOrMake<CEventHandlers>(lock_, handlers_, handlers);
}

STDMETHODIMP CEventManager::get_Rules(IDispatch** rules) {
    if (!rules) return E_POINTER;
    *rules = nullptr;
    {
        CritSecLock lock(lock_);
        if (rules_) return rules_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(rules));
    }
    // Before Start: a private collection over the same file.
    ComPtr<IDispatch> made;
    RETURN_IF_FAILED(MakePrivate<CEventRules>(&made));
    ComPtr<IEventRules> typed;
    RETURN_IF_FAILED(made->QueryInterface(IID_IEventRules, typed.ReceiveVoid()));
    CritSecLock lock(lock_);
    if (!rules_) {
        rules_ = typed;
        ownRules_ = CEventRules::OfModule(typed.Get());
    }
    return rules_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(rules));
}

STDMETHODIMP CEventManager::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->pElems[0] = CLSID_EventManagerPage;
    pages->cElems = 1;
    return S_OK;
}

HRESULT CEventManager::EvaluateRules(IQXASystemEvent* event) {
    ComPtr<IEventRules> rules;
    CEventRules* own = nullptr;  // lives while `rules` holds it
    {
        CritSecLock lock(lock_);
        rules = rules_;
        own = ownRules_;
    }
    if (!rules) return E_FAIL;
    const auto list = own ? own->Entries() : RulesOf(rules.Get());
    // The stores whose rules occurred, each saved once when every rule has run (normally the
    // one collection's).
    std::vector<std::shared_ptr<RuleStore>> toSave;
    for (size_t i = 0; i < list->size(); ++i) {
        IEventRule* rule = (*list)[i].rule.Get();
        CEventRule* ownRule = (*list)[i].own;
        if (ownRule) {
            // The module's rule: enabled flag and condition in one step.
            ComPtr<IEventCondition> condition;
            if (!ownRule->EnabledCondition(&condition) || !condition) continue;
            VARIANT_BOOL match = VARIANT_FALSE;
            HRESULT hr = condition->Compare(event, &match);
            if (!IsTrue(hr, match)) continue;
        } else {
            VARIANT_BOOL enabled = VARIANT_FALSE;
            HRESULT hr = rule->get_Enabled(&enabled);
            if (!IsTrue(hr, enabled)) continue;
            if (!ConditionMatches(rule, event)) continue;
        }
        Variant time;
        if (SUCCEEDED(event->get_Time(time.Get()))) {
            if (!ownRule) {
                rule->put_LastOccurred(*time.Get());
            } else if (time.Type() == VT_DATE) {
                // What put_LastOccurred stores (a date, nothing else), without its save.
                std::shared_ptr<RuleStore> store = ownRule->Occurred(V_DATE(time.Get()));
                if (store && std::find(toSave.begin(), toSave.end(), store) == toSave.end())
                    toSave.push_back(std::move(store));
            }
        }
        InvokeRuleHandler(rule, event, i + 1);
    }
    for (auto& store : toSave) store->SaveAfterEvent();
    return S_OK;
}
