// The root object's utilities with the root object in-process: the product version from the
// resource library, the free settings in the registry, where sounds are played from, the server log read back after it was
// cleared, the system-information object, and the page objects that OnStartPage keeps while
// several pages start and end at once.
#include "CollectionFixture.h"
#include "QXAServerUtils.h"
#include "XmlRecorders.h"
#include "helpers/CommonHelpers.h"

#include <atomic>
#include <thread>
#include <vector>

using velmora::Bstr;
using velmora::ComPtr;

namespace {

using UtilitiesTest = CollectionFixture;

TEST(ProductVersionText, PartsJoinedByDots) {
    const struct Case {
        const wchar_t* resource;
        const wchar_t* shown;
    } cases[] = {
        {L"3, 0, 9127, 0", L"3.0.9127.0"},
        {L"3,0,9127,0", L"3.0.9127.0"},
        {L" 3 ,  0, 9127, 0 ", L"3.0.9127.0"},
        {L"12345, 12345, 12345, 12345", L"12345.12345.12345.1"},  // at most 19 characters
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shown, ProductVersionText(c.resource)) << Ascii(c.resource);
}

TEST_F(UtilitiesTest, ProductVersionComesFromTheResourceLibrary) {
    ComPtr<IQXAServerConfig> config;
    ASSERT_EQ(S_OK, root_.As(&config));
    Bstr version;
    ASSERT_EQ(S_OK, config->get_ProductVersion(version.Receive()));
    EXPECT_EQ(VELMORA_VERSION_EXPECTED, Ascii(version.Get()));
}

ComPtr<IQXAServerUtils> Utils(IQXAServer* root) {
    ComPtr<IDispatch> dispatch;
    ComPtr<IQXAServerUtils> utils;
    EXPECT_EQ(S_OK, root->get_Utils(dispatch.Receive()));
    if (dispatch) {
        EXPECT_EQ(S_OK, dispatch.As(&utils));
    }
    return utils;
}

TEST_F(UtilitiesTest, SettingsAreKeptInTheRegistry) {
    ComPtr<IQXAServerUtils> utils = Utils(root_.Get());
    ASSERT_TRUE(utils);
    Bstr name(L"Test Theme"), never(L"Test Never Set"), value;
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kServerSettingsKey, name.Get());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), utils->GetProperty(never.Get(), value.Receive()));
    EXPECT_EQ(nullptr, value.Get());
    for (const wchar_t* text : {L"Dark & <Light>", L"", L"Blue"}) {
        ASSERT_EQ(S_OK, utils->SetProperty(name.Get(), Bstr(text).Get()));
        // Another Utils object (each read makes one) sees what the first one stored.
        ASSERT_EQ(S_OK, Utils(root_.Get())->GetProperty(name.Get(), value.Receive()));
        EXPECT_EQ(std::wstring(text), value.Get() ? value.Get() : L"(null)");
    }
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kServerSettingsKey, name.Get());
}

// A sound is always a file of the Sounds folder beside the program, whatever path is given.
TEST_F(UtilitiesTest, SoundsComeFromTheSoundsFolder) {
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring folder(program);
    folder.erase(folder.find_last_of(L'\\') + 1);
    const struct Case {
        const wchar_t* given;
        const wchar_t* file;  // null: refused
    } cases[] = {
        {L"chime.wav", L"chime.wav"},
        {L"C:\\Windows\\Media\\chime.wav", L"chime.wav"},
        {L"..\\..\\secret.wav", L"secret.wav"},
        {L"D:chime.wav", L"chime.wav"},
        {L"C:\\Windows\\", nullptr},
        {L"..", nullptr},
        {L"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Ascii(c.given));
        std::wstring path;
        EXPECT_EQ(c.file ? S_OK : E_FAIL, SoundFilePath(c.given, &path));
        EXPECT_EQ(c.file ? folder + L"Sounds\\" + c.file : L"", path);
    }
    ComPtr<IQXAServerUtils> utils = Utils(root_.Get());
    ASSERT_TRUE(utils);
    EXPECT_EQ(E_FAIL, utils->PlaySound(Bstr(L"C:\\Windows\\Media\\no such sound.wav").Get()));
}

// Whether the log holds any element under SERVERLOG.
bool LogHasEntries(IXMLDOMDocument* log) {
    ComPtr<IXMLDOMNode> entry;
    Bstr query(L"/SERVERLOG/*");
    return log->selectSingleNode(query.Get(), entry.Receive()) == S_OK && entry;
}

TEST_F(UtilitiesTest, ServerLogReadAfterItWasCleared) {
    ComPtr<IQXAServerUtils> utils = Utils(root_.Get());
    ASSERT_TRUE(utils);
    char path[velmora::kServerLogPathSize];
    ASSERT_EQ(S_OK, velmora::GetServerLogPath(nullptr, path));
    ASSERT_EQ(S_OK, velmora::WriteServerLogEntry("Test", "Utilities", "an entry to clear", "done", nullptr, S_OK));
    ComPtr<IXMLDOMDocument> log;
    ASSERT_EQ(S_OK, utils->get_ServerLog(log.Receive()));
    EXPECT_TRUE(LogHasEntries(log.Get()));

    ASSERT_EQ(S_OK, utils->ClearServerLog());
    ASSERT_EQ(S_OK, utils->get_ServerLog(log.Receive()));
    ComPtr<IXMLDOMElement> top;
    ASSERT_EQ(S_OK, log->get_documentElement(top.Receive()));
    Bstr name;
    ASSERT_EQ(S_OK, top->get_tagName(name.Receive()));
    EXPECT_STREQ(L"SERVERLOG", name.Get());
    EXPECT_FALSE(LogHasEntries(log.Get()));

    // A log that is no XML reads as an empty one.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    WriteFile(file, "<SERVERLOG><ENTRY>", 18, &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(S_OK, utils->get_ServerLog(log.Receive()));
    ASSERT_EQ(S_OK, log->get_documentElement(top.Receive()));
    ASSERT_TRUE(top);
    ASSERT_EQ(S_OK, top->get_tagName(name.Receive()));
    EXPECT_STREQ(L"SERVERLOG", name.Get());
    EXPECT_FALSE(LogHasEntries(log.Get()));
    utils->ClearServerLog();
}

TEST_F(UtilitiesTest, OneSystemInformationObject) {
    ComPtr<IQXASystemInformation> first, second;
    ASSERT_EQ(S_OK, root_->get_SystemInformation(first.Receive()));
    ASSERT_EQ(S_OK, root_->get_SystemInformation(second.Receive()));
    EXPECT_EQ(first.Get(), second.Get());
    // Before the root object has learned the controller's model.
    AudioControlModel model = acmNone;
    EXPECT_EQ(S_OK, first->get_AudioControlModel(&model));
    EXPECT_EQ(acmUnknown, model);
}

// A page object: any of the five a scripting context hands out; counts the ones alive. The root
// object only holds the page's objects (it writes to the response alone), so one class that is a
// response stands for all five.
class PageObject final : public ResponseStubs {
public:
    explicit PageObject(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IResponse)) {
            *ppv = static_cast<IResponse*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) {
            --alive_;
            delete this;
        }
        return n;
    }
    STDMETHODIMP Write(VARIANT) override { return S_OK; }

private:
    std::atomic<ULONG> refs_{1};
    std::atomic<int>& alive_;
};

// A page's scripting context with the platform's identifier and layout, handing out new page
// objects; `missing` names one it has not.
class ScriptingContext : public IScriptingContext {
public:
    ScriptingContext(std::atomic<int>& alive, const char* missing = "") : alive_(alive), missing_(missing) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IScriptingContext)) {
            *ppv = static_cast<IScriptingContext*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_Request(IRequest** out) override { return Give("Request", out); }
    STDMETHODIMP get_Response(IResponse** out) override { return Give("Response", out); }
    STDMETHODIMP get_Server(IServer** out) override { return Give("Server", out); }
    STDMETHODIMP get_Session(ISessionObject** out) override { return Give("Session", out); }
    STDMETHODIMP get_Application(IApplicationObject** out) override { return Give("Application", out); }

private:
    template <class I>
    HRESULT Give(const char* which, I** out) {
        *out = nullptr;
        if (std::string(missing_) == which) return E_FAIL;
        // Held, never called: see PageObject.
        *out = reinterpret_cast<I*>(static_cast<IDispatch*>(new PageObject(alive_)));
        return S_OK;
    }
    std::atomic<int>& alive_;
    const char* missing_;
};

TEST_F(UtilitiesTest, PageObjectsAreKeptUntilThePageEnds) {
    std::atomic<int> alive{0};
    EXPECT_EQ(E_POINTER, root_->OnStartPage(nullptr));
    const struct Case {
        const char* missing;
        bool kept;
    } cases[] = {{"", true}, {"Request", false}, {"Server", false}, {"Application", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        ScriptingContext context(alive, c.missing);
        EXPECT_EQ(S_OK, root_->OnStartPage(&context));
        EXPECT_EQ(c.kept ? 5 : 0, alive.load()) << "page objects held";
        EXPECT_EQ(S_OK, root_->OnEndPage());
        EXPECT_EQ(0, alive.load());
    }
    // A page that offers no scripting context keeps nothing either.
    RecordingResponse notAContext;
    EXPECT_EQ(S_OK, root_->OnStartPage(&notAContext));

    // Pages starting and ending at once through the one root object: every object is let go
    // exactly once.
    std::vector<std::thread> pages;
    for (int p = 0; p < 4; ++p)
        pages.emplace_back([&] {
            ScriptingContext context(alive);
            for (int i = 0; i < 300; ++i) {
                root_->OnStartPage(&context);
                if (i % 3 == 0) root_->OnEndPage();
            }
        });
    for (auto& page : pages) page.join();
    EXPECT_EQ(5, alive.load()) << "the last page's objects";
    EXPECT_EQ(S_OK, root_->OnEndPage());
    EXPECT_EQ(0, alive.load());
}

}  // namespace
