// The element template: common members, the interfaces each class answers, the name upload
// message, and the placeholder element.
#include "CollectionElementImpl.h"
#include "ObjectsTestSupport.h"
#include "QXAArea.h"
#include "QXAButton.h"
#include "QXACode.h"
#include "QXACollectionElement.h"
#include "QXAExpansion.h"
#include "QXAMessage.h"
#include "QXAZone.h"

#include <gtest/gtest.h>
#include <string>

using velmora::ComPtr;

namespace {

// Reads FriendlyName or Name into a Bstr, flagging a non-S_OK answer itself, and turns a null
// string into "(null)" so that an unset name compares as plain text.
std::wstring NameOf(IQXACollectionElement* e, bool friendly) {
    velmora::Bstr name;
    EXPECT_EQ(S_OK, friendly ? e->get_FriendlyName(name.Receive()) : e->get_Name(name.Receive()));
    return name.Get() ? name.Get() : L"(null)";
}

// A new button reports Index and ID as VT_I4 zero, Display as true and a null Name, and each
// getter given a null out-pointer answers E_POINTER.
TEST(ElementTest, NewElementAndItsNames) {
    ComPtr<IQXACollectionElement> e = NewElement<CQXAButton, IQXACollectionElement>();
    ASSERT_TRUE(e);
    velmora::Variant index, id;
    VARIANT_BOOL display = VARIANT_FALSE;
    ASSERT_EQ(S_OK, e->get_Index(index.Get()));
    ASSERT_EQ(S_OK, e->get_ID(id.Get()));
    ASSERT_EQ(S_OK, e->get_Display(&display));
    EXPECT_EQ(VT_I4, index.Type());
    EXPECT_EQ(0, V_I4(index.Get()));
    EXPECT_EQ(VT_I4, id.Type());
    EXPECT_EQ(0, V_I4(id.Get()));
    EXPECT_EQ(VARIANT_TRUE, display);
    EXPECT_EQ(L"(null)", NameOf(e.Get(), false));
    EXPECT_EQ(E_POINTER, e->get_Name(nullptr));
    EXPECT_EQ(E_POINTER, e->get_Index(nullptr));
    EXPECT_EQ(E_POINTER, e->get_Display(nullptr));

    // A friendly name shows in FriendlyName only; an empty one goes back to the controller's name.
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, e.As(&persist));
    // A bag holding only the persisted name sets the controller's name; with no friendly name put,
    // FriendlyName answers that same name.
    ASSERT_EQ(S_OK, persist->Load(Bag({{kPersistedName, Text(L"Garage")}}).Get(), nullptr));
    EXPECT_EQ(L"Garage", NameOf(e.Get(), true));
    velmora::Bstr porch(L"Porch"), empty(L"");
    ASSERT_EQ(S_OK, e->put_FriendlyName(porch.Get()));
    EXPECT_EQ(L"Porch", NameOf(e.Get(), true));
    EXPECT_EQ(L"Garage", NameOf(e.Get(), false));
    // An empty friendly name is accepted and clears the friendly name, so FriendlyName again shows
    // "Garage" while Name never changed.
    ASSERT_EQ(S_OK, e->put_FriendlyName(empty.Get()));
    EXPECT_EQ(L"Garage", NameOf(e.Get(), true));
}

TEST(ElementTest, EachClassAnswersItsInterfaces) {
    const struct Case {
        const char* what;
        ComPtr<IUnknown> element;
        IID own;
        bool streams;
        bool statusRecord = false;
        // A name the class cannot send (longer than its kind allows, or no kind) and the answer.
        const wchar_t* badName = L"Fourteen chars";
        // The answer a renamable class gives when badName is longer than its field; the button and
        // code rows take both defaults, while the plain element and expansion answer
        // CO_E_NOT_SUPPORTED whatever the name.
        HRESULT renamed = E_FAIL;
    } cases[] = {
        {"plain element", NewElement<CQXACollectionElement, IUnknown>(), __uuidof(IQXACollectionElement), false,
         false, L"Fourteen chars", CO_E_NOT_SUPPORTED},
        {"button", NewElement<CQXAButton, IUnknown>(), __uuidof(IQXAButton), true},
        {"code", NewElement<CQXACode, IUnknown>(), __uuidof(IQXACode), true},
        {"zone", NewElement<CQXAZone, IUnknown>(), __uuidof(IQXAZone), true, true, L"Seventeen chars.."},
        {"area", NewElement<CQXAArea, IUnknown>(), __uuidof(IQXAArea), true, true},
        {"message", NewElement<CQXAMessage, IUnknown>(), __uuidof(IQXAMessage), true, true, L"Seventeen chars.."},
        {"expansion", NewElement<CQXAExpansion, IUnknown>(), __uuidof(IQXAExpansion), true, true, L"X",
         CO_E_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IUnknown> p;
        for (const IID* iid : {&IID_IDispatch, &__uuidof(IQXACollectionElement), &c.own, &IID_IPersistMemory,
                               &IID_IPersistPropertyBag, &IID_ISupportErrorInfo}) {
            EXPECT_EQ(S_OK, c.element->QueryInterface(*iid, p.ReceiveVoid()));
        }
        // IPersist and both stream interfaces go together: every class with streams set answers
        // all three, and the plain element answers none of them.
        for (const IID* iid : {&IID_IPersistStream, &IID_IPersistStreamInit, &IID_IPersist}) {
            EXPECT_EQ(c.streams ? S_OK : E_NOINTERFACE, c.element->QueryInterface(*iid, p.ReceiveVoid()));
        }

        ComPtr<ISupportErrorInfo> errors;
        ASSERT_EQ(S_OK, c.element->QueryInterface(IID_ISupportErrorInfo, errors.ReceiveVoid()));
        // Error info is claimed for the class's own interface, while an interface the class does
        // not implement, such as IQXAServer, gets S_FALSE.
        EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(c.own));
        EXPECT_EQ(S_FALSE, errors->InterfaceSupportsErrorInfo(__uuidof(IQXAServer)));

        // Elements are never made new; some have no status record.
        ComPtr<IPersistMemory> memory;
        ComPtr<IPersistPropertyBag> bag;
        ASSERT_EQ(S_OK, c.element->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
        ASSERT_EQ(S_OK, c.element->QueryInterface(IID_IPersistPropertyBag, bag.ReceiveVoid()));
        BYTE reply[8] = {};
        // A class with a status record may accept an 8-byte reply, so only the classes without one
        // are held to E_NOTIMPL here.
        if (!c.statusRecord) {
            EXPECT_EQ(E_NOTIMPL, memory->Load(reply, sizeof reply));
        }
        // A null buffer is refused with E_POINTER by every class, whether or not it has a status
        // record.
        EXPECT_EQ(E_POINTER, memory->Load(nullptr, 2));
        ULONG size = 0;
        EXPECT_EQ(E_NOTIMPL, memory->Save(reply, TRUE, sizeof reply));
        EXPECT_EQ(E_NOTIMPL, memory->GetSizeMax(&size));
        EXPECT_EQ(E_NOTIMPL, memory->InitNew());
        EXPECT_EQ(E_NOTIMPL, bag->InitNew());
        if (c.streams) {
            ComPtr<IPersistStreamInit> init;
            ASSERT_EQ(S_OK, c.element->QueryInterface(IID_IPersistStreamInit, init.ReceiveVoid()));
            EXPECT_EQ(E_NOTIMPL, init->InitNew());
        }
        // Neither the plain element nor a class without a name kind can be renamed; a button can,
        // but not with a name that the controller's field cannot hold (nothing is sent).
        ComPtr<IQXACollectionElement> e;
        ASSERT_EQ(S_OK, c.element->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid()));
        velmora::Bstr tooLong(c.badName);
        // The Bstr is built from the row's badName, so each class is checked against its own
        // overlong name or its refusal to be renamed.
        EXPECT_EQ(c.renamed, e->put_Name(tooLong.Get()));
    }
}

// The upload message: 5A, length, 0B, name type, number (two bytes from 256 on), text field with
// a terminating zero, CRC.
TEST(ElementTest, NameUploadMessage) {
    // Builds the expected frame: the head bytes, then the text padded with zeros to the field
    // size, where the field's last byte is always zero; "ABCDEFGHIJKLMNOP" in a 16-byte field
    // keeps 15 characters.
    auto Body = [](std::initializer_list<BYTE> head, const char* text, size_t field) {
        Bytes body(head);
        for (size_t i = 0; i < field; ++i) body.push_back(i < strlen(text) && i + 1 < field ? text[i] : 0);
        return Hex(Frame(body));
    };
    const struct Case {
        const char* what;
        BYTE type;
        ULONG number;
        const wchar_t* name;
        size_t size;
        std::string frame;
    } cases[] = {
        {"zone 5", 1, 5, L"Front Door", 23, Body({0x0B, 1, 5}, "Front Door", 16)},
        {"unit 300", 2, 300, L"Garage", 21, Body({0x0B, 2, 0x01, 0x2C}, "Garage", 13)},
        {"sixteen characters keep fifteen", 1, 5, L"ABCDEFGHIJKLMNOP", 23, Body({0x0B, 1, 5}, "ABCDEFGHIJKLMNO", 16)},
        {"thirteen characters keep twelve", 3, 9, L"ABCDEFGHIJKLM", 20, Body({0x0B, 3, 9}, "ABCDEFGHIJKL", 13)},
        {"255 takes one byte", 7, 255, L"Msg", 23, Body({0x0B, 7, 0xFF}, "Msg", 16)},
        {"256 takes two", 4, 256, L"Code", 21, Body({0x0B, 4, 0x01, 0x00}, "Code", 13)},
        {"an empty name", 9, 1, L"", 20, Body({0x0B, 9, 1}, "", 13)},
    };
    // Sizes are 5A, length, head, field and two trailing bytes: zone 5 gives 1+1+3+16+2 = 23 and
    // unit 300 gives 1+1+4+13+2 = 21, with 300 split high byte first into 01 2C.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::Bstr name(c.name);
        BYTE* message = nullptr;
        ULONG size = 0;
        ASSERT_EQ(S_OK, BuildNameUploadRequest(c.type, c.number, name.Get(), &message, &size));
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.frame, Hex(message, size));
        // The caller owns the returned buffer and frees it with delete[].
        delete[] message;
    }
    velmora::Bstr name(L"X");
    // The out pointer starts as a non-null marker, so the next check shows that a failing build
    // sets it to nullptr.
    BYTE* message = reinterpret_cast<BYTE*>(1);
    ULONG size = 0;
    EXPECT_EQ(E_FAIL, BuildNameUploadRequest(0, 1, name.Get(), &message, &size));
    EXPECT_EQ(nullptr, message);
    // Name types 0 and 10 fall outside the kinds the builder accepts, and a null name is refused
    // as well.
    EXPECT_EQ(E_FAIL, BuildNameUploadRequest(10, 1, name.Get(), &message, &size));
    EXPECT_EQ(E_FAIL, BuildNameUploadRequest(1, 1, nullptr, &message, &size));
    // Longer than the kind allows: refused before anything is built or sent.
    velmora::Bstr seventeen(L"ABCDEFGHIJKLMNOPQ"), fourteen(L"ABCDEFGHIJKLMN");
    // Seventeen characters exceed the 15 a type-1 field keeps, and fourteen exceed the 12 a type-2
    // field keeps, so both fail.
    EXPECT_EQ(E_FAIL, SetNameOnController(1, 5, seventeen.Get()));
    EXPECT_EQ(E_FAIL, SetNameOnController(2, 300, fourteen.Get()));
}

// The placeholder has a fixed name, zero Index and ID, and is displayed; its getters' results go
// unchecked here, and renaming it is refused with CO_E_NOT_SUPPORTED.
TEST(ElementTest, PlaceholderElement) {
    ComPtr<IQXACollectionElement> e;
    ASSERT_EQ(S_OK, CreatePlaceholderElement(e.Receive()));
    EXPECT_EQ(L"Nothing here", NameOf(e.Get(), false));
    velmora::Variant index, id;
    VARIANT_BOOL display = VARIANT_FALSE;
    e->get_Index(index.Get());
    e->get_ID(id.Get());
    e->get_Display(&display);
    EXPECT_EQ(0, V_I4(index.Get()));
    EXPECT_EQ(0, V_I4(id.Get()));
    EXPECT_EQ(VARIANT_TRUE, display);
    velmora::Bstr name(L"Anything");
    EXPECT_EQ(CO_E_NOT_SUPPORTED, e->put_Name(name.Get()));
}

}  // namespace
