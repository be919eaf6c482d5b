/*
 * Serves the rule collection over a RuleStore built on the rule file beside the module and loaded
 * when the object is constructed. Lookups work on a snapshot of the store's list with references
 * held, while Add and Delete change the store and then save the whole file, returning the save's
 * result. CreateNew and Add give rules the store as their owner, so changes made later to such a
 * rule also reach the file. OfModule lets the module's own code reach the C++ object behind an
 * interface pointer.
 */
#include "EventRules.h"
#include "EventRule.h"
#include "ObjectCopies.h"
#include "RuleFile.h"
#include "com/CallerAccess.h"
#include "com/ComObject.h"

using velmora::ComPtr;
using velmora::Variant;

// {5D1E0C4A-8B7F-4E25-9C1A-3F0B6D2E7A91}
const IID IID_EventRulesOfModule = {0x5d1e0c4a, 0x8b7f, 0x4e25, {0x9c, 0x1a, 0x3f, 0x0b, 0x6d, 0x2e, 0x7a, 0x91}};

// Only the module's own collection answers the private IID; the reference from that query is
// released at once because the caller's pointer keeps the object alive, so the returned pointer is
// borrowed.
CEventRules* CEventRules::OfModule(IEventRules* rules) {
    // A proxy's answer would be another process's pointer.
    if (!rules || velmora::IsProxy(rules)) return nullptr;
    IEventRules* own = nullptr;
    if (FAILED(rules->QueryInterface(IID_EventRulesOfModule, reinterpret_cast<void**>(&own))) || !own) return nullptr;
    own->Release();  // the caller holds rules
    return static_cast<CEventRules*>(own);
}

HRESULT CEventRules::FinalConstruct() {
    std::wstring path;
    RETURN_IF_FAILED(RuleFilePath(velmora::ComModule::Instance(), &path));
    store_ = std::make_shared<RuleStore>(path);
    // The load's result is the construction's result, so a file that fails to load fails the
    // creation of the collection.
    return store_->Load();
}

// Rules hold the store through weak links only, so once no strong reference remains their later
// changes save nothing.
void CEventRules::FinalRelease() { store_.reset(); }

STDMETHODIMP CEventRules::get_Count(VARIANT* count) {
    if (!count) return E_POINTER;
    VariantInit(count);
    V_VT(count) = VT_I4;
    V_I4(count) = static_cast<LONG>(store_->Count());
    return S_OK;
}

STDMETHODIMP CEventRules::get__NewEnum(IUnknown** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    return E_NOTIMPL;
}

// A string index matches rule names ordinally and ignoring case, and takes the first match. A null
// name and a null string both count as empty. Any other index is converted to a 1-based position;
// the key argument is not used.
STDMETHODIMP CEventRules::Item(VARIANT index, VARIANT, VARIANT* item) {
    if (!item) return E_FAIL;
    auto rules = store_->Snapshot();
    if (rules.empty()) return E_FAIL;
    Variant plain;
    // Copying with indirection turns a by-reference index (for example VT_BSTR|VT_BYREF from a
    // script) into a plain value, so the type test below sees the string.
    if (FAILED(VariantCopyInd(plain.Get(), &index))) return E_FAIL;
    ComPtr<IEventRule> found;
    if (plain.Type() == VT_BSTR) {
        const wchar_t* wanted = V_BSTR(plain.Get()) ? V_BSTR(plain.Get()) : L"";
        for (auto& rule : rules) {
            velmora::Bstr name;
            if (FAILED(rule->get_Name(name.Receive()))) continue;
            if (CompareStringOrdinal(name.Get() ? name.Get() : L"", -1, wanted, -1, TRUE) == CSTR_EQUAL) {
                found = rule;
                break;
            }
        }
        if (!found) return E_INVALIDARG;
    } else {
        Variant position;
        if (FAILED(VariantChangeType(position.Get(), plain.Get(), 0, VT_I4))) return E_FAIL;
        LONG n = V_I4(position.Get());
        if (n <= 0 || static_cast<size_t>(n) > rules.size()) return E_FAIL;
        // With three rules, index 3 gives rules[2], while 0 or 4 fails above.
        found = rules[n - 1];
    }
    V_VT(item) = VT_DISPATCH;
    V_DISPATCH(item) = found.Detach();
    return S_OK;
}

STDMETHODIMP CEventRules::CreateNew(IDispatch** rule) {
    if (!rule) return E_POINTER;
    *rule = nullptr;
    velmora::ComObject<CEventRule>* created = nullptr;
    // The new rule is not appended to the store; it joins the list only when passed to Add.
    RETURN_IF_FAILED(velmora::ComObject<CEventRule>::Create(&created));
    created->SetOwner(store_);
    *rule = static_cast<IEventRule*>(created);
    return S_OK;
}

STDMETHODIMP CEventRules::Add(VARIANT rule) {
    Variant plain;
    if (FAILED(VariantCopyInd(plain.Get(), &rule))) return E_INVALIDARG;
    if (plain.Type() != VT_DISPATCH && plain.Type() != VT_UNKNOWN) return E_INVALIDARG;
    IUnknown* object = V_UNKNOWN(plain.Get());
    if (!object) return E_POINTER;
    ComPtr<IEventRule> typed;
    // The object must answer IEventRule before any copy is attempted, so an object that is not a
    // rule is refused early.
    RETURN_IF_FAILED(object->QueryInterface(IID_IEventRule, typed.ReceiveVoid()));
    ComPtr<IEventRule> held;
    bool copied = false;
    RETURN_IF_FAILED(
        HoldInProcess(object, HeldKind::Rule, IID_IEventRules, L"Eventra.EventRules", held.ReceiveVoid(), &copied));
    // A copy is the collection's own: its changes save the file, as a loaded rule's do.
    if (copied) {
        // Only a copy gets the store as owner; a rule of this process is listed as it is, keeping
        // whatever owner it already had.
        if (CEventRule* copy = CEventRule::OfModule(held.Get())) copy->SetOwner(store_);
    }
    store_->Append(held.Get());
    return store_->Save();
}

STDMETHODIMP CEventRules::Delete(VARIANT rule) {
    Variant position;
    if (FAILED(VariantChangeType(position.Get(), &rule, 0, VT_I4))) return E_FAIL;
    LONG n = V_I4(position.Get());
    // Testing n <= 0 first keeps n - 1 from wrapping to a huge size_t. Positions are 1-based as in
    // Item, and RemoveAt reports false past the end.
    if (n <= 0 || !store_->RemoveAt(static_cast<size_t>(n - 1))) return E_FAIL;
    return store_->Save();
}

// Writes the current list even when nothing changed.
STDMETHODIMP CEventRules::SaveRules() { return store_->Save(); }
