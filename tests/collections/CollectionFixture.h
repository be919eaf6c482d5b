// The root object with the fake handler as its current handler, and collections and elements
// made the way the service makes them.
#pragma once
#include "CollectionImpl.h"
#include "CommHandlers.h"
#include "FakeHandler.h"
#include "PropertyBag.h"
#include "QXAButton.h"
#include "QXAServer.h"
#include "ServiceClasses.h"
#include "RootObjectEnd.h"
#include "com/Registrar.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <mutex>

class CollectionFixture : public ::testing::Test {
protected:
    // Runs once per suite. It joins the multithreaded COM apartment and registers the service
    // classes and the fake handler's class object. It then creates an empty key named by the fake
    // handler's CLSID under kCommHandlersKey in HKEY_LOCAL_MACHINE, so the process needs write
    // access there. The CoInitializeEx result is not checked.
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(S_OK, classes_.Register(ServiceClassTable(), CLSCTX_INPROC_SERVER));
        DWORD cookie;
        ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_FakeHandler,
                                              velmora::CCustomComClassFactorySingleton<CFakeHandler>::Get(),
                                              CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, HandlerKey().c_str(), 0, nullptr, 0, KEY_WRITE,
                                                 nullptr, &k, nullptr));
        RegCloseKey(k);
    }
    // Deletes the handler key created in SetUpTestSuite.
    static void TearDownTestSuite() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, HandlerKey().c_str()); }
    static std::wstring HandlerKey() {
        return std::wstring(kCommHandlersKey) + L"\\" + velmora::GuidString(CLSID_FakeHandler);
    }

    // Resets the fake and its default replies before the root object exists, so no frame from an
    // earlier test carries over. It then installs a fresh fake handler and the access code the
    // scripted controller accepts.
    void SetUp() override {
        Fake().Clear();
        Fake().reply = [](const Bytes& f) { return ScriptedController(f); };
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                         root_.ReceiveVoid()));
        velmora::ComPtr<IDispatch> handler;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FakeHandler, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                         handler.ReceiveVoid()));
        velmora::ComPtr<IQXAServerConfig> config;
        ASSERT_EQ(S_OK, root_.As(&config));
        ASSERT_EQ(S_OK, config->put_CommunicationsHandler(handler.Get()));
        velmora::Bstr code(L"1234");  // what the scripted controller accepts
        ASSERT_EQ(S_OK, config->put_AccessCode(code.Get()));
    }
    // Stop is called only when the root exists and exposes IQXAServerConfig. Releasing the last
    // reference must come before the wait, or the root object could not end.
    void TearDown() override {
        {
            velmora::ComPtr<IQXAServerConfig> config;
            if (root_ && SUCCEEDED(root_.As(&config))) config->Stop();
        }
        root_.Reset();
        // The root object has ended before the next test makes its own.
        ASSERT_TRUE(WaitForRootObjectEnd()) << "the root object outlived its last reference by a minute";
    }

    // Creates C directly through ComObject, not through the registered class. On failure it
    // records a failed expectation and returns an empty pointer.
    template <class C, class I>
    static velmora::ComPtr<I> New() {
        velmora::ComPtr<I> object;
        EXPECT_EQ(S_OK, velmora::ComObject<C>::CreateInstance(__uuidof(I), object.ReceiveVoid()));
        return object;
    }
    // A button element with the given number and name.
    static velmora::ComPtr<IDispatch> Element(USHORT id, const wchar_t* name = nullptr) {
        velmora::ComPtr<IDispatch> element = New<CQXAButton, IDispatch>();
        velmora::ComPtr<IPersistPropertyBag> persist;
        element.As(&persist);
        velmora::ComPtr<IPropertyBag> bag;
        bag.Attach(new CPropertyBag());
        velmora::Variant number(static_cast<LONG>(id));
        bag->Write(kPersistedId, number.Get());
        if (name) {
            velmora::Variant text(name);
            bag->Write(kPersistedName, text.Get());
        }
        persist->Load(bag.Get(), nullptr);
        return element;
    }
    // The key argument is marked as omitted, so the collection is left to place the element by
    // itself.
    static HRESULT Add(IQXACollection* collection, IDispatch* item) {
        VARIANT v, noKey;
        V_VT(&v) = VT_DISPATCH;
        V_DISPATCH(&v) = item;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        return collection->Add(v, noKey);
    }
    // Returns -1 when the variant is not a non-null dispatch or lacks IQXACollectionElement.
    // Otherwise it reads the element's index when index is true, and its ID when it is false.
    static LONG Number(VARIANT* element, bool index) {
        velmora::ComPtr<IQXACollectionElement> e;
        if (V_VT(element) != VT_DISPATCH || !V_DISPATCH(element) ||
            FAILED(V_DISPATCH(element)->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid())))
            return -1;
        velmora::Variant v;
        if (index) e->get_Index(v.Get()); else e->get_ID(v.Get());
        return V_I4(v.Get());
    }

    static inline velmora::ClassObjectRegistration classes_;
    velmora::ComPtr<IQXAServer> root_;
};

// The controller's side of the setup download (blocks of the image, one per acknowledgement, then
// end of data); every other request goes to `next`.
class SetupServer {
public:
    SetupServer(Bytes image, std::function<Bytes(const Bytes&)> next)
        : image_(std::move(image)), next_(std::move(next)) {}
    // A request of type 0x04 starts the download at offset 0, and each 0x05 continues it while one
    // is in progress. Any other request ends it and goes to next_. Each reply holds up to 250
    // bytes behind a two-byte offset, high byte first. A 4096-byte image goes out as 16 full
    // blocks and a 96-byte block at offset 4000 (0x0F, 0xA0), and the 18th reply is end of data.
    Bytes Answer(const Bytes& request) {
        std::lock_guard<std::mutex> g(lock_);
        if (request[2] == 0x04) at_ = 0;
        else if (!(request[2] == 0x05 && at_ != SIZE_MAX)) {
            at_ = SIZE_MAX;
            return next_(request);
        }
        if (at_ >= image_.size()) {
            at_ = SIZE_MAX;
            return {0x5A, 0x01, 0x03, 0x41, 0x91};
        }
        const size_t n = std::min<size_t>(250, image_.size() - at_);
        std::vector<BYTE> data = {static_cast<BYTE>(at_ >> 8), static_cast<BYTE>(at_ & 0xFF)};
        data.insert(data.end(), image_.begin() + at_, image_.begin() + at_ + n);
        at_ += n;
        return MakeFrame(0x0A, data);
    }

private:
    std::mutex lock_;
    Bytes image_;
    // SIZE_MAX means no download is in progress.
    size_t at_ = SIZE_MAX;
    std::function<Bytes(const Bytes&)> next_;
};
