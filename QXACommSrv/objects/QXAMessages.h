// CQXAMessages: the root object's collection of controller messages. One message-status reply
// refreshes every message; HasStatus tells whether the controller reports message status.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXAMessages : public velmora::ComObjectRoot,
                     public IQXACollectionImpl<CQXAMessages, IQXAMessages, 7> {
public:
    BEGIN_COM_MAP(CQXAMessages)
        COM_INTERFACE(IQXAMessages)
        COM_INTERFACE2(IQXACollection, IQXAMessages)
        COM_INTERFACE2(IDispatch, IQXAMessages)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    CQXAMessages();

    static const char* GetXMLTag() { return "MESSAGES"; }
    static DWORD DefaultUpdateInterval() { return 5000; }
    static bool DefaultIntervalIsEmpty() { return false; }

    HRESULT InitCollection();
    HRESULT UpdateItems(VARIANT_BOOL fireEvents, ULONG index, VARIANT_BOOL tryOnly);

    // IQXAMessages
    STDMETHODIMP get_HasStatus(VARIANT_BOOL* hasStatus) override;
    STDMETHODIMP Clear(VARIANT area) override;

private:
    std::atomic<VARIANT_BOOL> hasStatus_{VARIANT_FALSE};
};

// The length byte of the message-status reply for a model class, or 0 where the class has none.
BYTE MessageStatusReplyLength(int modelClass);
