#include "ServiceResources.h"
#include <gtest/gtest.h>
#include <objbase.h>

namespace {
// The program's own resources stand in for the service's resource library; COM in the
// multithreaded apartment as in the service.
class NetworkTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        velmora::SetComponentResourceModule(GetModuleHandleW(nullptr));
    }
    void TearDown() override { CoUninitialize(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NetworkTestEnvironment);
}  // namespace
