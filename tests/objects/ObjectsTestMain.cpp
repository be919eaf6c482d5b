// The program stands in for the service's resource library and runs in the MTA, as the service's
// objects do.
#include "helpers/CommonHelpers.h"

#include <gtest/gtest.h>
#include <objbase.h>

namespace {

class ObjectsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        velmora::SetComponentResourceModule(GetModuleHandleW(nullptr));
    }
    void TearDown() override { CoUninitialize(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ObjectsEnvironment);

}  // namespace
