// An automation object reached by member name, as a script reaches it: each name is resolved
// once with GetIDsOfNames and kept for the object (copies share what was resolved); every call
// goes through IDispatch::Invoke. Nothing depends on the object's vtable beyond IDispatch's own.
//
// Arguments are given first to last. A member that fails with an exception answers its scode.
#pragma once
#include "com/Holders.h"

#include <initializer_list>
#include <memory>

namespace velmora {

class AutomationObject {
public:
    AutomationObject() = default;
    // The object's IDispatch (QueryInterface); E_NOINTERFACE without one, E_POINTER for null.
    static HRESULT From(IUnknown* object, AutomationObject* out);

    explicit operator bool() const { return static_cast<bool>(object_); }
    IDispatch* Get() const { return object_.Get(); }
    void Reset();

    // Whether the object knows the member (the name is resolved and kept).
    bool Has(const wchar_t* name);

    // A property's value, or the result of a method called for it.
    HRESULT Get(const wchar_t* name, VARIANT* result, std::initializer_list<Variant> args = {});
    HRESULT Put(const wchar_t* name, const Variant& value, std::initializer_list<Variant> args = {});
    HRESULT Call(const wchar_t* name, std::initializer_list<Variant> args = {}, VARIANT* result = nullptr);

    // Typed results: converted from what the member answers.
    HRESULT GetLong(const wchar_t* name, long* value, std::initializer_list<Variant> args = {});
    HRESULT GetString(const wchar_t* name, Bstr* value, std::initializer_list<Variant> args = {});
    // An object-valued property or method result; a null object is E_POINTER.
    HRESULT GetObject(const wchar_t* name, AutomationObject* object, std::initializer_list<Variant> args = {});
    HRESULT CallObject(const wchar_t* name, AutomationObject* object, std::initializer_list<Variant> args = {});

    // Argument values.
    static Variant Long(long value);
    static Variant Short(short value);
    static Variant Bool(bool value);
    static Variant Text(const wchar_t* value);
    static Variant Object(IDispatch* value);

private:
    struct Names;
    HRESULT Id(const wchar_t* name, DISPID* id);
    HRESULT Invoke(const wchar_t* name, WORD flags, std::initializer_list<Variant> args, const Variant* value,
                   VARIANT* result);

    ComPtr<IDispatch> object_;
    std::shared_ptr<Names> names_;
};

}  // namespace velmora
