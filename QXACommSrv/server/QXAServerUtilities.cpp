// CQXAServer: the utilities and system-information objects, the product version, and the page
// hooks that keep the calling page's objects.
#include "QXAServer.h"
#include "QXAServerUtils.h"
#include "QXASystemInformation.h"
#include "helpers/CommonHelpers.h"

#include <vector>

using namespace velmora;

namespace {

constexpr char kVersionLibrary[] = "QXACommSrvRes.DLL";
constexpr wchar_t kProductVersionPath[] = L"\\StringFileInfo\\040904B0\\ProductVersion";

// The ProductVersion text of the resource library's version resource; empty without one.
std::wstring ResourceLibraryProductVersion() {
    char path[MAX_PATH];
    // The resource library's path is found as a narrow string, which limits it to MAX_PATH
    // characters.
    if (FAILED(GetResourceLibraryPath(nullptr, kVersionLibrary, path, MAX_PATH))) return {};
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    // A size of 0 means the file has no version resource or cannot be read.
    if (size == 0) return {};
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoA(path, 0, size, block.data())) return {};
    wchar_t* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), kProductVersionPath, reinterpret_cast<void**>(&text), &length) || !text)
        return {};
    // The length from VerQueryValueW is in characters, and wcsnlen keeps any terminator within it
    // out of the result.
    return std::wstring(text, wcsnlen(text, length));
}

}  // namespace

STDMETHODIMP CQXAServer::get_ProductVersion(BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    const std::wstring text = ProductVersionText(ResourceLibraryProductVersion().c_str());
    // Without a version text the call succeeds with a null BSTR.
    if (text.empty()) return S_OK;
    *value = SysAllocString(text.c_str());
    return *value ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CQXAServer::get_Utils(IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Each read of Utils creates a new utilities object.
    return ComObject<CQXAServerUtils>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(out));
}

STDMETHODIMP CQXAServer::get_SystemInformation(IQXASystemInformation** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<IQXASystemInformation> made;
    {
        CritSecLock lock(state_);
        made = systemInformation_;
    }
    // When two readers both find the slot empty, each creates an object; under the lock only the
    // first one stored is kept, and the other reader switches to it.
    if (!made) {
        RETURN_IF_FAILED(ComObject<CQXASystemInformation>::CreateInstance(__uuidof(IQXASystemInformation),
                                                                          made.ReceiveVoid()));
        // Two first readers: the one stored first is everyone's.
        CritSecLock lock(state_);
        if (systemInformation_) made = systemInformation_;
        else systemInformation_ = made;
    }
    return made.CopyTo(out);
}

AudioControlModel CQXAServer::ControllerAudioModel() {
    Variant setup;
    {
        CritSecLock lock(state_);
        // The setup is copied under the lock so that GetAudioControlModel runs on a snapshot
        // without holding state_.
        VariantCopy(setup.Get(), &systemSetup_);
    }
    return GetAudioControlModel(*setup.Get());
}

STDMETHODIMP CQXAServer::OnStartPage(IUnknown* context) { return page_.Start(context); }

STDMETHODIMP CQXAServer::OnEndPage() {
    page_.End();
    return S_OK;
}
