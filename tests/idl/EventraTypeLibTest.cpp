// The built type library EVENTRALib (as built, and as Eventra.dll carries it), read beside the
// service's QXACOMMSRVLib: the enumerations it repeats read as the service's library gives them,
// help strings included, and it declares the e-mail queue's records and interface on the queue's
// class with the layout the code hands over.
#include "Eventra.h"

#include <gtest/gtest.h>
#include <oleauto.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Reads the test program's command-line argument at index and widens it through the ANSI code
// page; a missing argument or a failed conversion gives an empty string, so the library load that
// uses it then fails in SetUp.
std::wstring Arg(size_t index) {
    const std::vector<std::string> args = ::testing::internal::GetArgvs();
    if (index >= args.size()) return L"";
    const std::string& a = args[index];
    // The buffer holds one wide unit per input byte, which is enough because each character takes
    // at least one byte; it is then cut to the count actually written.
    std::wstring w(a.size(), L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, a.c_str(), static_cast<int>(a.size()), &w[0], static_cast<int>(w.size()));
    w.resize(n > 0 ? n : 0);
    return w;
}
// Argument 0 is the program itself, so the paths follow it in this order: the built library, the
// service's library, then the DLL.
std::wstring EventraTlbPath() { return Arg(1); }
std::wstring ServiceTlbPath() { return Arg(2); }
std::wstring EventraDllPath() { return Arg(3); }

// Casts each UTF-16 unit to one char, so only ASCII text comes through unchanged; the result feeds
// trace messages and Describe's comparison strings.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Holds one COM reference and releases it when destroyed; operator& hands out the raw slot so an
// out-parameter fills it directly, and the conversion lets it pass wherever a bare interface
// pointer is expected.
template <class T>
struct Ptr {
    T* p = nullptr;
    ~Ptr() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    T** operator&() { return &p; }
    operator T*() const { return p; }
};

// Owns a BSTR that an out-parameter fills; SysFreeString does nothing on null, and str() reads
// null as empty.
struct Text {
    BSTR s = nullptr;
    ~Text() { SysFreeString(s); }
    std::wstring str() const { return s ? s : L""; }
};

// MEMBERID_NIL asks for the type's own name rather than a member's; the HRESULT is ignored, so a
// failed lookup reads as an empty name.
std::wstring NameOf(ITypeInfo* ti, MEMBERID id = MEMBERID_NIL) {
    Text name;
    ti->GetDocumentation(id, &name.s, nullptr, nullptr, nullptr);
    return name.str();
}

// Scans the library in index order for the first type of the given kind whose name matches
// exactly, case included, and returns it with a reference the caller must release; it returns null
// if nothing matches or the fetch fails.
ITypeInfo* FindType(ITypeLib* lib, const wchar_t* name, TYPEKIND kind) {
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND k;
        if (FAILED(lib->GetTypeInfoType(i, &k)) || k != kind) continue;
        Text n;
        lib->GetDocumentation(static_cast<INT>(i), &n.s, nullptr, nullptr, nullptr);
        if (n.str() != name) continue;
        ITypeInfo* ti = nullptr;
        lib->GetTypeInfo(i, &ti);
        return ti;
    }
    return nullptr;
}

class EventraTypeLib : public ::testing::Test {
protected:
    void SetUp() override {
        // REGKIND_NONE loads each library without registering it; the DLL path reads the library
        // embedded in the module. A failed ASSERT here stops the test before its body runs.
        ASSERT_EQ(S_OK, LoadTypeLibEx(EventraTlbPath().c_str(), REGKIND_NONE, &built_)) << Narrow(EventraTlbPath());
        ASSERT_EQ(S_OK, LoadTypeLibEx(EventraDllPath().c_str(), REGKIND_NONE, &carried_)) << Narrow(EventraDllPath());
        ASSERT_EQ(S_OK, LoadTypeLibEx(ServiceTlbPath().c_str(), REGKIND_NONE, &service_)) << Narrow(ServiceTlbPath());
    }
    Ptr<ITypeLib> built_, carried_, service_;
};

// Every enumerator of every enumeration: its name, value and help string as the service's
// library has them; none without its help string.
TEST_F(EventraTypeLib, RepeatedEnumerationsReadAsTheServicesLibraryWithTheirHelpStrings) {
    // The freshly built library and the copy inside the DLL must both pass the same checks.
    for (ITypeLib* lib : {built_.p, carried_.p}) {
        SCOPED_TRACE(lib == built_.p ? "built library" : "library in Eventra.dll");
        int enumerations = 0, enumerators = 0;
        for (UINT t = 0; t < lib->GetTypeInfoCount(); ++t) {
            TYPEKIND kind;
            ASSERT_EQ(S_OK, lib->GetTypeInfoType(t, &kind));
            if (kind != TKIND_ENUM) continue;
            Ptr<ITypeInfo> ours;
            ASSERT_EQ(S_OK, lib->GetTypeInfo(t, &ours));
            const std::wstring name = NameOf(ours);
            SCOPED_TRACE(Narrow(name));
            Ptr<ITypeInfo> theirs;
            // Matching is by name, so an enumeration that exists only in the service's library
            // goes unnoticed here, while one that exists only in ours fails.
            theirs.p = FindType(service_, name.c_str(), TKIND_ENUM);
            ASSERT_TRUE(theirs.p) << "an enumeration the service does not have";
            ++enumerations;
            TYPEATTR *a = nullptr, *b = nullptr;
            ASSERT_EQ(S_OK, ours->GetTypeAttr(&a));
            ASSERT_EQ(S_OK, theirs->GetTypeAttr(&b));
            const UINT vars = a->cVars;
            EXPECT_EQ(b->cVars, a->cVars);
            EXPECT_TRUE(IsEqualGUID(a->guid, b->guid));
            ours->ReleaseTypeAttr(a);
            theirs->ReleaseTypeAttr(b);
            // Enumerators are paired by position, so both libraries must list them in the same
            // order, not only with the same names.
            for (UINT i = 0; i < vars; ++i) {
                VARDESC *v = nullptr, *w = nullptr;
                ASSERT_EQ(S_OK, ours->GetVarDesc(i, &v));
                ASSERT_EQ(S_OK, theirs->GetVarDesc(i, &w));
                Text n1, d1, n2, d2;
                ours->GetDocumentation(v->memid, &n1.s, &d1.s, nullptr, nullptr);
                theirs->GetDocumentation(w->memid, &n2.s, &d2.s, nullptr, nullptr);
                SCOPED_TRACE(Narrow(n1.str()));
                EXPECT_EQ(n2.str(), n1.str());
                // VarCmp compares the two constants as variants; VARCMP_EQ means their values are
                // equal.
                EXPECT_EQ(VARCMP_EQ, VarCmp(v->lpvarValue, w->lpvarValue, LOCALE_USER_DEFAULT, 0));
                EXPECT_FALSE(d1.str().empty()) << "no help string";
                EXPECT_EQ(d2.str(), d1.str());
                ++enumerators;
                ours->ReleaseVarDesc(v);
                theirs->ReleaseVarDesc(w);
            }
        }
        // These counts stop an empty or enumeration-free library from passing without a single
        // comparison.
        EXPECT_GT(enumerations, 0);
        EXPECT_GT(enumerators, 0);
    }
}

// A record's field: its name, type (the record it names, for a user-defined one) and offset.
struct Field {
    std::wstring name;
    VARTYPE vt;
    std::wstring record;
    ULONG offset;
};

// Lists a record's fields in index order; a failed attribute read gives an empty list and a failed
// field read skips that field, and either one then shows up as a mismatch in the comparison.
std::vector<Field> FieldsOf(ITypeInfo* ti) {
    std::vector<Field> fields;
    TYPEATTR* a = nullptr;
    if (FAILED(ti->GetTypeAttr(&a))) return fields;
    const UINT vars = a->cVars;
    ti->ReleaseTypeAttr(a);
    for (UINT i = 0; i < vars; ++i) {
        VARDESC* v = nullptr;
        if (FAILED(ti->GetVarDesc(i, &v))) continue;
        Field f{NameOf(ti, v->memid), v->elemdescVar.tdesc.vt, L"", v->oInst};
        if (f.vt == VT_USERDEFINED) {
            Ptr<ITypeInfo> named;
            // The reference is resolved to the named type, so the comparison checks which record
            // the field holds, not just VT_USERDEFINED.
            if (SUCCEEDED(ti->GetRefTypeInfo(v->elemdescVar.tdesc.hreftype, &named))) f.record = NameOf(named);
        }
        fields.push_back(f);
        ti->ReleaseVarDesc(v);
    }
    return fields;
}

// Flattens the fields into one string so a single EXPECT_EQ shows the whole difference; the first
// entry field, cbSize of VT_UI4 (19) at offset 0, reads "cbSize 19 @0; ".
std::string Describe(const std::vector<Field>& fields) {
    std::string s;
    for (const Field& f : fields)
        s += Narrow(f.name) + " " + std::to_string(f.vt) + (f.record.empty() ? "" : " " + Narrow(f.record)) + " @" +
             std::to_string(f.offset) + "; ";
    return s;
}

TEST_F(EventraTypeLib, TheQueuesRecordsAndInterfaceAreOnItsClass) {
    // Expected offsets and sizes come from the compiler's layout of the header's structures, so
    // the library must describe exactly what the code passes in memory.
    const std::vector<Field> entry = {
        {L"cbSize", VT_UI4, L"", offsetof(_tagEMAILQUEUEENTRY, cbSize)},
        {L"bstrFrom", VT_BSTR, L"", offsetof(_tagEMAILQUEUEENTRY, bstrFrom)},
        {L"bstrTo", VT_BSTR, L"", offsetof(_tagEMAILQUEUEENTRY, bstrTo)},
        {L"bstrSubject", VT_BSTR, L"", offsetof(_tagEMAILQUEUEENTRY, bstrSubject)},
        {L"bstrBody", VT_BSTR, L"", offsetof(_tagEMAILQUEUEENTRY, bstrBody)},
        {L"vbHTML", VT_BOOL, L"", offsetof(_tagEMAILQUEUEENTRY, vbHTML)},
        {L"vbUseSMTPServer", VT_BOOL, L"", offsetof(_tagEMAILQUEUEENTRY, vbUseSMTPServer)},
        {L"eqesSMTPInfo", VT_USERDEFINED, L"_tagEMAILQUEUENTRYSMTPSERVER", offsetof(_tagEMAILQUEUEENTRY, eqesSMTPInfo)},
        {L"cRetries", VT_UI4, L"", offsetof(_tagEMAILQUEUEENTRY, cRetries)},
    };
    const std::vector<Field> server = {
        {L"bstrServer", VT_BSTR, L"", offsetof(_tagEMAILQUEUENTRYSMTPSERVER, bstrServer)},
        {L"wPort", VT_UI2, L"", offsetof(_tagEMAILQUEUENTRYSMTPSERVER, wPort)},
        {L"bstrUserName", VT_BSTR, L"", offsetof(_tagEMAILQUEUENTRYSMTPSERVER, bstrUserName)},
        {L"bstrPassword", VT_BSTR, L"", offsetof(_tagEMAILQUEUENTRYSMTPSERVER, bstrPassword)},
    };
    const struct {
        const wchar_t* name;
        const std::vector<Field>* fields;
        size_t size;
    } records[] = {{L"_tagEMAILQUEUEENTRY", &entry, sizeof(_tagEMAILQUEUEENTRY)},
                   {L"_tagEMAILQUEUENTRYSMTPSERVER", &server, sizeof(_tagEMAILQUEUENTRYSMTPSERVER)}};
    for (ITypeLib* lib : {built_.p, carried_.p}) {
        SCOPED_TRACE(lib == built_.p ? "built library" : "library in Eventra.dll");
        for (const auto& r : records) {
            SCOPED_TRACE(Narrow(r.name));
            Ptr<ITypeInfo> record;
            record.p = FindType(lib, r.name, TKIND_RECORD);
            ASSERT_TRUE(record.p) << "no such record";
            // Comparing the two descriptions checks names, order, types, nested record names and
            // offsets together.
            EXPECT_EQ(Describe(*r.fields), Describe(FieldsOf(record)));
            TYPEATTR* a = nullptr;
            ASSERT_EQ(S_OK, record->GetTypeAttr(&a));
            // cbSizeInstance must equal sizeof, which also catches a difference in trailing
            // padding that no offset shows.
            EXPECT_EQ(r.size, static_cast<size_t>(a->cbSizeInstance)) << "the size the code hands over";
            record->ReleaseTypeAttr(a);
        }

        // IEmailQueue: IUnknown and one method taking the record by pointer.
        Ptr<ITypeInfo> queue;
        // The interface is looked up by the IID from the header, so the library's GUID must agree
        // with the code's.
        ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(IID_IEmailQueue, &queue));
        EXPECT_EQ(L"IEmailQueue", NameOf(queue));
        TYPEATTR* a = nullptr;
        ASSERT_EQ(S_OK, queue->GetTypeAttr(&a));
        EXPECT_EQ(TKIND_INTERFACE, a->typekind);
        EXPECT_EQ(1, a->cFuncs);
        // None of the dual, automation-compatible or dispatchable flags may be set, so the
        // interface stays a plain custom vtable interface.
        EXPECT_EQ(0, a->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE));
        queue->ReleaseTypeAttr(a);
        HREFTYPE baseRef = 0;
        Ptr<ITypeInfo> base;
        ASSERT_EQ(S_OK, queue->GetRefTypeOfImplType(0, &baseRef));
        ASSERT_EQ(S_OK, queue->GetRefTypeInfo(baseRef, &base));
        EXPECT_EQ(L"IUnknown", NameOf(base));
        FUNCDESC* f = nullptr;
        ASSERT_EQ(S_OK, queue->GetFuncDesc(0, &f));
        EXPECT_EQ(L"SendEmail", NameOf(queue, f->memid));
        // IUnknown's three methods fill the first three vtable slots, so SendEmail sits three
        // pointers in: 24 bytes on 64-bit, 12 on 32-bit.
        EXPECT_EQ(3 * static_cast<int>(sizeof(void*)), f->oVft) << "the first method after IUnknown's";
        ASSERT_EQ(1, f->cParams);
        const TYPEDESC& param = f->lprgelemdescParam[0].tdesc;
        // Only the direction bits are masked, so the parameter must be in only, neither in-out nor
        // out.
        EXPECT_EQ(PARAMFLAG_FIN, f->lprgelemdescParam[0].paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT));
        ASSERT_EQ(VT_PTR, param.vt);
        ASSERT_EQ(VT_USERDEFINED, param.lptdesc->vt);
        Ptr<ITypeInfo> pointee;
        ASSERT_EQ(S_OK, queue->GetRefTypeInfo(param.lptdesc->hreftype, &pointee));
        EXPECT_EQ(L"_tagEMAILQUEUEENTRY", NameOf(pointee));
        queue->ReleaseFuncDesc(f);

        // The class names it as its default interface.
        Ptr<ITypeInfo> coclass;
        ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(CLSID_EmailQueue, &coclass));
        EXPECT_EQ(L"EmailQueue", NameOf(coclass));
        ASSERT_EQ(S_OK, coclass->GetTypeAttr(&a));
        EXPECT_EQ(TKIND_COCLASS, a->typekind);
        // There must be exactly one implemented interface, and its flags must be exactly default,
        // with no source or restricted bit.
        ASSERT_EQ(1, a->cImplTypes);
        coclass->ReleaseTypeAttr(a);
        INT flags = 0;
        HREFTYPE implRef = 0;
        Ptr<ITypeInfo> impl;
        ASSERT_EQ(S_OK, coclass->GetImplTypeFlags(0, &flags));
        EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT, flags);
        ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(0, &implRef));
        ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(implRef, &impl));
        EXPECT_EQ(L"IEmailQueue", NameOf(impl));
    }
}

}  // namespace
