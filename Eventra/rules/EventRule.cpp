/*
 * Implements one event rule: a name, an enabled flag, a condition, an action and dates, each kept
 * under lock_. Every put marks the rule dirty and saves it through the owning store. Persistence
 * goes through a property map of named values; Load waives the value checks for its own thread and
 * treats a stored none marker as clearing the condition or action. The manager reads the module's
 * own rules directly through OfModule, EnabledCondition and Occurred, which leave the save to it.
 * GenerateDescription builds readable text for an event from the condition's type and resource
 * strings.
 */
#include "EventRule.h"
#include "EventConditions.h"
#include "EventHandlers.h"
#include "EventraClasses.h"
#include "EventraNames.h"
#include "EventraResIds.h"
#include "ObjectCopies.h"
#include "RuleStore.h"
#include "com/CallerAccess.h"
#include "helpers/CommonHelpers.h"

#include <string>

using velmora::Bstr;
using velmora::ComPtr;
using velmora::CritSecLock;
using velmora::Variant;

namespace {

// The test handed to the property reader for objects a stored rule names: a condition class or a
// registered event handler.
bool AllowedInRule(REFCLSID clsid) { return IsConditionClass(clsid) || IsRegisteredEventHandler(clsid); }

// The plain value of an argument a script may have passed by reference.
HRESULT PlainValue(const VARIANT& in, Variant* out) { return VariantCopyInd(out->Get(), const_cast<VARIANT*>(&in)); }

// Only these two: the manager fires a rule whose flag is exactly True, so any other value would
// read back True and never fire.
bool IsBoolean(VARIANT_BOOL value) { return value == VARIANT_TRUE || value == VARIANT_FALSE; }

// A day from 1 January 100 to 31 December 9999, as a date can be shown; not NaN nor infinite.
bool IsCalendarDate(DATE date) { return date > -657435.0 && date < 2958466.0; }

// Each refused rule value reports E_INVALIDARG with its text and names the rule's interface and
// class name as the source.
HRESULT RefuseRuleValue(const wchar_t* text) {
    return RefuseValue(E_INVALIDARG, text, IID_IEventRule, L"Eventra.EventRule");
}

// What the getter gives for a rule without a condition or an action.
bool IsNone(const VARIANT& value) { return V_VT(&value) == VT_ERROR && V_ERROR(&value) == DISP_E_PARAMNOTFOUND; }

// The dispatch ids of Event and EventHandler, shared by the property map and by Load, which finds
// the stored none markers by them.
constexpr DISPID kDispidEvent = 0x602, kDispidEventHandler = 0x603;

}  // namespace

const PropertyMapEntry* CEventRule::PropertyMap() {
    // Function-local static, built once and handed out by pointer; each persisted name is bound to
    // the dispatch id of the property it saves and loads.
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedRuleName, 0x600, IEventRule),
        PROPERTY_MAP_PROPERTY(kPersistedRuleEnabled, 0x601, IEventRule),
        PROPERTY_MAP_PROPERTY(kPersistedRuleEvent, kDispidEvent, IEventRule),
        PROPERTY_MAP_PROPERTY(kPersistedRuleEventHandler, kDispidEventHandler, IEventRule),
        PROPERTY_MAP_PROPERTY(kPersistedRuleRangeBegin, 0x604, IEventRule),
        PROPERTY_MAP_PROPERTY(kPersistedRuleRangeEnd, 0x605, IEventRule),
        PROPERTY_MAP_PROPERTY(kPersistedRuleLastOccurred, 0x606, IEventRule),
        PROPERTY_MAP_END(),
    };
    return map;
}

AllowedObjectClass CEventRule::AllowedObjectClasses() { return AllowedInRule; }

// The store is held weakly: a rule never keeps its store alive, and Changed saves only while the
// store still exists.
void CEventRule::SetOwner(std::weak_ptr<RuleStore> owner) {
    CritSecLock lock(lock_);
    owner_ = std::move(owner);
}

// Every put ends here. The store is taken under lock_ but saved after the lock is released, so
// lock_ is not held while the save runs; an expired or unset owner leaves only the dirty flag.
void CEventRule::Changed() {
    PersistDirtyFlag() = true;
    std::shared_ptr<RuleStore> owner;
    {
        CritSecLock lock(lock_);
        owner = owner_.lock();
    }
    if (owner) owner->Save();
}

// {8E2C4B71-3D5A-4F06-A1B9-6C7E0D2F4A58}
const IID IID_EventRuleOfModule = {0x8e2c4b71, 0x3d5a, 0x4f06, {0xa1, 0xb9, 0x6c, 0x7e, 0x0d, 0x2f, 0x4a, 0x58}};

// Gives the module's own object behind a rule interface, or null for a remote rule or another
// implementation; the manager then works through the interface instead.
CEventRule* CEventRule::OfModule(IEventRule* rule) {
    // A proxy's answer would be another process's pointer.
    if (!rule || velmora::IsProxy(rule)) return nullptr;
    IEventRule* own = nullptr;
    // Only this module's class answers the private IID, and the pointer it gives is taken as this
    // class's IEventRule part.
    if (FAILED(rule->QueryInterface(IID_EventRuleOfModule, reinterpret_cast<void**>(&own))) || !own) return nullptr;
    // The query's reference is dropped at once, so the returned pointer stays valid only while the
    // caller's reference to rule lasts.
    own->Release();  // the caller holds rule
    return static_cast<CEventRule*>(own);
}

// Reads the flag and the condition under one lock, so a put between them cannot pair a new flag
// with an old condition; an enabled rule without a condition still returns true with a null
// condition, which the manager skips.
bool CEventRule::EnabledCondition(ComPtr<IEventCondition>* condition) {
    CritSecLock lock(lock_);
    if (enabled_ != VARIANT_TRUE) return false;
    *condition = condition_;
    return true;
}

// Sets the date and the dirty flag without saving and without the range check PutDate applies; the
// owning store is returned so the caller saves each store once after all rules have run, and null
// comes back when the store is gone.
std::shared_ptr<RuleStore> CEventRule::Occurred(DATE when) {
    CritSecLock lock(lock_);
    lastOccurred_ = when;
    PersistDirtyFlag() = true;
    return owner_.lock();
}

// A reference taken under lock_, so the caller can call the condition with no lock held.
ComPtr<IEventCondition> CEventRule::Condition() {
    CritSecLock lock(lock_);
    return condition_;
}

// The copy is made before the lock, using the string's own length, so embedded nulls survive and
// the allocation happens outside lock_. A null BSTR leaves copy empty and so clears the name; a
// failed copy of a non-null one returns E_OUTOFMEMORY and keeps the old name.
STDMETHODIMP CEventRule::put_Name(BSTR name) {
    Bstr copy;
    if (name && !(copy = Bstr(name, SysStringLen(name))).Get()) return E_OUTOFMEMORY;
    {
        CritSecLock lock(lock_);
        name_ = std::move(copy);
    }
    Changed();
    return S_OK;
}

STDMETHODIMP CEventRule::get_Name(BSTR* name) {
    if (!name) return E_POINTER;
    CritSecLock lock(lock_);
    return name_.CopyTo(name);
}

// Values other than the two booleans are refused from callers but taken as they are while this
// thread loads the rule, so a stream's value is restored unchanged.
STDMETHODIMP CEventRule::put_Enabled(VARIANT_BOOL enabled) {
    if (!IsBoolean(enabled) && !TakesStoredValues(loadingThread_))
        return RefuseRuleValue(L"Enabled is either True or False.");
    {
        CritSecLock lock(lock_);
        enabled_ = enabled;
    }
    Changed();
    return S_OK;
}

STDMETHODIMP CEventRule::get_Enabled(VARIANT_BOOL* enabled) {
    if (!enabled) return E_POINTER;
    CritSecLock lock(lock_);
    *enabled = enabled_;
    return S_OK;
}

// Stores a condition or an action. A by-reference argument is read through; a non-object gives
// E_INVALIDARG, and a null object gives E_POINTER.
template <class Iface>
HRESULT CEventRule::PutObject(ComPtr<Iface>* slot, const VARIANT& value, HeldKind kind) {
    Variant plain;
    RETURN_IF_FAILED(PlainValue(value, &plain));
    if (plain.Type() != VT_DISPATCH && plain.Type() != VT_UNKNOWN) return E_INVALIDARG;
    IUnknown* object = V_UNKNOWN(plain.Get());
    if (!object) return E_POINTER;
    ComPtr<Iface> typed;
    // The query only proves the object has the interface; its result is replaced by the held
    // object next.
    RETURN_IF_FAILED(object->QueryInterface(__uuidof(Iface), typed.ReceiveVoid()));
    // Another process's condition or action: a copy made here, outside the lock.
    ComPtr<Iface> held;
    RETURN_IF_FAILED(HoldInProcess(object, kind, IID_IEventRule, L"Eventra.EventRule", held.ReceiveVoid()));
    // What HoldInProcess gives, possibly a local copy of another process's object, is what the
    // rule keeps.
    typed = held;
    {
        CritSecLock lock(lock_);
        // Swap puts the new object in the slot and leaves the old one in typed, released below.
        slot->Swap(typed);
    }
    typed.Reset();  // the old one, outside the lock
    // Runs after the swap, so the store writes the new object.
    Changed();
    return S_OK;
}

template <class Iface>
HRESULT CEventRule::GetObject(const ComPtr<Iface>& slot, VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    ComPtr<Iface> object;
    {
        CritSecLock lock(lock_);
        // Copied under the lock and handed out after it, so the lock is not held while the VARIANT
        // is filled.
        object = slot;
    }
    if (!object) {
        V_VT(value) = VT_ERROR;
        V_ERROR(value) = DISP_E_PARAMNOTFOUND;
        return S_OK;
    }
    V_VT(value) = VT_DISPATCH;
    // Detach gives the copy's reference to the caller, who owns the VARIANT from here on.
    V_DISPATCH(value) = object.Detach();
    return S_OK;
}

STDMETHODIMP CEventRule::put_Event(VARIANT condition) {
    return PutObject(&condition_, condition, HeldKind::Condition);
}
STDMETHODIMP CEventRule::get_Event(VARIANT* condition) { return GetObject(condition_, condition); }
STDMETHODIMP CEventRule::put_EventHandler(VARIANT handler) {
    return PutObject(&handler_, handler, HeldKind::Action);
}
STDMETHODIMP CEventRule::get_EventHandler(VARIANT* handler) { return GetObject(handler_, handler); }

// Only a VT_DATE is taken, after reading through a reference; any other type gives E_INVALIDARG
// and is not converted. Example: a date before the year 100 is refused from a caller but taken
// while this thread loads the rule.
HRESULT CEventRule::PutDate(DATE* field, const VARIANT& date) {
    Variant plain;
    RETURN_IF_FAILED(PlainValue(date, &plain));
    if (plain.Type() != VT_DATE) return E_INVALIDARG;
    if (!IsCalendarDate(V_DATE(plain.Get())) && !TakesStoredValues(loadingThread_))
        return RefuseRuleValue(L"A rule's date lies between the years 100 and 9999.");
    {
        CritSecLock lock(lock_);
        *field = V_DATE(plain.Get());
    }
    Changed();
    return S_OK;
}

// Reads all stored values first, then sets them as this thread's load, so value checks are waived.
// A condition or action stored as none is dropped from the values and afterwards clears the rule's
// current one.
STDMETHODIMP CEventRule::Load(IStream* stream) {
    LoadedValues values;
    const HRESULT read =
        ReadPropertyMapFromStream(stream, PropertyMap(), InternalUnknown(), AllowedObjectClasses(), &values);
    RETURN_IF_FAILED(read);
    bool noCondition = false, noAction = false;
    for (auto v = values.values.begin(); v != values.values.end();) {
        // Only property entries have a dispatch id; any other entry gets 0, which matches neither
        // id.
        const DISPID id = v->entry->kind == PropertyEntryKind::Property ? v->entry->dispid : 0;
        bool* none = id == kDispidEvent ? &noCondition : id == kDispidEventHandler ? &noAction : nullptr;
        if (none && IsNone(v->value)) {
            *none = true;
            // Erased so that SetLoadedValues never passes the marker to PutObject, which would
            // refuse it as not an object.
            v = values.values.erase(v);  // an error code: nothing to free
        } else {
            ++v;
        }
    }
    {
        // While this scope object lives, TakesStoredValues(loadingThread_) is true for this thread
        // only.
        LoadingOnThisThread loading(loadingThread_);
        RETURN_IF_FAILED(SetLoadedValues(&values, this, InternalUnknown()));
    }
    ComPtr<IEventCondition> condition;
    ComPtr<IEventHandler> handler;
    {
        CritSecLock lock(lock_);
        // A none marker swaps the held object out; without a marker the slot keeps what
        // SetLoadedValues put there, or what it held before.
        if (noCondition) condition.Swap(condition_);
        if (noAction) handler.Swap(handler_);
    }
    // A rule that held one before this load lets it go, as a put would, outside the lock.
    if (condition || handler) Changed();
    condition.Reset();
    handler.Reset();
    // Cleared last, because the rule now matches its stream even though Changed set the flag.
    PersistDirtyFlag() = false;
    // The reader's own success code, which may be other than S_OK, is what Load returns.
    return read;
}

// The date is read under lock_ into a VT_DATE VARIANT, with no range check on the way out.
HRESULT CEventRule::GetDate(const DATE* field, VARIANT* date) {
    if (!date) return E_POINTER;
    VariantInit(date);
    CritSecLock lock(lock_);
    V_VT(date) = VT_DATE;
    V_DATE(date) = *field;
    return S_OK;
}

// --- Descriptions ----------------------------------------------------------------------

namespace {

// With a buffer length of 0, LoadStringW yields a pointer into the resource and its length, with
// no terminating null, so the text is copied by that length; a missing string gives empty text.
std::wstring Text(UINT id) {
    const wchar_t* resource = nullptr;
    int length = LoadStringW(velmora::ComponentResourceModule(), id, reinterpret_cast<LPWSTR>(&resource), 0);
    return length > 0 && resource ? std::wstring(resource, length) : std::wstring();
}

// The text of a value by a table of (value, text id) pairs, IDS_EVENTRA_UNKNOWN for others.
struct ValueText {
    LONG value;
    UINT text;
};
template <size_t N>
std::wstring TextOf(LONG value, const ValueText (&table)[N]) {
    for (const ValueText& row : table) {
        if (row.value == value) return Text(row.text);
    }
    return Text(IDS_EVENTRA_UNKNOWN);
}

// Converts the value to a 32-bit number with VariantChangeType, so a numeric string converts too;
// a failed call or a failed conversion gives fallback.
LONG NumberOr(HRESULT hr, const VARIANT& value, LONG fallback) {
    if (FAILED(hr)) return fallback;
    Variant number;
    if (FAILED(VariantChangeType(number.Get(), const_cast<VARIANT*>(&value), 0, VT_I4))) return fallback;
    return V_I4(number.Get());
}

// The controller name of the element a value holds, when it is one answering iid.
bool ElementName(HRESULT hr, const VARIANT& value, REFIID iid, std::wstring* name) {
    // False when the call failed or the value holds no object; true with an empty name when the
    // element's name is null.
    if (FAILED(hr) || (V_VT(&value) != VT_DISPATCH && V_VT(&value) != VT_UNKNOWN) || !V_UNKNOWN(&value)) return false;
    ComPtr<IQXACollectionElement> element;
    if (FAILED(V_UNKNOWN(&value)->QueryInterface(iid, element.ReceiveVoid())) || !element) return false;
    Bstr text;
    if (FAILED(element->get_Name(text.Receive()))) return false;
    name->assign(text.Get() ? text.Get() : L"");
    return true;
}

// The event as Iface, or null when event is null or does not answer for that interface.
template <class Iface>
ComPtr<Iface> As(IUnknown* event) {
    ComPtr<Iface> typed;
    if (event) event->QueryInterface(__uuidof(Iface), typed.ReceiveVoid());
    return typed;
}

// The system event's own Type, used by the kinds whose state is that type; 0 when the event is not
// a system event or Type cannot be read.
LONG EventType(IUnknown* event) {
    auto systemEvent = As<IQXASystemEvent>(event);
    if (!systemEvent) return 0;
    Variant type;
    return NumberOr(systemEvent->get_Type(type.Get()), *type.Get(), 0);
}

// State 0 reads off and 1 reads on; shared by the all-on/off, unit and single-unit kinds.
const ValueText kOnOff[] = {{0, IDS_EVENTRA_OFF}, {1, IDS_EVENTRA_ON}};

// A root object is made in process on every call, only to read its model name.
std::wstring SecurityModeBlock(LONG mode) {
    // The running root object, from inside the service; without it the model is empty.
    Bstr model;
    ComPtr<IQXAServer> server;
    if (SUCCEEDED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, IID_IQXAServer,
                                   server.ReceiveVoid())) && server)
        server->get_Model(model.Receive());
    const wchar_t* m = model.Get() ? model.Get() : L"";
    // An ordinal, case-blind comparison with two model names picks the first table and its
    // heading; every other model, an empty one included, takes the second.
    const bool modeBased = CompareStringOrdinal(m, -1, L"Solvane", -1, TRUE) == CSTR_EQUAL ||
                           CompareStringOrdinal(m, -1, L"Solvane Pro", -1, TRUE) == CSTR_EQUAL;
    if (modeBased) {
        static const ValueText kModes[] = {{1, IDS_EVENTRA_MB_DAY}, {2, IDS_EVENTRA_MB_SLEEP},
                                           {3, IDS_EVENTRA_MODE_AWAY}, {4, IDS_EVENTRA_MODE_VACATION},
                                           {5, IDS_EVENTRA_MB_PARTY}, {6, IDS_EVENTRA_MB_SPECIAL}};
        // Example: mode 2 under the first table gives its mode heading, a blank and the sleep
        // text, while mode 7 gives the unknown text.
        return Text(IDS_EVENTRA_MB_MODE) + L" " + TextOf(mode, kModes);
    }
    static const ValueText kModes[] = {{1, IDS_EVENTRA_MODE_DAY}, {2, IDS_EVENTRA_MODE_NIGHT},
                                       {3, IDS_EVENTRA_MODE_AWAY}, {4, IDS_EVENTRA_MODE_VACATION},
                                       {5, IDS_EVENTRA_MODE_DAY_INSTANT}, {6, IDS_EVENTRA_MODE_NIGHT_DELAYED}};
    return Text(IDS_EVENTRA_ARMED) + L" " + TextOf(mode, kModes);
}

// The name of the security code in the root object's Codes collection, looked up by the event's
// code value; any failed step gives an empty name.
std::wstring CodeName(IQXASystemSecurityEvent* security) {
    Variant code;
    if (FAILED(security->get_SecurityCode(code.Get()))) return {};
    ComPtr<IQXAServer> server;
    if (FAILED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, IID_IQXAServer,
                                server.ReceiveVoid())) || !server)
        return {};
    ComPtr<IDispatch> codes;
    if (FAILED(server->get_Codes(codes.Receive())) || !codes) return {};
    ComPtr<ICollection> collection;
    if (FAILED(codes->QueryInterface(IID_ICollection, collection.ReceiveVoid()))) return {};
    Variant missing, element;
    V_VT(missing.Get()) = VT_ERROR;
    V_ERROR(missing.Get()) = DISP_E_PARAMNOTFOUND;
    std::wstring name;
    HRESULT hr = collection->Item(*code.Get(), *missing.Get(), element.Get());
    // A failed Item call makes ElementName return false, which leaves name empty.
    ElementName(hr, *element.Get(), IID_IQXACollectionElement, &name);
    return name;
}

// Builds the text for one condition kind from resource strings and the event's fields; an unlisted
// kind, or an event without the kind's interface, gives little or no text.
std::wstring Describe(LONG kind, IUnknown* event) {
    std::wstring text;
    switch (kind) {
    case 1: {  // alarm
        static const ValueText kTypes[] = {{1, IDS_EVENTRA_ALARM_BURGLARY}, {2, IDS_EVENTRA_ALARM_FIRE},
                                           {3, IDS_EVENTRA_ALARM_GAS},      {4, IDS_EVENTRA_ALARM_AUXILIARY},
                                           {5, IDS_EVENTRA_ALARM_FREEZE},   {6, IDS_EVENTRA_ALARM_WATER},
                                           {7, IDS_EVENTRA_ALARM_DURESS},   {8, IDS_EVENTRA_ALARM_TEMPERATURE}};
        // Example: an area named Hall and alarm type 2 give "Hall ", the fire text, a blank and
        // the alarm text; without the alarm interface only a blank and the alarm text remain.
        if (auto alarm = As<IQXASystemAlarmEvent>(event)) {
            Variant area, type;
            std::wstring name;
            if (ElementName(alarm->get_Area(area.Get()), *area.Get(), IID_IQXAArea, &name)) text += name + L" ";
            text += TextOf(NumberOr(alarm->get_AlarmType(type.Get()), *type.Get(), -1), kTypes);
        }
        text += L" " + Text(IDS_EVENTRA_ALARM);
        break;
    }
    case 2: {  // all on / all off
        // Example: state 1 and an area named Garden give the on text, a blank, the all-units text
        // and then "Garden", with no blank before the name.
        if (auto allOnOff = As<IQXASystemAllOnOffEvent>(event)) {
            Variant state, area;
            text += TextOf(NumberOr(allOnOff->get_State(state.Get()), *state.Get(), -1), kOnOff);
            text += L" " + Text(IDS_EVENTRA_ALL_UNITS_IN_AREA);
            std::wstring name;
            if (ElementName(allOnOff->get_Area(area.Get()), *area.Get(), IID_IQXAArea, &name)) text += name;
        }
        break;
    }
    // These five kinds read their state from the event's Type rather than from a field of their
    // own. Example: Type 7 gives the battery text, a blank and the low text.
    case 4: {
        static const ValueText kStates[] = {{7, IDS_EVENTRA_LOW}, {8, IDS_EVENTRA_OK}};
        text = Text(IDS_EVENTRA_BATTERY) + L" " + TextOf(EventType(event), kStates);
        break;
    }
    case 5: {
        static const ValueText kStates[] = {{9, IDS_EVENTRA_TROUBLE}, {10, IDS_EVENTRA_OK}};
        text = Text(IDS_EVENTRA_DCM) + L" " + TextOf(EventType(event), kStates);
        break;
    }
    case 6: {
        static const ValueText kStates[] = {{11, IDS_EVENTRA_LOW}, {12, IDS_EVENTRA_MID},
                                            {13, IDS_EVENTRA_HIGH}, {14, IDS_EVENTRA_CRITICAL}};
        text = Text(IDS_EVENTRA_ENERGY_COST) + L" " + TextOf(EventType(event), kStates);
        break;
    }
    case 7: {
        if (auto macro = As<IQXASystemMacroEvent>(event)) {
            Variant button;
            std::wstring name;
            if (ElementName(macro->get_Button(button.Get()), *button.Get(), IID_IQXAButton, &name)) text += name + L" ";
        }
        text += Text(IDS_EVENTRA_MACRO_PRESSED);
        break;
    }
    case 8: {
        static const ValueText kStates[] = {{1, IDS_EVENTRA_PHONE_DEAD}, {2, IDS_EVENTRA_PHONE_RINGING},
                                            {3, IDS_EVENTRA_PHONE_OFF_HOOK}, {4, IDS_EVENTRA_PHONE_ON_HOOK}};
        text = Text(IDS_EVENTRA_PHONE_LINE) + L" " + TextOf(EventType(event), kStates);
        break;
    }
    case 9: {
        static const ValueText kStates[] = {{5, IDS_EVENTRA_OFF}, {6, IDS_EVENTRA_RESTORED}};
        text = Text(IDS_EVENTRA_AC_POWER) + L" " + TextOf(EventType(event), kStates);
        break;
    }
    case 10: {
        auto security = As<IQXASystemSecurityEvent>(event);
        if (!security) break;
        Variant area, mode;
        std::wstring name;
        if (ElementName(security->get_Area(area.Get()), *area.Get(), IID_IQXAArea, &name)) text += name + L" ";
        LONG m = NumberOr(security->get_SecurityMode(mode.Get()), *mode.Get(), -1);
        // Mode 0 ends the text at the disarmed word, with no mode block and no code name; an
        // unreadable mode falls back to -1 and gets the mode block with the unknown text.
        if (m == 0) {
            text += Text(IDS_EVENTRA_DISARMED);
            break;
        }
        text += SecurityModeBlock(m) + L" " + Text(IDS_EVENTRA_BY) + L" " + CodeName(security.Get());
        break;
    }
    case 11: {
        // The unit's name comes first when it can be read, then the changed-to text and the on/off
        // state.
        if (auto unitEvent = As<IQXASystemUnitEvent>(event)) {
            Variant unit, state;
            std::wstring name;
            if (ElementName(unitEvent->get_Unit(unit.Get()), *unit.Get(), IID_IQXAUnit, &name)) text += name + L" ";
            text += Text(IDS_EVENTRA_CHANGED_TO) + L" " +
                    TextOf(NumberOr(unitEvent->get_State(state.Get()), *state.Get(), -1), kOnOff);
        }
        break;
    }
    case 12: {
        auto x10 = As<IQXASystemX10Event>(event);
        if (!x10) break;
        VARIANT_BOOL allUnits = VARIANT_FALSE;
        // When all units are set, the unit name and the changed-to text are skipped; the on/off
        // state follows in either branch.
        if (SUCCEEDED(x10->get_AllUnits(&allUnits)) && allUnits == VARIANT_TRUE) {
            text += Text(IDS_EVENTRA_ALL_X10_UNITS);
        } else {
            text += Text(IDS_EVENTRA_X10) + L" ";
            Variant unit;
            if (SUCCEEDED(x10->get_Unit(unit.Get()))) {
                std::wstring name;
                // A readable unit that is not a unit element shows the unknown text in place of
                // its name.
                text += (ElementName(S_OK, *unit.Get(), IID_IQXAUnit, &name) ? name : Text(IDS_EVENTRA_UNKNOWN)) + L" ";
            }
            text += Text(IDS_EVENTRA_CHANGED_TO);
        }
        Variant state;
        text += L" " + TextOf(NumberOr(x10->get_State(state.Get()), *state.Get(), -1), kOnOff);
        break;
    }
    case 13: {
        if (auto zoneEvent = As<IQXASystemZoneEvent>(event)) {
            // State 0 reads secure and 1 reads not ready; any other value reads unknown.
            static const ValueText kStates[] = {{0, IDS_EVENTRA_ZONE_SECURE}, {1, IDS_EVENTRA_ZONE_NOT_READY}};
            Variant zone, state;
            std::wstring name;
            if (ElementName(zoneEvent->get_Zone(zone.Get()), *zone.Get(), IID_IQXAZone, &name)) text += name;
            text += L" " + Text(IDS_EVENTRA_CHANGED_TO) + L" " +
                    TextOf(NumberOr(zoneEvent->get_State(state.Get()), *state.Get(), -1), kStates);
        }
        break;
    }
    default:
        break;
    }
    return text;
}

}  // namespace

// No condition, or an empty text, gives S_OK with a null BSTR. The kind comes from the condition's
// Type, and 0 when that is unreadable, which Describe leaves empty.
STDMETHODIMP CEventRule::GenerateDescription(IUnknown* event, BSTR* description) {
    if (!description) return E_POINTER;
    *description = nullptr;
    ComPtr<IEventCondition> condition = Condition();
    if (!condition) return S_OK;
    Variant type;
    LONG kind = NumberOr(condition->get_Type(type.Get()), *type.Get(), 0);
    std::wstring text = Describe(kind, event);
    if (text.empty()) return S_OK;
    *description = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *description ? S_OK : E_OUTOFMEMORY;
}
