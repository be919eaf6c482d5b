/*
 * Builds the table of classes the service serves as singletons. The serial and network handlers
 * are in it only when their headers were found at build time. It also asks the server's singleton
 * factory for the process's one server object.
 */
#include "ServiceClasses.h"
#include "QXAServer.h"
#if __has_include("CommHandlerSerial.h")
#include "CommHandlerSerial.h"
#define HAVE_SERIAL_HANDLER 1
#endif
#if __has_include("CommHandlerNetwork.h")
#include "CommHandlerNetwork.h"
#define HAVE_NETWORK_HANDLER 1
#endif

using namespace velmora;

const ClassEntry* ServiceClassTable() {
    static const ClassEntry table[] = {
        SINGLETON_CLASS_ENTRY(CLSID_QXAServer, CQXAServer),
#ifdef HAVE_SERIAL_HANDLER
        SINGLETON_CLASS_ENTRY(CLSID_QXACommHandlerSerial, CQXACommHandlerSerial),
#endif
#ifdef HAVE_NETWORK_HANDLER
        SINGLETON_CLASS_ENTRY(CLSID_QXACommHandlerNetwork, CQXACommHandlerNetwork),
#endif
        {nullptr, nullptr},
    };
    // The table ends at the entry whose two members are both null.
    return table;
}

HRESULT GetProcessRootObject(IQXAServerConfig** out) {
    return CCustomComClassFactorySingleton<CQXAServer>::FindExisting(__uuidof(IQXAServerConfig),
                                                                      reinterpret_cast<void**>(out));
}
