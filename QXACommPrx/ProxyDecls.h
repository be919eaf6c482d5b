/* Forced into the generated proxy source: rpcrt4 exports the IUnknown
   forwarders that the proxy vtables name, but MinGW's rpcproxy.h does not
   declare them. */
#ifndef QXACOMMPRX_PROXYDECLS_H
#define QXACOMMPRX_PROXYDECLS_H

#include <objbase.h>

HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown *This, REFIID riid, void **ppv);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown *This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown *This);

#endif
