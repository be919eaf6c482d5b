// CQXAAudioZone: a room of the controller's audio system: its power, selected source, volume and
// mute from the zone status record, and the commands that change them.
#pragma once
#include "AudioCollectionImpl.h"
#include "CollectionElementImpl.h"
#include "com/ComObject.h"

#include <vector>

// The zone commands: 0x70 power and mute, 0x71 volume, 0x72 source, 0x73 a key.
constexpr BYTE kAudioPowerCommand = 0x70;
constexpr BYTE kAudioVolumeCommand = 0x71;
constexpr BYTE kAudioSourceCommand = 0x72;
constexpr BYTE kAudioKeyCommand = 0x73;
constexpr DWORD kAudioCommandSettleMs = 1000;

// Parameter 1 of command 0x70 for a power or mute value; E_INVALIDARG for any value that names
// no state to set (psAny, psUnknown, msAny, msUnknown and the rest).
HRESULT AudioPowerParameter(LONG power, BYTE* parameter);
HRESULT AudioMuteParameter(LONG mute, BYTE* parameter);

class CQXAAudioZone : public velmora::ComObjectRoot,
                      public IQXACollectionElementImpl<CQXAAudioZone, IQXAAudioZone>,
                      public IPersistPropertyBagImpl2<CQXAAudioZone>,
                      public PersistStreamInitImpl<CQXAAudioZone>,
                      public PersistStreamImpl<CQXAAudioZone>,
                      public IAudioElementChanges {
public:
    BEGIN_COM_MAP(CQXAAudioZone)
        COM_INTERFACE(IQXAAudioZone)
        COM_INTERFACE2(IQXACollectionElement, IQXAAudioZone)
        COM_INTERFACE2(IDispatch, IQXAAudioZone)
        COM_INTERFACE(IPersistMemory)
        COM_INTERFACE(IPersistPropertyBag)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE(IAudioElementChanges)
    END_COM_MAP()

    static constexpr BYTE kNameType = 0;  // audio names cannot be uploaded
    static const wchar_t* GetXMLTag() { return L"AUDIOZONE"; }
    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_QXAAudioZone; }

    // The zone status record: power, source number, volume, mute.
    HRESULT ParseStatus(const BYTE* data, ULONG size);

    // IQXAAudioZone
    STDMETHODIMP put_PowerStatus(PowerStatus status) override;
    STDMETHODIMP get_PowerStatus(PowerStatus* status) override;
    STDMETHODIMP put_Source(long source) override;
    STDMETHODIMP get_Source(VARIANT* source) override;
    STDMETHODIMP put_VolumeLevel(long level) override;
    STDMETHODIMP get_VolumeLevel(long* level) override;
    STDMETHODIMP put_MuteStatus(MuteStatus status) override;
    STDMETHODIMP get_MuteStatus(MuteStatus* status) override;
    STDMETHODIMP SelectKey(AudioZoneKey key) override;

    // IAudioElementChanges
    void STDMETHODCALLTYPE TakeChanges(std::vector<DISPID>* changes) override;

private:
    HRESULT Command(BYTE command, BYTE parameter1);

    // Status fields, written whole by the record parser; these are the values before any record.
    USHORT power_ = 255;
    USHORT source_ = 0xFFFF;
    USHORT volume_ = 0xFFFF;
    USHORT mute_ = 255;
    std::vector<DISPID> changes_;  // under elementLock_
};
