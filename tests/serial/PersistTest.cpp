// The persisted-object stream: its encodings and the serial handler's stream.
#include "CommHandlerSerial.h"
#include "PersistStream.h"
#include "PersistedNames.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using velmora::ComPtr;

namespace {

// Returns a fresh memory stream, or one preloaded with content and rewound to offset 0 so that a
// reader starts at the first byte. Passing TRUE lets the stream free its memory when released.
// Failures of the create, write and seek calls are not checked.
ComPtr<IStream> NewStream(const Bytes& content = {}) {
    ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    if (!content.empty()) {
        ULONG written = 0;
        stream->Write(content.data(), static_cast<ULONG>(content.size()), &written);
        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    }
    return stream;
}

// Sizes the buffer from Stat, rewinds, then reads everything. When the stream is not empty, this
// leaves its position at the end. An empty stream yields an empty vector and skips the read.
Bytes StreamBytes(IStream* stream) {
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    Bytes bytes(static_cast<size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    return bytes;
}

// Seeking by zero from the current position reports the offset without moving it, so tests can see
// how far a load consumed.
ULONGLONG Position(IStream* stream) {
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER at = {};
    stream->Seek(zero, STREAM_SEEK_CUR, &at);
    return at.QuadPart;
}

// Creates a separate handler object through the COM object template. Callers check the pointer,
// since a failed creation leaves it empty.
ComPtr<IQXACommHandlerSerial> NewHandler() {
    ComPtr<IQXACommHandlerSerial> handler;
    velmora::ComObject<CQXACommHandlerSerial>::CreateInstance(__uuidof(IQXACommHandlerSerial),
                                                              handler.ReceiveVoid());
    return handler;
}

// Builds a VT_I4 value with no allocation, so it needs no clearing. The handler setters are fed
// this type and must convert it themselves.
VARIANT I4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

// Reads the union as VT_UI1 without checking the type, so this is only meaningful while get_Port
// returns that type.
LONG PortOf(IQXACommHandlerSerial* handler) {
    velmora::Variant v;
    handler->get_Port(v.Get());
    return V_UI1(v.Get());
}

// Like PortOf, but reads the VT_UI4 member that get_BaudRate returns.
ULONG BaudRateOf(IQXACommHandlerSerial* handler) {
    velmora::Variant v;
    handler->get_BaudRate(v.Get());
    return V_UI4(v.Get());
}

// The handler's settings are read and written through its IDispatch, so the stream carries
// the types its getters return: Port VT_UI1, BaudRate VT_UI4.
TEST(PersistStreamTest, SerialHandlerStreamHoldsPortAndBaudRateAsTypedValues) {
    ComPtr<IQXACommHandlerSerial> handler = NewHandler();
    ASSERT_TRUE(handler);
    // Port 1 and rate 4800 are chosen so the saved bytes can be matched exactly.
    ASSERT_EQ(S_OK, handler->put_Port(I4(1)));
    ASSERT_EQ(S_OK, handler->put_BaudRate(I4(4800)));
    ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(S_OK, handler.As(&persist));

    ComPtr<IStream> stream = NewStream();
    ASSERT_EQ(S_OK, persist->Save(stream.Get(), TRUE));
    // The first four bytes are the version header, as the version test shows. Then comes a type
    // word 0x11 (VT_UI1) with the port byte 01, and a type word 0x13 (VT_UI4) with 4800 as
    // little-endian 0x000012C0, giving C0 12 00 00. That is 4 + 3 + 6 = 13 bytes.
    const Bytes expected = FromHex("00 09 00 00 11 00 01 13 00 C0 12 00 00");
    EXPECT_EQ(Hex(expected), Hex(StreamBytes(stream.Get())));
    ULARGE_INTEGER size = {};
    // The size estimate must equal the 13 bytes actually written, not merely bound them.
    ASSERT_EQ(S_OK, persist->GetSizeMax(&size));
    EXPECT_EQ(expected.size(), size.QuadPart);

    CLSID clsid;
    ASSERT_EQ(S_OK, persist->GetClassID(&clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_QXACommHandlerSerial, clsid));

    // Into another handler (not the singleton: two objects side by side).
    ComPtr<IQXACommHandlerSerial> other = NewHandler();
    ASSERT_EQ(S_OK, other->put_Port(I4(7)));
    ComPtr<IPersistStreamInit> otherPersist;
    ASSERT_EQ(S_OK, other.As(&otherPersist));
    // Port 7 is set before InitNew so the check can tell whether InitNew resets settings. It is
    // expected to leave them alone.
    ASSERT_EQ(S_OK, otherPersist->InitNew());
    EXPECT_EQ(7, PortOf(other.Get())) << "InitNew keeps the settings";
    // The bytes the first handler saved are loaded into the second handler, which must then report
    // port 1 and rate 4800.
    ComPtr<IStream> in = NewStream(expected);
    ASSERT_EQ(S_OK, otherPersist->Load(in.Get()));
    EXPECT_EQ(1, PortOf(other.Get()));
    EXPECT_EQ(4800u, BaudRateOf(other.Get()));
}

TEST(PersistStreamTest, VersionAboveOursIsRefusedAndOlderOnesAreRead) {
    ComPtr<IQXACommHandlerSerial> handler = NewHandler();
    ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(S_OK, handler.As(&persist));
    // Read as a little-endian 32-bit word, this header is 0x901, one above the 0x900 that Save
    // writes. The load must fail, and the default port of 1 must stay.
    ComPtr<IStream> newer = NewStream(FromHex("01 09 00 00 11 00 05 13 00 C0 12 00 00"));
    EXPECT_EQ(E_FAIL, persist->Load(newer.Get()));
    EXPECT_EQ(1, PortOf(handler.Get()));
    // After the refusal, the stream position must be just past the 4-byte header, so the port and
    // rate entries are left unread.
    EXPECT_EQ(4u, Position(newer.Get())) << "nothing read after the version";

    // A header of 0 is older than 0x900 and is accepted, so the port value 05 is applied.
    ComPtr<IStream> older = NewStream(FromHex("00 00 00 00 11 00 05 13 00 C0 12 00 00"));
    EXPECT_EQ(S_OK, persist->Load(older.Get()));
    EXPECT_EQ(5, PortOf(handler.Get()));
}

TEST(PersistStreamTest, StreamWithBaudRateZeroDoesNotLoad) {
    ComPtr<IQXACommHandlerSerial> handler = NewHandler();
    ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(S_OK, handler.As(&persist));
    // The rate entry is VT_UI4 with payload 0. The load must fail, and the port 3 read before it
    // must not be applied, leaving the defaults of port 1 and 9600.
    ComPtr<IStream> stream = NewStream(FromHex("00 09 00 00 11 00 03 13 00 00 00 00 00"));
    EXPECT_EQ(E_FAIL, persist->Load(stream.Get()));
    EXPECT_EQ(1, PortOf(handler.Get())) << "the port read before the refused rate is not taken either";
    EXPECT_EQ(9600u, BaudRateOf(handler.Get()));
}

// ---------------------------------------------------------------------------------------
// Value encodings

struct VariantCase {
    const char* what;
    // The case holds a bitwise copy of the VARIANT, so the string case shares the BSTR owned by
    // text. It is freed once, through text, after the loop.
    VARIANT value;
    const char* bytes;
};

// Zeroing the 8-byte union member clears the whole payload. This gives types whose value is never
// set below, such as the null string and the null object, a null or zero payload.
VARIANT Typed(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = vt;
    V_I8(&v) = 0;
    return v;
}

TEST(PersistStreamTest, ValuesAreWrittenAsTypeAndPayloadAndReadBack) {
    VARIANT empty = Typed(VT_EMPTY), null = Typed(VT_NULL), text = Typed(VT_BSTR), nullText = Typed(VT_BSTR),
            date = Typed(VT_DATE), flag = Typed(VT_BOOL), byte = Typed(VT_UI1), nullObject = Typed(VT_DISPATCH),
            number = Typed(VT_I4), money = Typed(VT_CY);
    V_BSTR(&text) = SysAllocString(L"ab");
    V_DATE(&date) = 1.5;  // 00 00 00 00 00 00 F8 3F
    V_BOOL(&flag) = VARIANT_TRUE;
    V_UI1(&byte) = 0x7F;
    V_I4(&number) = -2;
    V_CY(&money).int64 = 12345;
    // Each case pairs a value with the exact bytes it must produce: a 2-byte little-endian type
    // word, then the payload. For example, "ab" is written as type 08 00, a byte count of 6 (two
    // UTF-16 characters plus a 2-byte terminator), then the text and terminator. A null BSTR is
    // written with count 0.
    const VariantCase cases[] = {
        {"empty", empty, "00 00 02 00 00 00 00 00"},
        {"string", text, "08 00 06 00 00 00 61 00 62 00 00 00"},
        {"null string", nullText, "08 00 00 00 00 00"},
        {"date", date, "07 00 00 00 00 00 00 00 F8 3F"},
        {"boolean", flag, "0B 00 FF FF"},
        {"byte", byte, "11 00 7F"},
        {"null object", nullObject, "09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"long", number, "03 00 FE FF FF FF"},
        {"currency", money, "06 00 39 30 00 00 00 00 00 00"},
    };
    for (const VariantCase& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IStream> stream = NewStream();
        // VT_EMPTY as the declared type means the value is written with its own type, unconverted.
        ASSERT_EQ(S_OK, WriteVariantToStream(c.value, stream.Get(), VT_EMPTY));
        EXPECT_EQ(c.bytes, Hex(StreamBytes(stream.Get())));

        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        velmora::Variant back;
        ASSERT_EQ(S_OK, ReadVariantFromStream(stream.Get(), back.Get(), VT_EMPTY));
        // The type read back must match the one written. Strings and objects are compared by
        // nullness and content, because VarCmp does not apply to them.
        EXPECT_EQ(V_VT(&c.value), back.Type());
        if (V_VT(&c.value) == VT_BSTR) {
            EXPECT_EQ(V_BSTR(&c.value) == nullptr, V_BSTR(back.Get()) == nullptr);
            if (V_BSTR(&c.value)) {
                EXPECT_STREQ(V_BSTR(&c.value), V_BSTR(back.Get()));
            }
        } else if (V_VT(&c.value) == VT_DISPATCH) {
            EXPECT_EQ(nullptr, V_DISPATCH(back.Get()));
        } else if (V_VT(&c.value) != VT_EMPTY && V_VT(&c.value) != VT_NULL) {
            // VarCmp checks numeric, date, boolean and currency payloads for exact equality after
            // the round trip.
            EXPECT_EQ(VARCMP_EQ, VarCmp(const_cast<VARIANT*>(&c.value), back.Get(), LOCALE_USER_DEFAULT, 0));
        }
        EXPECT_EQ(StreamBytes(stream.Get()).size(), Position(stream.Get())) << "read exactly what was written";
    }
    // Only text owns an allocation. The other cases hold plain payloads or null pointers.
    VariantClear(&text);

    // A value without a text form fails after its type word.
    ComPtr<IStream> stream = NewStream();
    EXPECT_TRUE(FAILED(WriteVariantToStream(null, stream.Get(), VT_EMPTY)));
    EXPECT_EQ("01 00", Hex(StreamBytes(stream.Get())));
}

// An object value names a class that the reader would create in the service: only a class
// its caller allows is ever created.
CLSID g_askedFor = CLSID_NULL;
// Both callbacks record which class they were asked about, so the test can confirm the reader
// consulted the caller before deciding.
bool AllowNone(REFCLSID clsid) { g_askedFor = clsid; return false; }
bool AllowAll(REFCLSID clsid) { g_askedFor = clsid; return true; }

TEST(PersistStreamTest, ObjectValuesNameOnlyAllowedClasses) {
    // {3C1E9A40-55B2-4D7A-9E61-0F2B8C4D7A11}: registered nowhere.
    const CLSID unregistered = {0x3c1e9a40, 0x55b2, 0x4d7a, {0x9e, 0x61, 0x0f, 0x2b, 0x8c, 0x4d, 0x7a, 0x11}};
    struct Case {
        const char* what;
        const CLSID* clsid;
        AllowedObjectClass allowed;
        HRESULT result;
    } cases[] = {
        {"no class may be named by default", &CLSID_QXACommHandlerSerial, nullptr, E_ACCESSDENIED},
        {"a class the caller refuses", &CLSID_QXACommHandlerSerial, AllowNone, E_ACCESSDENIED},
        {"an allowed class that is not registered reads as null", &unregistered, AllowAll, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IStream> stream = NewStream();
        const VARTYPE vt = VT_DISPATCH;
        // The stream is built by hand: a 2-byte VT_DISPATCH type word followed by a raw 16-byte
        // class identifier. No writer call is involved.
        ASSERT_EQ(S_OK, stream->Write(&vt, 2, nullptr));
        ASSERT_EQ(S_OK, stream->Write(c.clsid, sizeof(CLSID), nullptr));
        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        // Reset before each case so a leftover value from the previous case cannot satisfy the
        // check below.
        g_askedFor = CLSID_NULL;
        velmora::Variant back;
        EXPECT_EQ(c.result, ReadVariantFromStream(stream.Get(), back.Get(), VT_EMPTY, c.allowed));
        // With no callback supplied there is nothing to record. In that case only the
        // E_ACCESSDENIED result shows the class was refused.
        if (c.allowed) {
            EXPECT_TRUE(IsEqualCLSID(g_askedFor, *c.clsid)) << "the caller was asked";
        }
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(nullptr, V_DISPATCH(back.Get()));
        }
    }
}

TEST(PersistStreamTest, DeclaredTypeConvertsOnWriteAndMustMatchOnRead) {
    ComPtr<IStream> stream = NewStream();
    // The VT_I4 value 7 is converted to the declared VT_UI1 before writing, giving type word 11 00
    // and the single byte 07.
    ASSERT_EQ(S_OK, WriteVariantToStream(I4(7), stream.Get(), VT_UI1));
    EXPECT_EQ("11 00 07", Hex(StreamBytes(stream.Get())));
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    velmora::Variant back;
    // The stored type VT_UI1 differs from the declared VT_I4, and the read fails rather than
    // converting.
    EXPECT_EQ(E_FAIL, ReadVariantFromStream(stream.Get(), back.Get(), VT_I4));
}

TEST(PersistStreamTest, StringCountsOutsideTheLimitsAreRefused) {
    // Each case is raw bytes handed straight to the string reader: a 4-byte little-endian byte
    // count, then the UTF-16 text. A count of 0 yields a null string, and a count of 2 yields an
    // empty one.
    const struct {
        const char* bytes;
        HRESULT result;
        ULONGLONG position;  // where the stream stands afterwards
    } cases[] = {
        {"01 00 00 00 00", E_FAIL, 4},
        {"01 00 10 00", E_FAIL, 4},                   // 0x100001 bytes
        {"02 00 00 00 00 00", S_OK, 6},               // empty string
        {"00 00 00 00", S_OK, 4},                     // null string
        {"08 00 00 00 61 00 62 00", E_FAIL, 4},       // 4 of 8 bytes: back 4 from where the read stopped
        {"02 00", E_FAIL, 2},                         // the count itself is short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // No type word here: ReadStringFromStream starts directly at the count.
        ComPtr<IStream> stream = NewStream(FromHex(c.bytes));
        BSTR text = nullptr;
        EXPECT_EQ(c.result, ReadStringFromStream(stream.Get(), &text));
        // On failure, the position shows how far the reader rewinds. A refused count leaves it
        // just after the 4-byte count, and a count shorter than 4 bytes leaves it where the read
        // ended.
        EXPECT_EQ(c.position, Position(stream.Get()));
        // Freed on every path, since a successful read of a non-empty string allocates.
        SysFreeString(text);
    }
}

// ---------------------------------------------------------------------------------------
// Member entries: raw bytes of the member, strings with their count.

class Plain : public IUnknown {
public:
    // A minimal host object for the member map. Only IUnknown is offered.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Fixed reference counts: the object lives on the stack and is never deleted through Release.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The destructor owns name, which is why the load into back must replace the preset "old"
    // string rather than leak or reuse it.
    ~Plain() { SysFreeString(name); }

    ULONG index = 0;
    USHORT id = 0;
    BSTR name = nullptr;
    VARIANT_BOOL display = VARIANT_FALSE;
};

const wchar_t kIndex[] = L"INDEX", kId[] = L"ID", kName[] = L"NAME", kDisplay[] = L"DISPLAY";
// Members are saved in map order after the 4-byte header, each as its raw bytes. INDEX takes 4
// bytes and ID takes 2. NAME is written as a counted string and DISPLAY as 2 bytes. "Porch" has
// five characters, so its count is 5 × 2 + 2 = 12, that is 0C 00 00 00.
const PropertyMapEntry kPlainMap[] = {
    PROPERTY_MAP_MEMBER(kIndex, Plain, index, VT_UI4),
    PROPERTY_MAP_MEMBER(kId, Plain, id, VT_UI2),
    PROPERTY_MAP_MEMBER(kName, Plain, name, VT_BSTR),
    PROPERTY_MAP_MEMBER(kDisplay, Plain, display, VT_BOOL),
    PROPERTY_MAP_END(),
};

// Member entries carry no type word, unlike typed values. DISPLAY's VARIANT_TRUE appears as FF FF
// at the end.
TEST(PersistStreamTest, MemberEntriesAreRawBytesAndCountedStrings) {
    const struct {
        const wchar_t* name;
        const char* bytes;
    } cases[] = {
        {L"Porch", "00 09 00 00 03 00 00 00 0C 00 0C 00 00 00 50 00 6F 00 72 00 63 00 68 00 00 00 FF FF"},
        {L"", "00 09 00 00 03 00 00 00 0C 00 02 00 00 00 00 00 FF FF"},
        {nullptr, "00 09 00 00 03 00 00 00 0C 00 00 00 00 00 FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Plain object;
        object.index = 3;
        object.id = 12;
        // The three cases cover a five-character name, an empty string (count 2, terminator only),
        // and a null BSTR (count 0).
        object.name = c.name ? SysAllocString(c.name) : nullptr;
        object.display = VARIANT_TRUE;
        ComPtr<IStream> stream = NewStream();
        ASSERT_EQ(S_OK, SavePropertyMapToStream(stream.Get(), TRUE, kPlainMap, &object, &object));
        const Bytes written = StreamBytes(stream.Get());
        EXPECT_EQ(c.bytes, Hex(written));
        // The computed stream size must equal the bytes actually saved, for each name length.
        EXPECT_EQ(written.size(), GetPropertyMapStreamSize(kPlainMap, &object, &object));

        Plain back;
        // A non-null preset name makes the load prove it replaces an existing string, including
        // with null when the stream's count is 0.
        back.name = SysAllocString(L"old");
        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ASSERT_EQ(S_OK, LoadPropertyMapFromStream(stream.Get(), kPlainMap, &back, &back));
        EXPECT_EQ(3u, back.index);
        EXPECT_EQ(12, back.id);
        EXPECT_EQ(VARIANT_TRUE, back.display);
        if (c.name) {
            EXPECT_STREQ(c.name, back.name);
        } else {
            EXPECT_EQ(nullptr, back.name);
        }
    }
    Plain object;
    // A null stream is rejected with E_INVALIDARG before anything is written.
    EXPECT_EQ(E_INVALIDARG, SavePropertyMapToStream(nullptr, TRUE, kPlainMap, &object, &object));
    // A null for the last object argument is rejected with E_INVALIDARG, even though the stream is
    // valid.
    EXPECT_EQ(E_INVALIDARG, LoadPropertyMapFromStream(NewStream().Get(), kPlainMap, &object, nullptr));
}

// ---------------------------------------------------------------------------------------
// A load reads every value before it sets any: a stream or bag that fails at its last entry
// leaves the object as it was.

// An object value told apart by its identity.
class Marker : public IUnknown {
public:
    // Unlike Plain, this does not check ppv. Markers are only compared by address.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

// Members of every kind and properties through IDispatch: a number (dispid 1), two objects (2 and
// 4), a number that refuses values above 100 (3), and one that cannot be read (5).
class Sample : public IDispatch {
public:
    // Both links are borrowed, non-owning pointers. The markers must outlive the sample, since
    // Release does nothing.
    Sample(IUnknown* first, IUnknown* second) : link(first), tailLink(second) {}
    ~Sample() {
        SysFreeString(name);
        SysFreeString(tailName);
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // A hand-rolled dispatch with fixed dispids. Property gets return VT_I4 for 1 and 3, and the
    // linked object for 2 and 4. Dispid 5 fails every get.
    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override {
        if (flags & DISPATCH_PROPERTYGET) {
            VariantInit(result);
            switch (dispid) {
            case 1: case 3:
                V_VT(result) = VT_I4;
                V_I4(result) = dispid == 1 ? level : limited;
                return S_OK;
            case 2: case 4:
                V_VT(result) = VT_UNKNOWN;
                V_UNKNOWN(result) = dispid == 2 ? link : tailLink;
                if (V_UNKNOWN(result)) V_UNKNOWN(result)->AddRef();
                return S_OK;
            case 5: return E_FAIL;
            default: return DISP_E_MEMBERNOTFOUND;
            }
        }
        // A put must carry exactly one argument. Anything else is treated as an unknown member.
        if (!(flags & DISPATCH_PROPERTYPUT) || !params || params->cArgs != 1) return DISP_E_MEMBERNOTFOUND;
        VARIANT& value = params->rgvarg[0];
        switch (dispid) {
        // Numbers are coerced to VT_I4 first, so a bag string such as "99" is also accepted.
        case 1: case 3: case 5: {
            VARIANT number;
            VariantInit(&number);
            if (FAILED(VariantChangeType(&number, &value, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
            // Dispid 3 refuses values above 100. For example, 500 (F4 01 00 00) is refused, which
            // makes the load of kEndsInProperty fail.
            if (dispid == 3 && V_I4(&number) > 100) return E_INVALIDARG;
            (dispid == 1 ? level : limited) = V_I4(&number);
            return S_OK;
        }
        case 2: case 4:
            if (V_VT(&value) != VT_UNKNOWN && V_VT(&value) != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
            // Only null objects are ever loaded here, and the markers outlive the sample.
            (dispid == 2 ? link : tailLink) = V_UNKNOWN(&value);
            return S_OK;
        default: return DISP_E_MEMBERNOTFOUND;
        }
    }

    // These initial values are the "own values" that ExpectSampleValues checks when a load fails.
    ULONG index = 1;
    USHORT id = 2;
    VARIANT_BOOL shown = VARIANT_FALSE;
    BSTR name = SysAllocString(L"Old");
    LONG level = 10;
    IUnknown* link;
    LONG limited = 30;
    USHORT tailNumber = 3;
    BSTR tailName = SysAllocString(L"OldTail");
    IUnknown* tailLink;
};

const wchar_t kShown[] = L"SHOWN", kLevel[] = L"LEVEL", kLink[] = L"LINK", kTail[] = L"TAIL";
// The six entries shared by all five maps, which differ only in their TAIL entry. Level and link
// go through IDispatch, and the rest are direct members.
#define SAMPLE_MAP_HEAD                                                                        \
    PROPERTY_MAP_MEMBER(kIndex, Sample, index, VT_UI4), PROPERTY_MAP_MEMBER(kId, Sample, id, VT_UI2),  \
        PROPERTY_MAP_MEMBER(kShown, Sample, shown, VT_BOOL), PROPERTY_MAP_MEMBER(kName, Sample, name, VT_BSTR), \
        PROPERTY_MAP_PROPERTY(kLevel, 1, IDispatch), PROPERTY_MAP_PROPERTY(kLink, 2, IDispatch)
// TAIL is a raw 2-byte member here, so its stream entry "09 00" loads as 9.
const PropertyMapEntry kEndsInNumber[] = {SAMPLE_MAP_HEAD, PROPERTY_MAP_MEMBER(kTail, Sample, tailNumber, VT_UI2),
                                          PROPERTY_MAP_END()};
const PropertyMapEntry kEndsInString[] = {SAMPLE_MAP_HEAD, PROPERTY_MAP_MEMBER(kTail, Sample, tailName, VT_BSTR),
                                          PROPERTY_MAP_END()};
const PropertyMapEntry kEndsInProperty[] = {SAMPLE_MAP_HEAD, PROPERTY_MAP_PROPERTY(kTail, 3, IDispatch),
                                            PROPERTY_MAP_END()};
const PropertyMapEntry kEndsInObject[] = {SAMPLE_MAP_HEAD, PROPERTY_MAP_PROPERTY(kTail, 4, IDispatch),
                                          PROPERTY_MAP_END()};
const PropertyMapEntry kEndsUnreadable[] = {SAMPLE_MAP_HEAD, PROPERTY_MAP_PROPERTY(kTail, 5, IDispatch),
                                            PROPERTY_MAP_END()};

// index 7, ID 8, shown, "New", level 99, no link: every value other than the sample's own.
const char kSampleHead[] = "00 09 00 00 07 00 00 00 08 00 FF FF 08 00 00 00 4E 00 65 00 77 00 00 00 "
                           "03 00 63 00 00 00 0D 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// Type word 0D 00 (VT_UNKNOWN) followed by sixteen zero bytes. These are the same 18 bytes as the
// LINK entry that ends kSampleHead, which the tests expect to load as a null link.
const char kNullObject[] = "0D 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// A stream whose reads fail from one offset on, as a file whose disk gives out.
class FailingStream : public IStream {
public:
    // Wraps a preloaded memory stream. Reads fail once they would reach past failAt, and every
    // other call passes through or is stubbed.
    FailingStream(const Bytes& bytes, size_t failAt) : inner_(NewStream(bytes)), failAt_(failAt) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream) ||
                       IsEqualIID(riid, IID_ISequentialStream)
                   ? this
                   : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // A read that would extend past failAt fails whole, returning no bytes, even if part of it
    // lies before failAt.
    STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override {
        if (read) *read = 0;
        // For example, with failAt = head + 2, a 2-byte type word at offset head succeeds. The
        // next 4-byte payload read, from head + 2 to head + 6, fails.
        if (Position(inner_.Get()) + count > failAt_) return STG_E_READFAULT;
        return inner_->Read(buffer, count, read);
    }
    STDMETHODIMP Write(const void* b, ULONG n, ULONG* w) override { return inner_->Write(b, n, w); }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
        return inner_->Seek(move, origin, at);
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override { return inner_->Stat(stat, flags); }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    ComPtr<IStream> inner_;
    size_t failAt_;
};

// Selects which tail field ExpectSampleValues checks, matching the map a case loads.
enum class Tail { Number, String, Property, Object };

// The sample holds its own values (`loaded` false) or every value the stream or bag held.
void ExpectSampleValues(const Sample& s, Tail tail, bool loaded, const Marker& first, const Marker& second) {
    // loaded selects between the stream or bag values and the sample's constructor values, for
    // every field at once. A partial load fails these checks.
    EXPECT_EQ(loaded ? 7u : 1u, s.index);
    EXPECT_EQ(loaded ? 8 : 2, s.id);
    EXPECT_EQ(loaded ? VARIANT_TRUE : VARIANT_FALSE, s.shown);
    EXPECT_STREQ(loaded ? L"New" : L"Old", s.name);
    EXPECT_EQ(loaded ? 99 : 10, s.level);
    EXPECT_EQ(loaded ? nullptr : static_cast<const IUnknown*>(&first), s.link);
    switch (tail) {
    case Tail::Number: EXPECT_EQ(loaded ? 9 : 3, s.tailNumber); break;
    case Tail::String: EXPECT_STREQ(loaded ? L"Tail" : L"OldTail", s.tailName); break;
    case Tail::Property: EXPECT_EQ(loaded ? 42 : 30, s.limited); break;
    case Tail::Object: EXPECT_EQ(loaded ? nullptr : static_cast<const IUnknown*>(&second), s.tailLink); break;
    }
}

TEST(PersistStreamTest, AStreamThatFailsAtItsLastEntrySetsNothing) {
    // The largest size_t, so no read in these streams ever reaches it.
    constexpr size_t kNoFault = ~size_t(0);
    // The tail entry starts at offset head. A failAt of head fails its first read, while head + 2
    // or head + 4 lets the type word or the string count through first.
    const size_t head = FromHex(kSampleHead).size();
    // {16-byte class identifier}: a class no reader here allows.
    const std::string foreignObject = "0D 00 40 9A 1E 3C B2 55 7A 4D 9E 61 0F 2B 8C 4D 7A 11";
    // The foreign object bytes are the VT_UNKNOWN type word followed by the in-memory layout of
    // the same unregistered identifier used earlier. The first field, 0x3c1e9a40, is stored
    // little-endian as 40 9A 1E 3C.
    const struct Case {
        const char* what;
        const PropertyMapEntry* map;
        Tail tail;
        std::string last;  // the bytes of the last entry
        size_t failAt;     // reads fail from here on
        HRESULT result;
    } cases[] = {
        {"a number member, whole", kEndsInNumber, Tail::Number, "09 00", kNoFault, S_OK},
        {"a number member the stream cannot read", kEndsInNumber, Tail::Number, "09 00", head, STG_E_READFAULT},
        {"a string member, whole", kEndsInString, Tail::String, "0A 00 00 00 54 00 61 00 69 00 6C 00 00 00", kNoFault,
         S_OK},
        {"a string member whose text the stream cannot read", kEndsInString, Tail::String,
         "0A 00 00 00 54 00 61 00 69 00 6C 00 00 00", head + 4, STG_E_READFAULT},
        {"a string member cut short", kEndsInString, Tail::String, "0A 00 00 00 54 00", kNoFault, E_FAIL},
        {"a string member of an odd count", kEndsInString, Tail::String, "03 00 00 00 54 00 00", kNoFault, E_FAIL},
        {"a property, whole", kEndsInProperty, Tail::Property, "03 00 2A 00 00 00", kNoFault, S_OK},
        {"a property the stream cannot read", kEndsInProperty, Tail::Property, "03 00 2A 00 00 00", head + 2,
         E_FAIL},
        {"a property cut short", kEndsInProperty, Tail::Property, "03 00 2A", kNoFault, E_FAIL},
        {"a property that refuses its value", kEndsInProperty, Tail::Property, "03 00 F4 01 00 00", kNoFault, E_FAIL},
        {"an object, null", kEndsInObject, Tail::Object, kNullObject, kNoFault, S_OK},
        {"an object the stream cannot read", kEndsInObject, Tail::Object, kNullObject, head + 2, STG_E_READFAULT},
        {"an object of a class no one allowed", kEndsInObject, Tail::Object, foreignObject, kNoFault,
         E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Marker first, second;
        Sample sample(&first, &second);
        // A space joins the head and tail so the combined text stays separated byte by byte.
        FailingStream stream(FromHex((std::string(kSampleHead) + " " + c.last).c_str()), c.failAt);
        EXPECT_EQ(c.result, LoadPropertyMapFromStream(&stream, c.map, &sample, &sample));
        // Success means every value was applied. Any failure, whether a read fault, a short entry,
        // a refused value or a refused class, must leave all fields untouched.
        ExpectSampleValues(sample, c.tail, SUCCEEDED(c.result), first, second);
    }
}

// A bag of names with values, converting on reads as the service's bag does.
class NamedValues : public IPropertyBag {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Looks the name up linearly. A missing name gives E_INVALIDARG.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        for (auto& [held, v] : values)
            if (held == name) {
                // A caller asking with VT_EMPTY gets the held value unconverted.
                if (V_VT(value) == VT_EMPTY) return VariantCopy(value, v.Get());
                // Otherwise the held value is converted to the type the caller pre-set, as when
                // LEVEL's "99" is asked for as a number.
                return VariantChangeType(value, v.Get(), 0, V_VT(value));
            }
        return E_INVALIDARG;
    }
    STDMETHODIMP Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

    // Entries in insertion order. With duplicate names, the first entry found wins.
    std::vector<std::pair<std::wstring, velmora::Variant>> values;
};

TEST(PersistStreamTest, ABagWhoseLastPropertyCannotBeReadSetsNothing) {
    // Both passes fill the bag identically. Only the map differs: kEndsInProperty puts 42 into
    // dispid 3, which is within its limit of 100, while kEndsUnreadable ends in dispid 5, whose
    // get fails.
    for (bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "the last property can be read" : "the last property cannot be read");
        Marker first, second;
        Sample sample(&first, &second);
        NamedValues bag;
        VARIANT shown;
        VariantInit(&shown);
        V_VT(&shown) = VT_BOOL;
        V_BOOL(&shown) = VARIANT_TRUE;
        VARIANT nothing;
        VariantInit(&nothing);
        V_VT(&nothing) = VT_UNKNOWN;
        V_UNKNOWN(&nothing) = nullptr;
        bag.values.emplace_back(kIndex, velmora::Variant(7L));
        bag.values.emplace_back(kId, velmora::Variant(8L));
        bag.values.emplace_back(kShown, velmora::Variant(shown));
        bag.values.emplace_back(kName, velmora::Variant(L"New"));
        bag.values.emplace_back(kLevel, velmora::Variant(L"99"));  // converted to the property's type
        // A VT_UNKNOWN holding null, so the LINK property must load as a null link.
        bag.values.emplace_back(kLink, velmora::Variant(nothing));
        bag.values.emplace_back(kTail, velmora::Variant(42L));
        // The failing pass expects E_FAIL and must leave every earlier property, including index,
        // name and level, at the sample's own values.
        EXPECT_EQ(readable ? S_OK : E_FAIL,
                  LoadPropertyMapFromBag(&bag, nullptr, readable ? kEndsInProperty : kEndsUnreadable, &sample, &sample));
        ExpectSampleValues(sample, Tail::Property, readable, first, second);
    }
}

}  // namespace
