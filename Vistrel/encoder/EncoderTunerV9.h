// The driver of the version-9 encoder (the one that answers IWMEncoder2): its TV tuner is tuned
// through the encoder's video source.
#pragma once
#include "EncoderTuner.h"

namespace vistrel {

// PixelFormat as the video source takes it: a known FourCC or RGB subtype passes, anything else
// becomes 1.
DWORD NormalizePixelFormat(DWORD format);

class CEncoderTunerv9 final : public CEncoderTuner {
public:
    explicit CEncoderTunerv9(RecordTimer::ArmFunction arm = nullptr) : CEncoderTuner(arm) {}
    ~CEncoderTunerv9() override;

    HRESULT EnumerateTunerInputs() override;
    HRESULT EncoderStart() override;
    HRESULT EncoderStop() override;
    HRESULT TunerChannelChange(long channel) override;
    HRESULT Initialize() override;
    HRESULT get_Channel(long* channel) override;
    HRESULT ReleaseEncoder() override;
    HRESULT GetEncoderVersion(BSTR* version) override;

protected:
    bool IsVersion9() const override { return true; }
    const char* Feature() const override { return "CEncoderTunerv9"; }

private:
    HRESULT AttachDeviceSources(velmora::AutomationObject& group);
    HRESULT FindVideoTuner();
    HRESULT ApplyTunerSettings();
    HRESULT ApplyPixelFormat();

    velmora::AutomationObject audioSource_, videoSource_;
    // The video source when it answers every device-page and tuner member (empty otherwise).
    velmora::AutomationObject videoSource2_;
};

}  // namespace vistrel
