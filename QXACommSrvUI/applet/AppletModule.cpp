/*
 * Holds the applet's module and its resource library, and loads the resource library on first use.
 */
#include "AppletModule.h"
#include <helpers/CommonHelpers.h>
#include <mutex>

namespace velmora::ui {
namespace {
HMODULE g_module = nullptr;
HMODULE g_resources = nullptr;
std::once_flag g_resourcesTried;
}  // namespace

HMODULE AppletModule() { return g_module; }

HMODULE AppletResourceInstance() {
    // Tried once per process. Resources set through SetAppletModules skip the load, and a failed
    // load is not retried, so later calls keep returning the applet's own module.
    std::call_once(g_resourcesTried, [] {
        if (g_resources) return;
        char path[MAX_PATH + 1];
        if (FAILED(GetResourceLibraryPath(g_module, "QXACommSrvRes.DLL", path, sizeof path))) return;
        // A library of resources only (no entry point): loading it runs nothing.
        g_resources = LoadLibraryA(path);
        if (g_resources) SetComponentResourceModule(g_resources);
    });
    return g_resources ? g_resources : g_module;
}

void SetAppletModules(HMODULE module, HMODULE resources) {
    g_module = module;
    if (resources) {
        g_resources = resources;
        SetComponentResourceModule(resources);
    }
}

}  // namespace velmora::ui
