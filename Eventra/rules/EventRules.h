// CEventRules: the rule collection. Created by class identifier it is the one collection of
// the process (the singleton factory), loaded from RULEINFO.DAT when it is made; the event
// manager's Rules before its Start makes a private one over the same file. Add lists a rule of
// this process as it is, and another process's as a copy made here (ObjectCopies.h), which the
// collection owns like the rules it loaded.
#pragma once
#include "Eventra.h"
#include "RuleStore.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "com/ErrorInfo.h"
#include "com/ObjectSafety.h"

#include <memory>
#include <vector>

// Answered by the module's own rule collection only: its IEventRules pointer, from which the
// event manager takes the list as it is (with references held) to evaluate it.
extern const IID IID_EventRulesOfModule;

class CEventRules : public velmora::ComObjectRoot,
                    public velmora::DispatchImpl<IEventRules>,
                    public velmora::ObjectSafetyImpl<>,
                    public velmora::SupportErrorInfoImpl<IEventRules> {
public:
    BEGIN_COM_MAP(CEventRules)
        COM_INTERFACE(IEventRules)
        COM_INTERFACE2(IDispatch, IEventRules)
        COM_INTERFACE(IObjectSafety)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE_IID(IID_EventRulesOfModule, IEventRules)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    STDMETHODIMP get_Count(VARIANT* count) override;
    STDMETHODIMP get__NewEnum(IUnknown** enumerator) override;
    STDMETHODIMP Item(VARIANT index, VARIANT key, VARIANT* item) override;
    STDMETHODIMP CreateNew(IDispatch** rule) override;
    STDMETHODIMP Add(VARIANT rule) override;
    STDMETHODIMP Delete(VARIANT rule) override;
    STDMETHODIMP SaveRules() override;

    // The rules in collection order, each with a reference held.
    std::vector<velmora::ComPtr<IEventRule>> Snapshot() { return store_->Snapshot(); }
    std::shared_ptr<const RuleStore::List> Entries() { return store_->Entries(); }
    ULONG UnreadRecords() { return store_->UnreadCount(); }
    // Times the rule file was written by this collection.
    ULONGLONG FileWrites() { return store_->FileWrites(); }
    // The module's collection behind rules, or null when rules is another implementation.
    static CEventRules* OfModule(IEventRules* rules);

private:
    std::shared_ptr<RuleStore> store_;
};
