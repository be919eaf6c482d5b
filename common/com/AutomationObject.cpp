/*
 * Calls members of an IDispatch object by name, as a script does. From takes the object's
 * IDispatch and starts a new name table that copies share. Id answers from that table under its
 * lock and asks GetIDsOfNames only for names not yet answered, and it keeps unknown names too.
 * Invoke resolves the name, builds DISPPARAMS and turns an exception reply into its scode. Get,
 * Put and Call only choose the dispatch flags, and the typed getters convert or wrap what Get or
 * Call returns.
 */
#include "com/AutomationObject.h"

#include <string>
#include <utility>
#include <vector>

namespace velmora {

// What the object answered for each name asked so far (DISPID_UNKNOWN: not a member).
struct AutomationObject::Names {
    // Guards ids, which every copy of the object reaches through the shared names_.
    CritSec lock;
    // Searched linearly; an entry holding DISPID_UNKNOWN records a name the object denied.
    std::vector<std::pair<std::wstring, DISPID>> ids;
};

HRESULT AutomationObject::From(IUnknown* object, AutomationObject* out) {
    if (!out) return E_POINTER;
    // Emptied first, so any failure below leaves out without an object.
    out->Reset();
    if (!object) return E_POINTER;
    ComPtr<IDispatch> dispatch;
    RETURN_IF_FAILED(object->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()));
    if (!dispatch) return E_NOINTERFACE;
    // Each From starts an empty table: two From calls on one object resolve names apart, while
    // copies of one result share.
    auto names = std::make_shared<Names>();
    out->object_ = std::move(dispatch);
    out->names_ = std::move(names);
    return S_OK;
}

void AutomationObject::Reset() {
    object_.Reset();
    names_.reset();
}

HRESULT AutomationObject::Id(const wchar_t* name, DISPID* id) {
    // From sets names_ together with object_, so this check also covers the names_ dereferences
    // below.
    if (!object_) return E_POINTER;
    if (!name) return E_INVALIDARG;
    {
        CritSecLock hold(names_->lock);
        for (const auto& known : names_->ids)
            if (known.first == name) {
                *id = known.second;
                return known.second == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
            }
    }
    // Asked without the lock: the object may call out, and two threads asking alike agree.
    DISPID found = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &found);
    // Both answers are final about the name: kept as DISPID_UNKNOWN, so later asks for it fail
    // without a call.
    if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND) {
        found = DISPID_UNKNOWN;
    } else if (FAILED(hr)) {
        return hr;  // not an answer about the name: asked again next time
    }
    {
        CritSecLock hold(names_->lock);
        names_->ids.emplace_back(name, found);
    }
    *id = found;
    return found == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
}

bool AutomationObject::Has(const wchar_t* name) {
    DISPID id = DISPID_UNKNOWN;
    // False for an empty object, an unknown name, or a lookup that failed for another reason.
    return object_ && SUCCEEDED(Id(name, &id));
}

HRESULT AutomationObject::Invoke(const wchar_t* name, WORD flags, std::initializer_list<Variant> args,
                                 const Variant* value, VARIANT* result) {
    DISPID id = DISPID_UNKNOWN;
    RETURN_IF_FAILED(Id(name, &id));
    // Invoke takes the arguments last first; a put's value leads as the named argument.
    std::vector<VARIANT> given;
    given.reserve(args.size() + 1);
    // The VARIANT structs are copied bitwise, not with VariantCopy; nothing here clears them.
    if (value) given.push_back(*value->Get());
    // Example: args {a, b, c} with a put value v give given = [v, c, b, a], where v is the one
    // argument named DISPID_PROPERTYPUT.
    for (auto it = args.end(); it != args.begin();) given.push_back(*(--it)->Get());
    DISPID named = DISPID_PROPERTYPUT;
    // With no arguments rgvarg is null and the count is zero; the single named argument exists
    // only for a put.
    DISPPARAMS params = {given.empty() ? nullptr : given.data(), value ? &named : nullptr,
                         static_cast<UINT>(given.size()), value ? 1u : 0u};
    EXCEPINFO exception = {};
    UINT badArgument = 0;
    HRESULT hr = object_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &exception, &badArgument);
    if (hr == DISP_E_EXCEPTION) {
        // A callee may defer filling the exception, so it is filled before scode is read. An
        // exception whose scode is not a failure leaves hr as DISP_E_EXCEPTION.
        if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
        if (FAILED(exception.scode)) hr = exception.scode;
    }
    // The callee's strings belong to this caller; SysFreeString ignores the ones left null.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return hr;
}

HRESULT AutomationObject::Get(const wchar_t* name, VARIANT* result, std::initializer_list<Variant> args) {
    if (!result) return E_POINTER;
    VariantInit(result);
    // Both flags, so a member that is a method taking no arguments answers Get too.
    return Invoke(name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, args, nullptr, result);
}

HRESULT AutomationObject::Put(const wchar_t* name, const Variant& value, std::initializer_list<Variant> args) {
    HRESULT hr = Invoke(name, DISPATCH_PROPERTYPUT, args, &value, nullptr);
    // An object value may be taken only by reference, as scripts set it.
    if (hr == DISP_E_MEMBERNOTFOUND && value.Type() == VT_DISPATCH)
        hr = Invoke(name, DISPATCH_PROPERTYPUTREF, args, &value, nullptr);
    return hr;
}

HRESULT AutomationObject::Call(const wchar_t* name, std::initializer_list<Variant> args, VARIANT* result) {
    if (result) VariantInit(result);
    // A member whose result is used may be a method or an indexed property, as scripts see it.
    return Invoke(name, result ? DISPATCH_METHOD | DISPATCH_PROPERTYGET : DISPATCH_METHOD, args, nullptr, result);
}

HRESULT AutomationObject::GetLong(const wchar_t* name, long* value, std::initializer_list<Variant> args) {
    if (!value) return E_POINTER;
    Variant result;
    RETURN_IF_FAILED(Get(name, result.Receive(), args));
    Variant converted;
    // Example: a VT_BSTR answer of "42" becomes 42; an answer that does not convert returns the
    // conversion's failure and leaves *value unchanged.
    RETURN_IF_FAILED(VariantChangeType(converted.Receive(), result.Get(), 0, VT_I4));
    *value = V_I4(converted.Get());
    return S_OK;
}

HRESULT AutomationObject::GetString(const wchar_t* name, Bstr* value, std::initializer_list<Variant> args) {
    if (!value) return E_POINTER;
    Variant result;
    RETURN_IF_FAILED(Get(name, result.Receive(), args));
    // A null or empty answer gives an empty Bstr instead of going through VariantChangeType.
    if (result.Type() == VT_NULL || result.Type() == VT_EMPTY) {
        value->Reset();
        return S_OK;
    }
    Variant converted;
    RETURN_IF_FAILED(VariantChangeType(converted.Receive(), result.Get(), 0, VT_BSTR));
    value->Reset(V_BSTR(converted.Get()));
    V_VT(converted.Get()) = VT_EMPTY;  // the string is the caller's now
    return S_OK;
}

namespace {
HRESULT ObjectOf(const Variant& result, AutomationObject* object) {
    // VT_UNKNOWN is accepted too; From then asks it for IDispatch and fails with E_NOINTERFACE if
    // it has none.
    if ((result.Type() != VT_DISPATCH && result.Type() != VT_UNKNOWN) || !V_UNKNOWN(result.Get())) return E_POINTER;
    return AutomationObject::From(V_UNKNOWN(result.Get()), object);
}
}  // namespace

HRESULT AutomationObject::GetObject(const wchar_t* name, AutomationObject* object, std::initializer_list<Variant> args) {
    if (!object) return E_POINTER;
    object->Reset();
    Variant result;
    RETURN_IF_FAILED(Get(name, result.Receive(), args));
    return ObjectOf(result, object);
}

HRESULT AutomationObject::CallObject(const wchar_t* name, AutomationObject* object, std::initializer_list<Variant> args) {
    if (!object) return E_POINTER;
    object->Reset();
    Variant result;
    RETURN_IF_FAILED(Call(name, args, result.Receive()));
    return ObjectOf(result, object);
}

Variant AutomationObject::Long(long value) { return Variant(static_cast<LONG>(value)); }

Variant AutomationObject::Short(short value) {
    Variant v;
    V_VT(v.Get()) = VT_I2;
    V_I2(v.Get()) = value;
    return v;
}

Variant AutomationObject::Bool(bool value) {
    Variant v;
    V_VT(v.Get()) = VT_BOOL;
    V_BOOL(v.Get()) = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// A null pointer becomes an empty string argument, not a null one.
Variant AutomationObject::Text(const wchar_t* value) { return Variant(value ? value : L""); }

Variant AutomationObject::Object(IDispatch* value) {
    Variant v;
    V_VT(v.Get()) = VT_DISPATCH;
    V_DISPATCH(v.Get()) = value;
    // The variant takes a reference of its own; the caller's reference is untouched.
    if (value) value->AddRef();
    return v;
}

}  // namespace velmora
