/*
 * Answers two system-information reads: the controller's audio model, taken from the process's
 * root object, and whether the operating system reports the suite bit named by kHomeServerSuite.
 */
#include "QXASystemInformation.h"
#include "QXAServer.h"

namespace {
constexpr WORD kHomeServerSuite = 0x8000;
}  // namespace

// From the setup the root object holds; acmUnknown while the controller's model is not known.
STDMETHODIMP CQXASystemInformation::get_AudioControlModel(AudioControlModel* model) {
    if (!model) return E_POINTER;
    *model = acmUnknown;
    velmora::ComPtr<IQXAServer> root = ProcessRootServer();
    // Without a root object, the answer stays acmUnknown and the call still succeeds.
    if (root) *model = static_cast<CQXAServer*>(root.Get())->ControllerAudioModel();
    return S_OK;
}

STDMETHODIMP CQXASystemInformation::get_IsWindowsHomeServer(VARIANT_BOOL* homeServer) {
    if (!homeServer) return E_POINTER;
    *homeServer = VARIANT_FALSE;
    OSVERSIONINFOEXA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    // On failure, *homeServer stays VARIANT_FALSE and the Win32 error is returned.
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return HRESULT_FROM_WIN32(GetLastError());
    *homeServer = (info.wSuiteMask & kHomeServerSuite) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
