// The e-mail actions in-process: the action list read from the registry, the queue entry an
// action hands over, the exact text and HTML bodies, the queue's retries with a short pause,
// and the HTML status summary from an object model of our own, compared as a whole.
#include "EmailQueue.h"
#include "EventEmailHandler.h"
#include "EventHandlers.h"
#include "StatusSummary.h"
#include "EventraTestSupport.h"
#include "FakeRule.h"
#include "EventraRules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using velmora::Bstr;
using velmora::ComObject;
using velmora::ComPtr;
using velmora::Variant;
using email_detail::HtmlEscape;

namespace {

// --- an object model of our own: properties by name, collection items, extra interfaces ---

class FakeObject final : public IDispatch {
public:
    // Ordered name and value pairs. A property's DISPID is its index plus one, so the second Set
    // call on an object is DISPID 2. A name is matched without regard to case, and only its first
    // entry is ever reached.
    std::vector<std::pair<std::wstring, Variant>> props;
    // The members of a collection, addressed from 1 by Invoke with DISPID_VALUE, so Item(1) is
    // items[0].
    std::vector<ComPtr<IDispatch>> items;
    // When set, the name Count resolves to the reserved DISPID 999 before props is searched.
    // DISPID_VALUE then indexes items instead of reading the Name property.
    bool collection = false;
    std::vector<IID> answers;  // interfaces answered with this IDispatch

    // Appends and never replaces, and returns *this so property settings can be chained on one
    // line.
    FakeObject& Set(const wchar_t* name, const Variant& v) {
        props.emplace_back(name, v);
        return *this;
    }
    // Stores a child object as VT_DISPATCH and adds a reference for the stored value. The caller
    // keeps its own reference, which is why the tests release their collections after setting
    // them.
    FakeObject& Set(const wchar_t* name, FakeObject* object) {
        Variant v;
        V_VT(v.Get()) = VT_DISPATCH;
        V_DISPATCH(v.Get()) = object;
        object->AddRef();
        return Set(name, v);
    }

    // Clears *ppv first, so a refused interface leaves the caller with null and E_NOINTERFACE.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        bool ok = riid == IID_IUnknown || riid == IID_IDispatch;
        // Each IID listed in answers is accepted next to IUnknown and IDispatch. The same
        // IDispatch pointer is returned for all of them, so an event object can pass a caller's
        // interface check while still only answering by name.
        for (const IID& iid : answers) ok = ok || riid == iid;
        if (!ok) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    // refs_ starts at 1, so an object made with new already holds its creator's reference.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // Deletes the object when the count reaches zero. The returned count is read from the local
    // copy, never from the deleted object.
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (!n) delete this;
        return n;
    }
    // Reports no type information, so callers can reach members only by name through
    // GetIDsOfNames.
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Only names[0] is resolved. For example, with props {Name, ID} the name "id" gives DISPID 2.
    // On a collection, Count is answered before props is searched.
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        if (collection && _wcsicmp(names[0], L"Count") == 0) {
            ids[0] = 999;
            return S_OK;
        }
        for (size_t i = 0; i < props.size(); ++i) {
            if (_wcsicmp(props[i].first.c_str(), names[0]) == 0) {
                ids[0] = static_cast<DISPID>(i + 1);
                return S_OK;
            }
        }
        // An absent name fails here. The status summary treats this as a property that cannot be
        // read, as with the Porch sensor that has no Type.
        return DISP_E_UNKNOWNNAME;
    }
    // The call flags are ignored, so a property get and a method call on the same DISPID behave
    // alike.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override {
        // The reserved DISPID from GetIDsOfNames returns the current number of items as VT_I4.
        if (id == 999) {
            V_VT(result) = VT_I4;
            V_I4(result) = static_cast<LONG>(items.size());
            return S_OK;
        }
        // The index must be the only argument and may be any variant that converts to VT_I4, such
        // as the string "2". Other argument shapes give DISP_E_BADPARAMCOUNT.
        if (id == DISPID_VALUE && collection) {
            Variant index;
            if (!params || params->cArgs != 1 ||
                FAILED(VariantChangeType(index.Get(), &params->rgvarg[0], 0, VT_I4)))
                return DISP_E_BADPARAMCOUNT;
            LONG i = V_I4(index.Get());
            // Indexes run from 1 to the item count. Both 0 and count plus 1 give E_INVALIDARG.
            if (i < 1 || i > static_cast<LONG>(items.size())) return E_INVALIDARG;
            V_VT(result) = VT_DISPATCH;
            V_DISPATCH(result) = items[i - 1].Get();
            // The result carries its own reference for the caller to release, separate from the
            // one items keeps.
            V_DISPATCH(result)->AddRef();
            return S_OK;
        }
        // The default value of a plain object is its Name property. If there is no Name, DispidOf
        // returns 0 and the range check below reports DISP_E_MEMBERNOTFOUND.
        if (id == DISPID_VALUE) id = DispidOf(L"Name");
        if (id < 1 || id > static_cast<DISPID>(props.size())) return DISP_E_MEMBERNOTFOUND;
        const Variant& v = props[id - 1].second;
        if (v.Type() == VT_ERROR) return V_ERROR(v.Get());  // a failing read
        // VariantCopy gives the caller an independent copy. The const_cast is needed only because
        // VariantCopy declares its source as non-const.
        return VariantCopy(result, const_cast<VARIANT*>(v.Get()));
    }

private:
    // Goes through GetIDsOfNames, so the same case-insensitive, first-match rule applies.
    DISPID DispidOf(const wchar_t* name) {
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        return SUCCEEDED(GetIDsOfNames(IID_NULL, names, 1, 0, &id)) ? id : 0;
    }
    // Atomic because the concurrency test adds and drops references from several threads at once.
    std::atomic<ULONG> refs_{1};
};

// Each member's creation reference is dropped once items holds it, leaving the collection as its
// owner. Callers pass freshly made members and do not release them again.
FakeObject* Collection(std::initializer_list<FakeObject*> members) {
    FakeObject* c = new FakeObject;
    c->collection = true;
    for (FakeObject* m : members) {
        c->items.emplace_back(static_cast<IDispatch*>(m));
        m->Release();
    }
    return c;
}

// VT_NULL stands for a property that exists but holds no value, such as a nameless area's Name.
Variant Null() {
    Variant v;
    V_VT(v.Get()) = VT_NULL;
    return v;
}
// VARIANT_TRUE is -1, not 1. The queue test relies on this difference when it sets vbUseSMTPServer
// to 1.
Variant Bool(bool b) {
    Variant v;
    V_VT(v.Get()) = VT_BOOL;
    V_BOOL(v.Get()) = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// 2026-12-14 21:05 as an automation date.
double Evening() {
    // The fields follow the SYSTEMTIME order: year, month, day of week, day, hour, minute, second,
    // milliseconds. The result is a day count whose fraction holds the time of day.
    SYSTEMTIME st = {2026, 12, 1, 14, 21, 5, 0, 0};
    double d = 0;
    SystemTimeToVariantTime(&st, &d);
    return d;
}

// Compares the user's default LCID with one fixed value. Tests whose expected strings depend on
// locale date and time formatting skip when it differs.
bool UserLocaleIsUs() { return GetUserDefaultLCID() == 0x0409; }

class EmailActions : public ::testing::Test {
protected:
    // The module is started once for the whole suite, before any test in the fixture runs.
    static void SetUpTestSuite() { StartEventraModule(); }
};

// Create returns the object with one reference. The ComPtr takes its own, and the creation
// reference is released, so the object lives exactly as long as the returned pointer.
template <class T>
ComPtr<ComObject<T>> Make() {
    ComObject<T>* object = nullptr;
    EXPECT_EQ(S_OK, ComObject<T>::Create(&object));
    ComPtr<ComObject<T>> out(object);
    object->Release();
    return out;
}

// --- the action list --------------------------------------------------------------------------

class HandlerKey {
public:
    // Creates a subkey named name under kEventHandlersKey with display as its default value. The
    // size counts the terminator in bytes: "Junk" gives (4 + 1) * 2 = 10.
    explicit HandlerKey(const std::wstring& name, const wchar_t* display) : name_(name) {
        HKEY key;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kEventHandlersKey) + L"\\" + name).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(display),
                       static_cast<DWORD>((wcslen(display) + 1) * 2));
        RegCloseKey(key);
    }
    // Deletes only this subkey, so each test's registrations disappear when the test's scope ends.
    ~HandlerKey() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kEventHandlersKey) + L"\\" + name_).c_str()); }

private:
    std::wstring name_;
};

// The braced GUID form is 38 characters plus a terminator, which fits the 40-character buffer.
std::wstring GuidText(REFCLSID clsid) {
    wchar_t text[40];
    StringFromGUID2(clsid, text, 40);
    return text;
}

TEST_F(EmailActions, TheActionListSkipsJunkAndFindsEachEmailActionByItsOwnName) {
    // Two classes register the same display text "Send Email", and a name that is not a GUID sits
    // among them. The list still has to yield an action for each name asked.
    HandlerKey one(GuidText(CLSID_EventEmailHandler), L"Send Email (Plain Text)");
    HandlerKey junk(L"{not-a-class}", L"Junk");
    HandlerKey two(GuidText(CLSID_EventEmailHandler2), L"Send Email");
    HandlerKey three(GuidText(CLSID_EventEmailHandler3), L"Send Email");
    ComPtr<ComObject<CEventHandlers>> list;
    ASSERT_EQ(S_OK, ComObject<CEventHandlers>::Create(list.Receive()));
    Variant count;
    ASSERT_EQ(S_OK, list->get_Count(count.Get()));
    ASSERT_GE(V_I4(count.Get()), 3);

    // The name asked is matched without regard to case. The expected name is what the handler's
    // get_Name reports, not the registry text: asking "Send Email (Old)" finds the second class
    // even though its key says "Send Email".
    struct Case {
        const wchar_t* asked;
        const wchar_t* name;
        const CLSID* clsid;
    } cases[] = {
        {L"send email (plain text)", L"Send Email (Plain Text)", &CLSID_EventEmailHandler},
        {L"Send Email (Old)", L"Send Email (Old)", &CLSID_EventEmailHandler2},
        {L"Send Email", L"Send Email", &CLSID_EventEmailHandler3},
        {L"SEND EMAIL", L"Send Email", &CLSID_EventEmailHandler3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.asked, c.asked + wcslen(c.asked)));
        Variant item;
        // The name goes in as the index argument, and the second argument is an explicitly missing
        // variant.
        ASSERT_EQ(S_OK, list->Item(*Text(c.asked).Get(), *Missing().Get(), item.Get()));
        ComPtr<IEventHandler> handler;
        ASSERT_EQ(S_OK, V_DISPATCH(item.Get())->QueryInterface(IID_IEventHandler, handler.ReceiveVoid()));
        Bstr name;
        ASSERT_EQ(S_OK, handler->get_Name(name.Receive()));
        EXPECT_STREQ(c.name, name.Get());
        ComPtr<IPersistStream> persist;
        ASSERT_EQ(S_OK, handler->QueryInterface(IID_IPersistStream, persist.ReceiveVoid()));
        CLSID clsid;
        persist->GetClassID(&clsid);
        EXPECT_TRUE(IsEqualCLSID(*c.clsid, clsid));
    }
    Variant item;
    // A name that matches nothing gives E_INVALIDARG, while a number outside 1..Count gives
    // E_FAIL, as the last two checks show.
    EXPECT_EQ(E_INVALIDARG, list->Item(*Text(L"Send Mail").Get(), *Missing().Get(), item.Get()));

    // Safe for untrusted callers: the enabled bits are the ones a caller set, under its mask.
    DWORD supported = 0, enabled = 7;
    // enabled starts at 7 to show that the call overwrites it with the caller-set bits, which are
    // none yet.
    EXPECT_EQ(S_OK, list->GetInterfaceSafetyOptions(IID_IEventHandlers, &supported, &enabled));
    EXPECT_EQ(static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER), supported);
    EXPECT_EQ(0u, enabled);
    // Only the untrusted-caller bit is supported. Asking for untrusted-data safety fails with
    // E_FAIL and changes nothing.
    EXPECT_EQ(E_FAIL, list->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA, 0));
    EXPECT_EQ(S_OK, list->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                    INTERFACESAFE_FOR_UNTRUSTED_CALLER));
    list->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled);
    EXPECT_EQ(static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER), enabled);
    // An interface the list does not expose is refused by both calls, and the get also resets
    // supported to 0.
    EXPECT_EQ(E_NOINTERFACE, list->SetInterfaceSafetyOptions(IID_IPersistStream, 0, 0));
    EXPECT_EQ(E_NOINTERFACE, list->GetInterfaceSafetyOptions(IID_IPersistStream, &supported, &enabled));
    EXPECT_EQ(0u, supported);
    EXPECT_EQ(E_FAIL, list->Item(*Num(0).Get(), *Missing().Get(), item.Get()));
    EXPECT_EQ(E_FAIL, list->Item(*Num(V_I4(count.Get()) + 1).Get(), *Missing().Get(), item.Get()));
}

// --- the queue entry --------------------------------------------------------------------------

struct Entry {
    // Receives the entry for subject "S" and body "B". The checks read it through operator->,
    // because EmailQueueEntry owns the filled struct.
    EmailQueueEntry e;
    // A template, so one helper covers each of the three handler classes, which share no base type
    // here.
    template <class H>
    explicit Entry(H* handler) {
        EXPECT_EQ(S_OK, handler->FillEntry(L"S", L"B", &e));
    }
};

TEST_F(EmailActions, TheQueueEntryFollowsTheSettings) {
    auto third = Make<CEventEmailHandler3>();
    third->put_EmailName(Bstr(L"alarm@home.test").Get());
    third->put_SMTPServer(Bstr(L"127.0.0.1").Get());
    // The setter accepts a LONG, but the entry's wPort is 16 bits, so an out-of-range port is
    // reduced modulo 65536.
    third->put_SMTPServerPort(70000);
    third->put_UserName(Bstr(L"user").Get());
    third->put_Password(Bstr(L"s3cret").Get());
    // Email type 2 selects the HTML body, which shows up as vbHTML being true below.
    third->put_EmailType(*Num(2).Get());
    {
        Entry entry(third.Get());
        EXPECT_EQ(sizeof(_tagEMAILQUEUEENTRY), entry.e->cbSize);
        EXPECT_STREQ(L"alarm@home.test", entry.e->bstrFrom);
        EXPECT_STREQ(L"alarm@home.test", entry.e->bstrTo);
        EXPECT_EQ(VARIANT_TRUE, entry.e->vbHTML);
        EXPECT_EQ(VARIANT_TRUE, entry.e->vbUseSMTPServer);
        EXPECT_STREQ(L"127.0.0.1", entry.e->eqesSMTPInfo.bstrServer);
        EXPECT_EQ(4464, entry.e->eqesSMTPInfo.wPort);  // 70000 - 65536
        EXPECT_STREQ(L"user", entry.e->eqesSMTPInfo.bstrUserName);
        EXPECT_STREQ(L"s3cret", entry.e->eqesSMTPInfo.bstrPassword);
        // A freshly filled entry has used none of its retries.
        EXPECT_EQ(0u, entry.e->cRetries);
    }
    // An empty server means the recipient domain's mail exchanger: nothing of the server passes.
    third->put_SMTPServer(Bstr(L"").Get());
    {
        Entry entry(third.Get());
        EXPECT_EQ(VARIANT_FALSE, entry.e->vbUseSMTPServer);
        EXPECT_EQ(nullptr, entry.e->eqesSMTPInfo.bstrServer);
        EXPECT_EQ(0, entry.e->eqesSMTPInfo.wPort);
        EXPECT_EQ(nullptr, entry.e->eqesSMTPInfo.bstrUserName);
        EXPECT_EQ(nullptr, entry.e->eqesSMTPInfo.bstrPassword);
    }
    // The plain-text action: port 25, no credentials, never HTML.
    auto first = Make<CEventEmailHandler>();
    // The plain-text class is never given a port or credentials, yet its entry still carries port
    // 25.
    first->put_SMTPServer(Bstr(L"mail.home.test").Get());
    {
        Entry entry(first.Get());
        EXPECT_EQ(VARIANT_FALSE, entry.e->vbHTML);
        EXPECT_EQ(VARIANT_TRUE, entry.e->vbUseSMTPServer);
        EXPECT_EQ(25, entry.e->eqesSMTPInfo.wPort);
        EXPECT_EQ(nullptr, entry.e->eqesSMTPInfo.bstrUserName);
    }
    // HTML only for type 2: a string holding the digit converts; letters fail and change nothing.
    auto second = Make<CEventEmailHandler2>();
    // A string holding a digit is converted, and the stored type reads back as VT_I4 rather than
    // as the string.
    EXPECT_EQ(S_OK, second->put_EmailType(*Text(L"2").Get()));
    Variant type;
    second->get_EmailType(type.Get());
    EXPECT_EQ(VT_I4, type.Type());
    EXPECT_TRUE(second->SendsHtml());
    // A failed conversion leaves the earlier type 2 in place, so HTML stays selected.
    EXPECT_TRUE(FAILED(second->put_EmailType(*Text(L"html").Get())));
    EXPECT_TRUE(second->SendsHtml());
    // Any type other than 2, such as 3, selects the plain body.
    second->put_EmailType(*Num(3).Get());
    EXPECT_FALSE(second->SendsHtml());
    // CreateNew gives the start values, not this one's.
    ComPtr<IDispatch> fresh;
    ASSERT_EQ(S_OK, third->CreateNew(fresh.Receive()));
    ComPtr<IEventEmailHandler3> copy;
    ASSERT_EQ(S_OK, fresh->QueryInterface(IID_IEventEmailHandler3, copy.ReceiveVoid()));
    Bstr name;
    LONG port = 0;
    copy->get_EmailName(name.Receive());
    copy->get_SMTPServerPort(&port);
    EXPECT_EQ(nullptr, name.Get());
    EXPECT_EQ(25, port);
}

// Save with TRUE writes every member. Load then replaces every member: back's user name "someone"
// becomes null, because the saved user name was never set.
TEST_F(EmailActions, TheThirdActionSavesItsMembersAndANullUserNameStaysNull) {
    auto third = Make<CEventEmailHandler3>();
    third->put_EmailName(Bstr(L"a@b.test").Get());
    third->put_SMTPServer(Bstr(L"127.0.0.1").Get());
    third->put_SMTPServerPort(2525);
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
    ASSERT_EQ(S_OK, static_cast<IPersistStream*>(third.Get())->Save(stream.Get(), TRUE));
    LARGE_INTEGER zero = {};
    // Save leaves the stream positioned at its end, so it has to be rewound before Load can read
    // from the start.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    auto back = Make<CEventEmailHandler3>();
    back->put_UserName(Bstr(L"someone").Get());
    ASSERT_EQ(S_OK, static_cast<IPersistStream*>(back.Get())->Load(stream.Get()));
    Bstr user, server, email;
    LONG port = 0;
    back->get_UserName(user.Receive());
    back->get_SMTPServer(server.Receive());
    back->get_EmailName(email.Receive());
    back->get_SMTPServerPort(&port);
    EXPECT_EQ(nullptr, user.Get());
    EXPECT_STREQ(L"127.0.0.1", server.Get());
    EXPECT_STREQ(L"a@b.test", email.Get());
    EXPECT_EQ(2525, port);
}

// Scripts set an action's settings on their threads while the firing thread copies them for the
// queue and the rule file's save writes them: every copy is whole, one of the values that were set.
TEST_F(EmailActions, SettingsChangedWhileTheActionFiresAreCopiedWhole) {
    auto action = Make<CEventEmailHandler3>();
    using Pair = std::array<std::wstring, 2>;
    // The two values of each pair differ in length, so a copy mixed from both writes, or cut off
    // partway, would match neither.
    const Pair names = {L"first@home.test", L"second.with.a.longer.name@home.test"};
    const Pair servers = {L"127.0.0.1", L"mail.with.a.longer.name.home.test"};
    const Pair users = {L"mailer", L"another-user-with-a-longer-name"};
    const Pair passwords = {L"s3cret", L"a-password-longer-than-the-first"};
    auto set = [&](int i) {
        action->put_EmailName(Bstr(names[i].c_str()).Get());
        action->put_SMTPServer(Bstr(servers[i].c_str()).Get());
        action->put_UserName(Bstr(users[i].c_str()).Get());
        action->put_Password(Bstr(passwords[i].c_str()).Get());
        action->put_EmailType(*Num(i + 1).Get());
        action->put_SMTPServerPort(i ? 2525 : 25);
    };
    // A null string never counts as one of the values, so a copy that lost a field also fails the
    // check.
    auto oneOf = [](const Pair& values, BSTR got) { return got && (values[0] == got || values[1] == got); };
    set(0);
    // set(0) has already run before the threads start, so every field holds one of its two values
    // from the first read.
    std::atomic<bool> stop{false};
    std::atomic<long> broken{0}, copies{0}, saves{0};
    // Alternates between the two value sets on every pass until stop is raised. Each thread first
    // joins the multithreaded apartment.
    std::thread setter([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (int i = 0; !stop; ++i) set(i & 1);
        CoUninitialize();
    });
    // The firing thread's copy for the queue.
    std::thread firing([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        while (!stop) {
            EmailQueueEntry entry;
            // Each field is checked against its own pair. A copy whose fields come from different
            // set calls still passes, since the setter changes the fields one after another.
            const bool whole = SUCCEEDED(action->FillEntry(L"S", L"B", &entry)) && oneOf(names, entry->bstrFrom) &&
                               oneOf(names, entry->bstrTo) && oneOf(servers, entry->eqesSMTPInfo.bstrServer) &&
                               oneOf(users, entry->eqesSMTPInfo.bstrUserName) &&
                               oneOf(passwords, entry->eqesSMTPInfo.bstrPassword);
            if (!whole) ++broken;
            ++copies;
        }
        CoUninitialize();
    });
    // The rule file's save, read back by another action.
    std::thread saving([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        while (!stop) {
            ComPtr<IStream> stream;
            CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
            ComObject<CEventEmailHandler3>* back = nullptr;
            // Save with FALSE keeps the action's dirty state. A fresh third action then loads the
            // bytes, so the save is checked through what it reads back as.
            bool whole = SUCCEEDED(static_cast<IPersistStream*>(action.Get())->Save(stream.Get(), FALSE)) &&
                         SUCCEEDED(ComObject<CEventEmailHandler3>::Create(&back));
            if (whole) {
                LARGE_INTEGER zero = {};
                stream->Seek(zero, STREAM_SEEK_SET, nullptr);
                Bstr name, server, user;
                whole = SUCCEEDED(static_cast<IPersistStream*>(back)->Load(stream.Get())) &&
                        SUCCEEDED(back->get_EmailName(name.Receive())) && oneOf(names, name.Get()) &&
                        SUCCEEDED(back->get_SMTPServer(server.Receive())) && oneOf(servers, server.Get()) &&
                        SUCCEEDED(back->get_UserName(user.Receive())) && oneOf(users, user.Get());
            }
            // back came from Create with one reference and is not held by a ComPtr, so it is
            // released by hand, including when Load failed.
            if (back) back->Release();
            if (!whole) ++broken;
            ++saves;
        }
        CoUninitialize();
    });
    // The three threads race for five seconds. The nonzero counts afterwards show that both
    // readers actually ran.
    Sleep(5000);
    stop = true;
    setter.join();
    firing.join();
    saving.join();
    EXPECT_EQ(0, broken.load()) << "of " << copies.load() << " copies and " << saves.load() << " saves";
    EXPECT_GT(copies.load(), 0);
    EXPECT_GT(saves.load(), 0);
}

// A text setting never given is saved as a null string (byte count 0), as a rule without a name
// is, and loads back as null: the rule file holds each action's stream as it was written.
TEST_F(EmailActions, TextSettingsNeverGivenAreSavedAsNullStrings) {
    // The three classes are registered under the handler key for the duration of the test, before
    // rules naming them are saved and reopened.
    HandlerKey one(GuidText(CLSID_EventEmailHandler), L"Send Email (Plain Text)");
    HandlerKey two(GuidText(CLSID_EventEmailHandler2), L"Send Email");
    HandlerKey three(GuidText(CLSID_EventEmailHandler3), L"Send Email");
    // Both helpers write little-endian. For example, u32(25) appends 19 00 00 00.
    auto u16 = [](std::vector<BYTE>* v, USHORT x) { v->push_back(x & 0xFF), v->push_back(x >> 8); };
    auto u32 = [](std::vector<BYTE>* v, ULONG x) {
        for (int i = 0; i < 4; ++i) v->push_back(static_cast<BYTE>(x >> (8 * i)));
    };
    std::vector<BYTE> plain, old, full;
    // Each class's stream starts with the same 32-bit value 0x900, written through u32.
    u32(&plain, 0x900);
    // A VT_BSTR tag followed by a byte count of 0 is a null string, with no characters and no
    // terminator.
    u16(&plain, VT_BSTR), u32(&plain, 0);  // EmailName
    u16(&plain, VT_BSTR), u32(&plain, 0);  // SMTPServer
    // The second class writes the first class's stream and then its EmailType.
    old = plain;
    u16(&old, VT_I4), u32(&old, 1);  // EmailType
    u32(&full, 0x900);
    u16(&full, VT_BSTR), u32(&full, 0);  // EmailName
    u16(&full, VT_I4), u32(&full, 1);    // EmailType
    // The third class writes its server, port and credentials as bare members: a count or value
    // with no VT tag in front.
    u32(&full, 0);                       // SMTPServer, a member
    u32(&full, 25);                      // SMTPServerPort
    u32(&full, 0);                       // UserName
    u32(&full, 0);                       // Password
    const struct {
        const CLSID* clsid;
        std::vector<BYTE> stream;
    } cases[] = {{&CLSID_EventEmailHandler, plain}, {&CLSID_EventEmailHandler2, old}, {&CLSID_EventEmailHandler3, full}};
    for (const auto& c : cases) {
        const std::wstring clsid = GuidText(*c.clsid);
        SCOPED_TRACE(std::string(clsid.begin(), clsid.end()));
        DeleteFileW(RulePath().c_str());
        ComPtr<IEventRules> rules = OpenRules();
        {
            auto rule = NewRule(rules.Get(), L"R", NewConditionOf(CLSID_EventAnyCondition).Get(),
                                NewAction(*c.clsid).Get());
            ASSERT_EQ(S_OK, AddRule(rules.Get(), rule.Get()));
        }
        const std::vector<BYTE> saved = RuleStreamBytes();
        // Finds the 16 raw bytes of the class ID in the saved rule file. The action's own stream
        // is expected to follow it directly.
        const BYTE* id = reinterpret_cast<const BYTE*>(c.clsid);
        auto at = std::search(saved.begin(), saved.end(), id, id + sizeof(CLSID));
        ASSERT_NE(saved.end(), at);
        at += sizeof(CLSID);
        // Makes sure enough bytes follow the class ID before they are compared.
        ASSERT_GE(static_cast<size_t>(saved.end() - at), c.stream.size());
        EXPECT_EQ(c.stream, std::vector<BYTE>(at, at + c.stream.size()));

        // Dropping and reopening the rules reads the file back, so the action below is the one
        // loaded from these bytes.
        rules.Reset();
        rules = OpenRules();
        ASSERT_EQ(1, CountOf(rules.Get()));
        Variant value;
        ASSERT_EQ(S_OK, RuleAt(rules.Get(), 1)->get_EventHandler(value.Get()));
        ComPtr<IEventEmailHandler> loaded;
        ASSERT_EQ(S_OK, V_DISPATCH(value.Get())->QueryInterface(IID_IEventEmailHandler, loaded.ReceiveVoid()));
        Bstr name, server;
        loaded->get_EmailName(name.Receive());
        loaded->get_SMTPServer(server.Receive());
        EXPECT_EQ(nullptr, name.Get());
        EXPECT_EQ(nullptr, server.Get());
        ASSERT_EQ(S_OK, rules->SaveRules());
        // Saving the loaded rules again must give the file byte for byte, null strings included.
        EXPECT_EQ(saved, RuleStreamBytes()) << "saved again as it was loaded";
    }
    DeleteFileW(RulePath().c_str());
}

// --- the bodies -------------------------------------------------------------------------------

TEST_F(EmailActions, TheTextBodyHasItsExactLayout) {
    // The date and time text come from the user's locale formatting.
    if (!UserLocaleIsUs()) GTEST_SKIP() << "the expected texts are those of en-US";
    auto rule = MakeRule(L"Back door", L"Zone 2 (Back door) not ready", Evening());
    // The lines are joined by CRLF with no trailing break. The first MakeRule argument appears
    // under Description and the second under Event, and the date and time are joined by " @ ".
    EXPECT_EQ(L"Details:\r\nTime: 12/14/2026 @ 9:05 PM\r\nEvent: Zone 2 (Back door) not ready\r\n"
              L"Description: Back door",
              email_detail::MailTextBody(rule.Get(), nullptr));
    EXPECT_EQ(L"Velmora Event Notification: Back door", email_detail::MailSubject(rule.Get()));
    // A rule without a name and with an empty description: the labels stay, with nothing after.
    auto unnamed = MakeRule(nullptr, L"", Evening());
    EXPECT_EQ(L"Details:\r\nTime: 12/14/2026 @ 9:05 PM\r\nEvent: \r\nDescription: ",
              email_detail::MailTextBody(unnamed.Get(), nullptr));
    EXPECT_EQ(L"Velmora Event Notification", email_detail::MailSubject(unnamed.Get()));
}

TEST_F(EmailActions, TheHtmlBodyEscapesTheRulesTextsAndLeavesOutNullRows) {
    if (!UserLocaleIsUs()) GTEST_SKIP() << "the expected texts are those of en-US";
    // The description is null here, so the body has no Event row. The name's <, >, & and " come
    // out as &lt;, &gt;, &amp; and &quot; under Description.
    auto rule = MakeRule(L"Door <b>&\"", nullptr, Evening());
    // The third argument is inserted verbatim after the details table, without escaping, as
    // "<table>S</table>" shows.
    const std::wstring html = email_detail::MailHtmlBody(rule.Get(), nullptr, L"<table>S</table>");
    EXPECT_EQ(L"<html><body bgcolor=\"#F7F9FE\"><b><font size=\"+2\" color=\"#0000FF\">Velmora Event Notification"
              L"</font></b><hr><br>\r\n<table border=\"0\" width=\"100%\" cellspacing=\"1\" cellpadding=\"2\">"
              L"<tr bgcolor=\"#93BEE2\"><td colspan=\"2\"><font size=\"+1\" color=\"#000000\"><b>Event Details:</b>"
              L"</font></td></tr>\r\n"
              L"<tr bgcolor=\"#FFFFF6\"><td width=\"200\"><b>Date:</b></td><td>12/14/2026</td></tr>\r\n"
              L"<tr bgcolor=\"#FFFFF6\"><td width=\"200\"><b>Time:</b></td><td>9:05 PM</td></tr>\r\n"
              L"<tr bgcolor=\"#FFFFF6\"><td width=\"200\"><b>Description:</b></td><td>Door &lt;b&gt;&amp;&quot;"
              L"</td></tr>\r\n</table><table>S</table>"
              L"<hr><font size='-1' color='#808080'>Sent by the Velmora Event Manager.</font></body></html>\r\n",
              html);
}

// --- the queue --------------------------------------------------------------------------------

struct Recorder {
    // m guards sent, log and attempts. sawServer and hold are atomic so the sending thread can
    // read them without the lock.
    std::mutex m;
    std::vector<std::wstring> sent;  // "<to>#<attempt>" in order of the attempts
    std::vector<std::string> log;
    std::map<std::wstring, int> attempts;
    std::atomic<bool> sawServer{false};
    std::atomic<bool> hold{false};  // the first attempt waits while set

    // Waits outside the lock while hold is set, so the test can queue several mails during the
    // first attempt. An address beginning with "bad" fails with a fixed failure HRESULT, and any
    // other succeeds.
    EmailQueueWorker::SendFn Send() {
        return [this](const QueuedEmail& mail) {
            while (hold) Sleep(1);
            std::lock_guard<std::mutex> lock(m);
            const std::wstring to = mail.to.Get();
            int n = ++attempts[to];
            sent.push_back(to + L"#" + std::to_wstring(n));
            if (mail.useServer) sawServer = true;
            return to.rfind(L"bad", 0) == 0 ? static_cast<HRESULT>(0xC0000007) : S_OK;
        };
    }
    // Records each log call as "description|text", with a null text written as empty. The HRESULT
    // is not kept.
    EmailQueueWorker::LogFn Log() {
        return [this](const char* description, const char* text, HRESULT) {
            std::lock_guard<std::mutex> lock(m);
            log.push_back(std::string(description) + "|" + (text ? text : ""));
        };
    }
    // operator[] creates a zero entry for an address never tried, so asking early returns 0.
    int Attempts(const wchar_t* to) {
        std::lock_guard<std::mutex> lock(m);
        return attempts[to];
    }
};

// A zeroed entry whose sender and recipient are the same address. vbUseSMTPServer stays 0, so the
// mail goes without a server, with cRetries 0.
_tagEMAILQUEUEENTRY Mail(BSTR to) {
    _tagEMAILQUEUEENTRY e = {};
    e.cbSize = sizeof e;
    e.bstrFrom = to;
    e.bstrTo = to;
    return e;
}

// Polls every 10 ms for up to ms, 20 seconds by default, then checks once more, so a result that
// arrives on the last pause still counts.
bool WaitFor(const std::function<bool()>& done, DWORD ms = 20000) {
    for (DWORD waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        Sleep(10);
    }
    return done();
}

// With a 20 ms pause, a mail that always fails gets 11 attempts: its first plus ten retries. The
// good mail is sent in the first pause, before the bad mail's second attempt.
TEST(EmailQueue, AFailingMailIsRetriedTenTimesThenGivenUpWhileTheNextIsDelivered) {
    Recorder r;
    EmailQueueWorker queue(r.Send(), r.Log(), 20);
    ASSERT_EQ(S_OK, queue.Start());
    // The first attempt is held open while both mails are queued, so the good one is already
    // waiting when the bad one first fails.
    r.hold = true;  // both are queued before the first attempt ends
    Bstr bad(L"bad@home.test"), good(L"good@home.test"), password(L"s3cret");
    _tagEMAILQUEUEENTRY first = Mail(bad.Get());
    first.vbUseSMTPServer = VARIANT_TRUE;
    first.eqesSMTPInfo.bstrServer = bad.Get();
    first.eqesSMTPInfo.bstrPassword = password.Get();
    ASSERT_EQ(S_OK, queue.Queue(first));
    _tagEMAILQUEUEENTRY second = Mail(good.Get());
    ASSERT_EQ(S_OK, queue.Queue(second));
    r.hold = false;
    ASSERT_TRUE(WaitFor([&] { return r.Attempts(L"bad@home.test") == 11; }));
    Sleep(200);  // nothing comes after the eleventh attempt
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(11, r.attempts[L"bad@home.test"]);
    EXPECT_EQ(1, r.attempts[L"good@home.test"]);
    ASSERT_GE(r.sent.size(), 3u);
    EXPECT_EQ(L"bad@home.test#1", r.sent[0]);
    EXPECT_EQ(L"good@home.test#1", r.sent[1]);  // before the failing one's second attempt
    ASSERT_EQ(11u, r.log.size());
    // Each of the first ten failures logs "Send Email" with empty text. The eleventh failure logs
    // the give-up line instead.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ("Send Email|", r.log[i]);
    EXPECT_EQ("Send Email: the mail was given up after its retries|", r.log[10]);
    // The SMTP password appears in no log line.
    for (const std::string& line : r.log) EXPECT_EQ(std::string::npos, line.find("s3cret"));
}

TEST(EmailQueue, StopEndsARetryPauseAtOnceCountsTheDroppedMailAndRefusesNewOnes) {
    Recorder r;
    // A pause of 600000 ms, ten minutes, which Stop has to cut short.
    EmailQueueWorker queue(r.Send(), r.Log(), 600000);
    ASSERT_EQ(S_OK, queue.Start());
    r.hold = true;
    Bstr bad(L"bad@home.test"), good(L"good@home.test");
    ASSERT_EQ(S_OK, queue.Queue(Mail(bad.Get())));
    ASSERT_EQ(S_OK, queue.Queue(Mail(good.Get())));
    r.hold = false;
    // The good one goes; the failing one then waits out its ten-minute pause.
    ASSERT_TRUE(WaitFor([&] { return r.Attempts(L"good@home.test") == 1; }));
    // Gives the worker time to move from the good mail's success into the bad mail's pause.
    Sleep(100);
    Bstr later(L"later@home.test");
    const DWORD start = GetTickCount();
    // Stop ends the pause at once and returns well under ten seconds.
    queue.Stop();
    EXPECT_LT(GetTickCount() - start, 10000u);  // not the ten-minute pause
    // Once stopped, the queue refuses new mail with E_FAIL.
    EXPECT_EQ(E_FAIL, queue.Queue(Mail(later.Get())));
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(1, r.attempts[L"bad@home.test"]);
    ASSERT_EQ(2u, r.log.size());
    EXPECT_EQ("Send Email|", r.log[0]);
    // The bad mail still waiting is counted as dropped and is never attempted a second time.
    EXPECT_EQ("Send Email|1 queued mail(s) dropped unsent at stop", r.log[1]);
}

TEST(EmailQueue, AddressesAndServersThatCouldReachAnotherPeerAreRefusedAndServerFieldsReadOnlyForTrue) {
    Recorder r;
    EmailQueueWorker queue(r.Send(), r.Log(), 20);
    ASSERT_EQ(S_OK, queue.Start());
    // Refused addresses: empty, containing CRLF with a second command, wrapped in angle brackets,
    // and ending in a lone LF.
    for (const wchar_t* to : {L"", L"a@b.test\r\nRCPT TO:<x@y.test>", L"<a@b.test>", L"a@b.test\n"}) {
        Bstr address(to);
        EXPECT_EQ(E_INVALIDARG, queue.Queue(Mail(address.Get())));
    }
    Bstr sender(L"server@home.test");
    // A server name with CR, LF or CRLF anywhere, including at the start, is refused when the
    // server is in use.
    for (const wchar_t* name : {L"127.0.0.1\r\nX", L"127.0.0.1\rX", L"127.0.0.1\nX", L"\n127.0.0.1"}) {
        Bstr server(name);
        _tagEMAILQUEUEENTRY entry = Mail(sender.Get());
        entry.vbUseSMTPServer = VARIANT_TRUE;
        entry.eqesSMTPInfo.bstrServer = server.Get();
        EXPECT_EQ(E_INVALIDARG, queue.Queue(entry));
    }
    // A null recipient is refused too.
    _tagEMAILQUEUEENTRY null = Mail(nullptr);
    EXPECT_EQ(E_INVALIDARG, queue.Queue(null));
    // 1 is not VARIANT_TRUE: the server fields (garbage here) are neither copied nor read.
    Bstr ok(L"ok@home.test");
    _tagEMAILQUEUEENTRY entry = Mail(ok.Get());
    // Only VARIANT_TRUE (-1) turns the server on. With 1 the server fields are ignored, so these
    // pointers, which address no string, are never read.
    entry.vbUseSMTPServer = 1;
    entry.eqesSMTPInfo.bstrServer = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x10));
    entry.eqesSMTPInfo.bstrPassword = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x20));
    ASSERT_EQ(S_OK, queue.Queue(entry));
    ASSERT_TRUE(WaitFor([&] { return r.Attempts(L"ok@home.test") == 1; }));
    EXPECT_FALSE(r.sawServer);
}

// Uses the real SMTP client against port 1 on loopback with a 10 ms pause. Every attempt fails,
// giving 11 attempts and 11 log lines.
TEST(EmailQueue, AnUnreachableServerGivesLoggedFailuresAndTheRetriesNeverACrash) {
    Recorder r;
    // The SMTP client itself, against a loopback port where nothing listens.
    std::atomic<int> attempts{0};
    EmailQueueWorker queue(
        [&](const QueuedEmail& mail) {
            ++attempts;
            return SendEmailThroughSmtp(mail);
        },
        r.Log(), 10);
    ASSERT_EQ(S_OK, queue.Start());
    Bstr to(L"alarm@home.test"), server(L"127.0.0.1"), user(L"mailer"), password(L"s3cret");
    _tagEMAILQUEUEENTRY entry = Mail(to.Get());
    entry.vbUseSMTPServer = VARIANT_TRUE;
    entry.eqesSMTPInfo.bstrServer = server.Get();
    entry.eqesSMTPInfo.wPort = 1;
    entry.eqesSMTPInfo.bstrUserName = user.Get();
    entry.eqesSMTPInfo.bstrPassword = password.Get();
    ASSERT_EQ(S_OK, queue.Queue(entry));
    // A longer limit than the default, since each real connection attempt can take its own time to
    // fail.
    ASSERT_TRUE(WaitFor([&] { return attempts == 11; }, 120000));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(r.m);
        return r.log.size() == 11;
    }));
    queue.Stop();
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(11u, r.log.size());
    for (const std::string& line : r.log) EXPECT_EQ(std::string::npos, line.find("s3cret"));
}

// A mail handed over with cRetries 9 has used nine retries already, so it gets 11 - 9 = 2
// attempts. The pause also comes before the first attempt, not only between failures.
TEST(EmailQueue, AMailHandedOverWithNineRetriesWaitsFirstAndIsGivenUpAfterItsNextFailure) {
    Recorder r;
    EmailQueueWorker queue(r.Send(), r.Log(), 300);
    ASSERT_EQ(S_OK, queue.Start());
    Bstr bad(L"bad@home.test");
    _tagEMAILQUEUEENTRY entry = Mail(bad.Get());
    entry.cRetries = 9;
    const DWORD start = GetTickCount();
    ASSERT_EQ(S_OK, queue.Queue(entry));
    ASSERT_TRUE(WaitFor([&] { return r.Attempts(L"bad@home.test") == 1; }));
    // 250 rather than 300 leaves room for the coarse resolution of GetTickCount.
    EXPECT_GE(GetTickCount() - start, 250u) << "the first attempt comes after the pause";
    ASSERT_TRUE(WaitFor([&] { return r.Attempts(L"bad@home.test") == 2; }));
    // Waits more than two 300 ms pauses to show that no third attempt follows.
    Sleep(700);
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(2, r.attempts[L"bad@home.test"]);
    ASSERT_EQ(2u, r.log.size());
    EXPECT_EQ("Send Email|", r.log[0]);
    EXPECT_EQ("Send Email: the mail was given up after its retries|", r.log[1]);
}

// A rule file saved before line breaks were refused holds them as they were set: the action still
// loads whole (the first classes' text settings through their setters, the third's server as a
// member), a caller's put of the same value is refused, and the mail such an address or server
// would take is refused when it is handed over.
TEST_F(EmailActions, LineBreaksStoredEarlierStillLoadAndTheirMailIsRefusedWhenHandedOver) {
    // The same little-endian writers as before.
    auto u16 = [](std::vector<BYTE>* v, USHORT x) { v->push_back(x & 0xFF), v->push_back(x >> 8); };
    auto u32 = [](std::vector<BYTE>* v, ULONG x) {
        for (int i = 0; i < 4; ++i) v->push_back(static_cast<BYTE>(x >> (8 * i)));
    };
    auto text = [&](std::vector<BYTE>* v, const wchar_t* t) {
        const size_t n = wcslen(t) + 1;
        u32(v, static_cast<ULONG>(n * 2));
        for (size_t i = 0; i < n; ++i) u16(v, t[i]);
    };
    // The stream each class writes for these settings.
    auto stream = [&](int kind, const wchar_t* address, const wchar_t* server) {
        // Kind 1 writes the tagged address and server. Kind 2 adds EmailType. Kind 3 writes the
        // address and type tagged, then the server text, port 25 and null user name and password
        // as bare members.
        std::vector<BYTE> v;
        u32(&v, 0x900);
        u16(&v, VT_BSTR), text(&v, address);
        if (kind == 3) {
            u16(&v, VT_I4), u32(&v, 1);  // EmailType
            text(&v, server);            // the members: server, port, user name, password
            u32(&v, 25);
            u32(&v, 0);
            u32(&v, 0);
        } else {
            u16(&v, VT_BSTR), text(&v, server);
            if (kind == 2) u16(&v, VT_I4), u32(&v, 1);
        }
        return v;
    };
    Recorder r;
    EmailQueueWorker queue(r.Send(), r.Log(), 20);
    ASSERT_EQ(S_OK, queue.Start());
    // Loads the bytes and expects the stored values back as written, line breaks included. Setting
    // line breaks through the setters is then refused and leaves the loaded server. The filled
    // entry must still be refused by the queue.
    auto check = [&](IPersistStream* persist, IEventEmailHandler* handler, const std::vector<BYTE>& bytes,
                     const wchar_t* address, const wchar_t* server, const std::function<HRESULT(EmailQueueEntry*)>& fill) {
        ComPtr<IStream> in;
        ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, in.Receive()));
        ASSERT_EQ(S_OK, in->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr));
        LARGE_INTEGER zero = {};
        in->Seek(zero, STREAM_SEEK_SET, nullptr);
        ASSERT_EQ(S_OK, persist->Load(in.Get()));
        Bstr name, host;
        handler->get_EmailName(name.Receive());
        handler->get_SMTPServer(host.Receive());
        EXPECT_STREQ(address, name.Get());
        EXPECT_STREQ(server, host.Get());
        // Set by a caller, the same values are refused and the loaded ones stay.
        EXPECT_EQ(E_INVALIDARG, handler->put_EmailName(Bstr(L"a@b.test\nX").Get()));
        EXPECT_EQ(E_INVALIDARG, handler->put_SMTPServer(Bstr(L"mail.test\rX").Get()));
        Bstr after;
        handler->get_SMTPServer(after.Receive());
        EXPECT_STREQ(server, after.Get());
        EmailQueueEntry entry;
        ASSERT_EQ(S_OK, fill(&entry));
        // Queue only validates and refuses here, so none of these mails reaches Send.
        EXPECT_EQ(E_INVALIDARG, queue.Queue(*entry.Get()));
    };
    const struct {
        const wchar_t* address;
        const wchar_t* server;
    } stored[] = {{L"alarm@home.test\r\nRCPT TO:<x@y.test>", L"127.0.0.1"}, {L"alarm@home.test", L"127.0.0.1\r\nX"},
                  {L"alarm@home.test", L"127.0.0.1\nX"}};
    // Three stored cases: an address with CRLF, a server with CRLF, and a server with a lone LF,
    // each tried with all three classes.
    for (const auto& c : stored) {
        for (int kind = 1; kind <= 3; ++kind) {
            // The trace tells the server cases apart by whether the server text contains CR or LF.
            SCOPED_TRACE(testing::Message() << "class " << kind << ", server " << (wcspbrk(c.server, L"\r\n") ? "with" : "without")
                                            << " a line break");
            const std::vector<BYTE> bytes = stream(kind, c.address, c.server);
            if (kind == 1) {
                auto h = Make<CEventEmailHandler>();
                check(static_cast<IPersistStream*>(h.Get()), h.Get(), bytes, c.address, c.server,
                      [&](EmailQueueEntry* e) { return h->FillEntry(L"S", L"B", e); });
            } else if (kind == 2) {
                auto h = Make<CEventEmailHandler2>();
                check(static_cast<IPersistStream*>(h.Get()), h.Get(), bytes, c.address, c.server,
                      [&](EmailQueueEntry* e) { return h->FillEntry(L"S", L"B", e); });
            } else {
                auto h = Make<CEventEmailHandler3>();
                check(static_cast<IPersistStream*>(h.Get()), h.Get(), bytes, c.address, c.server,
                      [&](EmailQueueEntry* e) { return h->FillEntry(L"S", L"B", e); });
            }
        }
    }
    // Taken under the lock because the worker thread writes sent.
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_TRUE(r.sent.empty()) << "a mail was handed over";
}

// --- the status summary -----------------------------------------------------------------------

FakeObject* Element(const wchar_t* name, LONG id) {
    // The element comes back with its creator's one reference. A null name is stored as VT_NULL,
    // not left out, so the Name property still exists.
    FakeObject* e = new FakeObject;
    e->Set(L"Name", name ? Variant(name) : Null()).Set(L"ID", Num(id));
    return e;
}

// The whole HTML is compared at once, built from the table start T, the table end E, and the
// heading and row helpers below.
TEST(StatusSummary, TheTablesOfASimulatedInstallationAsAWhole) {
    if (!UserLocaleIsUs()) GTEST_SKIP() << "the expected texts are those of en-US";
    FakeObject* house = Element(L"House <1>", 1);
    // Security mode 2 gives "Mode Sleep" in the expected text, and the garage's 9 gives "Unknown
    // mode". The garage has no name, so it appears by number as "Area #2".
    house->Set(L"SecurityMode", Num(2)).Set(L"Index", Num(1));
    FakeObject* garage = Element(nullptr, 2);
    garage->Set(L"SecurityMode", Num(9)).Set(L"Index", Num(2));
    FakeObject* door = Element(L"Front & Back", 1);
    door->Set(L"Area", house).Set(L"AlarmStatus", Num(1)).Set(L"CurrCondition", Num(2)).Set(L"Type", Num(1))
        .Set(L"HadTrouble", Bool(false)).Set(L"ArmingStatus", Num(2));
    // The door and the panel both reference the house area, so their status lines appear under the
    // house row. The shed in the garage adds no line.
    FakeObject* panel = Element(L"Panel", 2);
    panel->Set(L"Area", house).Set(L"AlarmStatus", Num(1)).Set(L"CurrCondition", Num(2)).Set(L"Type", Num(9))
        .Set(L"HadTrouble", Bool(false)).Set(L"ArmingStatus", Num(0));
    FakeObject* quiet = Element(L"Shed", 3);
    quiet->Set(L"Area", garage).Set(L"AlarmStatus", Num(0)).Set(L"CurrCondition", Num(0)).Set(L"Type", Num(1))
        .Set(L"HadTrouble", Bool(false)).Set(L"ArmingStatus", Num(0));
    FakeObject* hall = Element(L"Hall", 1);
    hall->Set(L"TemperatureC", Num(21)).Set(L"Status", Num(0));
    FakeObject* attic = Element(L"Attic", 2);
    attic->Set(L"TemperatureC", Num(-3)).Set(L"Status", Num(2));
    FakeObject* humid = Element(L"Cellar", 1);
    humid->Set(L"Type", Num(4)).Set(L"TemperatureF", Num(45));
    // Without a Type property, the sensor's row reads "(Unknown Status)".
    FakeObject* untyped = Element(L"Porch", 2);  // its Type cannot be read
    untyped->Set(L"TemperatureC", Num(12));
    // This event answers the arm-event interface and names the garage, giving "Area #2 Mode Night
    // by Owner". The unknown event below answers none, so its type 77 comes out as an unknown
    // event.
    FakeObject* arm = new FakeObject;
    arm->answers.push_back(IID_IQXAArmEvent);
    arm->Set(L"Type", Num(50)).Set(L"AllAreas", Bool(false)).Set(L"Area", garage).Set(L"SecurityMode", Num(2))
        .Set(L"Code", Variant(L"Owner")).Set(L"Time", Variant(L"12/14/2026 8:00:00 PM"));
    FakeObject* unknown = new FakeObject;
    unknown->Set(L"Type", Num(77)).Set(L"Time", Variant(L"12/14/2026 8:30:00 PM"));
    FakeObject* root = new FakeObject;
    Variant sunrise, sunset;
    V_VT(sunrise.Get()) = VT_DATE;
    // Automation dates count days, so 0.25 is 6:00 AM and 0.75 is 6:00 PM.
    V_DATE(sunrise.Get()) = 0.25;
    V_VT(sunset.Get()) = VT_DATE;
    V_DATE(sunset.Get()) = 0.75;
    // Collection takes over each member's creation reference, so the elements are not released
    // separately.
    FakeObject* areas = Collection({house, garage});
    FakeObject* zones = Collection({door, panel, quiet});
    FakeObject* thermostats = Collection({hall, attic});
    FakeObject* sensors = Collection({humid, untyped});
    FakeObject* messages = Collection({});
    FakeObject* events = Collection({arm, unknown});
    root->Set(L"Model", Variant(L"Solvane Pro")).Set(L"Areas", areas).Set(L"Zones", zones)
        .Set(L"Sunrise", sunrise).Set(L"Sunset", sunset).Set(L"TemperatureFormat", Num(0))
        .Set(L"Thermostats", thermostats).Set(L"TemperatureSensors", sensors).Set(L"Messages", messages)
        .Set(L"Events", events);
    // root now holds each collection, so the creation references are dropped here.
    for (FakeObject* c : {areas, zones, thermostats, sensors, messages, events}) c->Release();

    const std::wstring html = StatusSummaryHtmlOf(root);
    // Releasing root frees the whole tree, since each child was left with only the references its
    // parent holds.
    root->Release();
    const std::wstring T = L"<table border='0' width='100%' cellspacing='1' cellpadding='2'>";
    const std::wstring E = L"</table>\r\n";
    auto heading = [](const wchar_t* t) {
        return std::wstring(L"<tr bgcolor='#93BEE2'><td colspan='2'><font size='+1' color='#000000'><b>") + t +
               L":</b></font></td></tr>\r\n";
    };
    auto row = [](const std::wstring& l, const std::wstring& v) {
        return L"<tr bgcolor='#FFFFF6'><td width='200' valign='top'><b>" + l + L":</b></td><td>" + v +
               L"</td></tr>\r\n";
    };
    // The events appear from the last item of Events back to the first: the 8:30 event comes
    // before the 8:00 one.
    const std::wstring expected =
        T + heading(L"System Information") +
        row(L"House &lt;1&gt;", L"<b>Mode Sleep</b><br>"
                                L"<b>Burglary AlarmZone TroubleZone Bypassed</b> (Front &amp; Back)<br>\r\n"
                                L"<b>Trouble AlertSystem Trouble</b> (Panel)<br>\r\n") +
        row(L"Area #2", L"<b>Unknown mode</b><br>") + row(L"Sunrise", L"6:00:00 AM") + row(L"Sunset", L"6:00:00 PM") +
        E + T + heading(L"Temperature") + row(L"Hall", L"21\u00b0 C") + row(L"Attic", L"Freeze Alarm!") +
        row(L"Cellar", L"45% RH") + row(L"Porch", L"(Unknown Status)") + E + T + heading(L"Latest Events") +
        L"<tr bgcolor='#FFFFF6'><td width='200' valign='top'>12/14/2026 8:30:00 PM</td><td>\r\n"
        L"Unknown Event! (Event ID#77)</td></tr>\r\n"
        L"<tr bgcolor='#FFFFF6'><td width='200' valign='top'>12/14/2026 8:00:00 PM</td><td>\r\n"
        L"Area #2 Mode Night by Owner</td></tr>\r\n" +
        E;
    EXPECT_EQ(expected, html);
}

TEST(StatusSummary, SecurityNamesMessagesEventKindsAndASunriseThatCannotBeRead) {
    if (!UserLocaleIsUs()) GTEST_SKIP() << "the expected texts are those of en-US";
    FakeObject* area = Element(L"Main", 1);
    area->Set(L"SecurityMode", Num(3)).Set(L"Index", Num(1));
    // Only messages whose Displayed is true are listed. The hidden one must not appear anywhere in
    // the HTML.
    FakeObject* shown = Element(L"Dinner <ready>", 1);
    shown->Set(L"Displayed", Bool(true));
    FakeObject* hidden = Element(L"Hidden", 2);
    hidden->Set(L"Displayed", Bool(false));
    FakeObject* zone = Element(L"Porch", 4);
    FakeObject* message = Element(L"Gone", 3);
    // Each kind gives an event type, the interface the event answers (or none), extra properties,
    // and the text its row should show.
    struct Kind {
        LONG type;
        const IID* iid;
        std::vector<std::pair<const wchar_t*, Variant>> props;
        const wchar_t* text;
    };
    // Wraps an object as VT_DISPATCH with its own added reference, so the Variant in kinds keeps
    // it alive.
    auto obj = [](FakeObject* o) {
        Variant v;
        V_VT(v.Get()) = VT_DISPATCH;
        V_DISPATCH(v.Get()) = o;
        o->AddRef();
        return v;
    };
    std::vector<Kind> kinds = {
        {4, &IID_IQXABypassEvent, {{L"Zone", obj(zone)}, {L"Code", Variant(L"Owner")}}, L"Porch bypassed by Owner"},
        {132, &IID_IQXABypassEvent, {{L"Zone", obj(zone)}}, L"Porch bypassed by system"},
        {6, &IID_IQXARestoreEvent, {{L"AllZones", Bool(true)}, {L"Code", Variant(L"Owner")}},
         L"All Zones in All Areas restored by Owner"},
        {48, &IID_IQXAArmEvent, {{L"AllAreas", Bool(true)}, {L"SecurityMode", Num(5)}, {L"Code", Variant(L"Owner")}},
         L"All Areas Armed Day Instant by Owner"},
        {129, &IID_IQXATroubleEvent, {{L"Zone", obj(zone)}}, L"Porch trouble"},
        {134, &IID_IQXAAccessEvent, {{L"Code", Variant(L"Owner")}}, L"PC access to system by Owner"},
        {131, nullptr, {}, L"Remote phone lockout"},
        {135, &IID_IQXAAlarmEvent, {{L"Area", obj(area)}, {L"AlarmType", Num(2)}}, L"Main Fire alarm activated"},
        {136, &IID_IQXAAlarmEvent, {{L"Area", obj(area)}, {L"AlarmType", Num(12)}}, L"MainUnknown alarm (#12) reset"},
        {138, &IID_IQXAMessageEvent, {{L"Message", obj(message)}}, L"Gone logged"},
        {5, nullptr, {}, L""},  // the event does not answer its interface: the text stays empty
    };
    // Filled by hand rather than through Collection, because the events are built from the table.
    FakeObject* events = Collection({});
    for (const Kind& k : kinds) {
        FakeObject* e = new FakeObject;
        // An event without an IID answers only IUnknown and IDispatch.
        if (k.iid) e->answers.push_back(*k.iid);
        e->Set(L"Type", Num(k.type)).Set(L"Time", Variant(L"T"));
        for (const auto& p : k.props) e->Set(p.first, p.second);
        events->items.emplace_back(static_cast<IDispatch*>(e));
        e->Release();
    }
    // The zone and message were kept only by the kind Variants and the events' properties, so
    // their creation references can go.
    zone->Release();
    message->Release();
    FakeObject* root = new FakeObject;
    FakeObject* areas = Collection({area});
    FakeObject* messages = Collection({shown, hidden});
    // Invoke returns E_FAIL for a property holding this value, which makes the read fail.
    Variant failing;
    V_VT(failing.Get()) = VT_ERROR;
    V_ERROR(failing.Get()) = E_FAIL;
    // Sunrise and Sunset read as 0 here. The failing value is used only for the short root below.
    root->Set(L"Model", Variant(L"Velmora 20")).Set(L"Areas", areas).Set(L"Sunrise", Num(0))
        .Set(L"Sunset", Num(0)).Set(L"Messages", messages).Set(L"Events", events);
    areas->Release();
    messages->Release();
    events->Release();
    const std::wstring html = StatusSummaryHtmlOf(root);
    // Events from the newest down: one row per entry, texts as the table gives them.
    size_t at = 0;
    // Each search starts after the previous match, so the rows must appear in reverse table order,
    // newest first.
    for (auto k = kinds.rbegin(); k != kinds.rend(); ++k) {
        // The expected text is escaped the same way the summary escapes it. The last kind's empty
        // text gives an empty cell.
        const std::wstring row = L"<td width='200' valign='top'>T</td><td>\r\n" + HtmlEscape(k->text) + L"</td></tr>";
        const size_t found = html.find(row, at);
        EXPECT_NE(std::wstring::npos, found) << std::string(row.begin(), row.end());
        if (found != std::wstring::npos) at = found + row.size();
    }
    // Security mode 3 on the area named "Main" is shown as "Armed Away".
    EXPECT_NE(std::wstring::npos, html.find(L"<b>Main:</b></td><td><b>Armed Away</b><br></td>"));
    EXPECT_NE(std::wstring::npos, html.find(L"<td width='200' colspan='2'>Dinner &lt;ready&gt;</td>"));
    EXPECT_EQ(std::wstring::npos, html.find(L"Hidden"));
    EXPECT_NE(std::wstring::npos, html.find(L"<b>Currently Displayed Messages:</b>"));

    // A sunrise that cannot be read ends the summary there, without the first table's end.
    FakeObject* short_root = new FakeObject;
    // An empty area list, so the first table has no area rows.
    FakeObject* areas2 = Collection({});
    // With Sunrise failing, the summary stops right after the first heading: no sunrise row and no
    // closing table tag.
    short_root->Set(L"Model", Variant(L"")).Set(L"Areas", areas2).Set(L"Sunrise", failing);
    areas2->Release();
    EXPECT_EQ(L"<table border='0' width='100%' cellspacing='1' cellpadding='2'><tr bgcolor='#93BEE2'><td colspan='2'>"
              L"<font size='+1' color='#000000'><b>System Information:</b></font></td></tr>\r\n",
              StatusSummaryHtmlOf(short_root));
    short_root->Release();
    root->Release();
}

}  // namespace
