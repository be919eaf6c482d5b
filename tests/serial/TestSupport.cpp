#include "TestSupport.h"
#include "ServiceResources.h"
#include "ControllerModel.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>

std::wstring ResourceString(UINT id) {
    const wchar_t* text = nullptr;
    int n = LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 ? std::wstring(text, n) : std::wstring();
}

namespace {
// The program's own resources stand in for the service's resource library; COM in the
// multithreaded apartment as in the service.
class SerialTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        velmora::SetComponentResourceModule(GetModuleHandleW(nullptr));
    }
    void TearDown() override {
        ResetControllerModel();
        RestoreBuiltInModelFlags();
        CoUninitialize();
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SerialTestEnvironment);
}  // namespace
