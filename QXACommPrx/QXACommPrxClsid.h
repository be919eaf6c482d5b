/* Class identifier of the proxy/stub factory of QXACommPrx.dll: the value of
   ProxyStubClsid32 for every interface the library marshals. */
#ifndef QXACOMMPRX_CLSID_H
#define QXACOMMPRX_CLSID_H

#include <guiddef.h>

/* {88932003-C466-4D12-9375-00E310FB6E19} */
DEFINE_GUID(CLSID_QXACommPrx,
            0x88932003, 0xc466, 0x4d12, 0x93, 0x75, 0x00, 0xe3, 0x10, 0xfb, 0x6e, 0x19);

#endif
