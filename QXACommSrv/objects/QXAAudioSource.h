// CQXAAudioSource: a player or tuner of the controller's audio system and the text of what it
// plays, kept from the controller's metadata records.
#pragma once
#include "AudioCollectionImpl.h"
#include "CollectionElementImpl.h"
#include "com/ComObject.h"

#include <vector>

// "a//b/" gives "a" and "b": empty pieces are dropped.
std::vector<velmora::Bstr> SplitMetadata(BSTR text);

class CQXAAudioSource : public velmora::ComObjectRoot,
                        public IQXACollectionElementImpl<CQXAAudioSource, IQXAAudioSource>,
                        public IPersistPropertyBagImpl2<CQXAAudioSource>,
                        public PersistStreamInitImpl<CQXAAudioSource>,
                        public PersistStreamImpl<CQXAAudioSource>,
                        public IAudioElementChanges {
public:
    BEGIN_COM_MAP(CQXAAudioSource)
        COM_INTERFACE(IQXAAudioSource)
        COM_INTERFACE2(IQXACollectionElement, IQXAAudioSource)
        COM_INTERFACE2(IDispatch, IQXAAudioSource)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE(IAudioElementChanges)
    END_COM_MAP()

    static constexpr BYTE kNameType = 0;  // audio names cannot be uploaded
    static const wchar_t* GetXMLTag() { return L"AUDIOSOURCE"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAAudioSource; }

    ~CQXAAudioSource();

    // One metadata record: field number, then the text up to its first zero byte.
    HRESULT ParseStatus(const BYTE* data, ULONG size);

    // IQXAAudioSource
    STDMETHODIMP get_Metadata(ICollection** metadata) override;
    STDMETHODIMP get_SongTitle(BSTR* text) override { return Text(&CQXAAudioSource::songTitle_, text); }
    STDMETHODIMP get_Artist(BSTR* text) override { return Text(&CQXAAudioSource::artist_, text); }
    STDMETHODIMP get_Genre(BSTR* text) override { return Text(&CQXAAudioSource::genre_, text); }
    STDMETHODIMP get_AlbumName(BSTR* text) override { return Text(&CQXAAudioSource::albumName_, text); }
    STDMETHODIMP get_ChannelNumber(BSTR* text) override { return Text(&CQXAAudioSource::channelNumber_, text); }
    STDMETHODIMP get_ChannelName(BSTR* text) override { return Text(&CQXAAudioSource::channelName_, text); }

    // IAudioElementChanges
    void STDMETHODCALLTYPE TakeChanges(std::vector<DISPID>* changes) override;

private:
    HRESULT Text(BSTR CQXAAudioSource::*field, BSTR* out);

    // Null until the controller first sends the field.
    BSTR metadata_ = nullptr;       // field 0
    BSTR songTitle_ = nullptr;      // 1
    BSTR artist_ = nullptr;         // 2
    BSTR genre_ = nullptr;          // 3
    BSTR albumName_ = nullptr;      // 4
    BSTR channelNumber_ = nullptr;  // 6
    BSTR channelName_ = nullptr;    // 7
    BSTR spare_ = nullptr;          // 5 and 8 to 255: the last received
    std::vector<DISPID> changes_;   // under elementLock_
};
