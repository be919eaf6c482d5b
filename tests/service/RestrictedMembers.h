// The members a type library keeps from scripts (restricted or hidden), read from the library
// itself, and a way to call each one, empty-handed, through the vtable or through IDispatch of an
// object in another process.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

struct RestrictedMember {
    IID iid;                    // the interface that declares it
    std::wstring interfaceName;
    std::wstring name;
    MEMBERID id;
    INVOKEKIND kind;
    SHORT vtableOffset;
    // Each parameter's type and whether it is an out parameter (a retval too).
    std::vector<VARTYPE> types;
    std::vector<USHORT> flags;

    std::wstring Label() const;
};

// Every restricted or hidden member an interface of `library` declares itself (the standard
// enumerator `_NewEnum` aside: it is the scripts' For Each), in library order.
std::vector<RestrictedMember> RestrictedMembersOf(ITypeLib* library);

// The member called on `object` (asked for the member's interface) through its vtable: zero or
// empty values in, out parameters into buffers of this function's. The member's own result.
HRESULT CallThroughVtable(IUnknown* object, const RestrictedMember& member);
// The same through IDispatch::Invoke by the member's id; an exception's code when it raises one.
HRESULT CallThroughDispatch(IDispatch* object, const RestrictedMember& member);
