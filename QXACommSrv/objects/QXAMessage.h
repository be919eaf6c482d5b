// CQXAMessage: a controller message: whether it is displayed and acknowledged, and the commands
// that show, log, clear, say and send it.
#pragma once
#include "CollectionElementImpl.h"
#include "com/ComObject.h"

class CQXAMessage : public velmora::ComObjectRoot,
                    public IQXACollectionElementImpl<CQXAMessage, IQXAMessage>,
                    public IPersistPropertyBagImpl2<CQXAMessage>,
                    public PersistStreamInitImpl<CQXAMessage>,
                    public PersistStreamImpl<CQXAMessage> {
public:
    BEGIN_COM_MAP(CQXAMessage)
        COM_INTERFACE(IQXAMessage)
        COM_INTERFACE2(IQXACollectionElement, IQXAMessage)
        COM_INTERFACE2(IDispatch, IQXAMessage)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static constexpr BYTE kNameType = 7;
    static const wchar_t* GetXMLTag() { return L"MESSAGE"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAMessage; }

    // Two bytes built by the messages collection from the message status, not a frame:
    // byte 0 non-zero when displayed, byte 1 non-zero when acknowledged.
    HRESULT ParseStatus(const BYTE* data, ULONG size);

    // IQXAMessage
    STDMETHODIMP get_Displayed(VARIANT_BOOL* displayed) override;
    STDMETHODIMP get_Acknowledged(VARIANT_BOOL* acknowledged) override;
    STDMETHODIMP Log() override;
    STDMETHODIMP Show() override;
    STDMETHODIMP Clear() override;
    STDMETHODIMP Say(VARIANT phoneNumber) override;
    STDMETHODIMP Send(VARIANT port) override;

private:
    HRESULT Command(BYTE command, BYTE parameter1, bool refresh);

    VARIANT_BOOL displayed_ = VARIANT_FALSE;
    VARIANT_BOOL acknowledged_ = VARIANT_FALSE;
};
