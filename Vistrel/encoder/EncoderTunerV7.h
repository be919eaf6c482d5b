// The driver of the version-7 encoder (IWMEncoder only): its TV tuner is reached through a
// DirectShow capture graph of the driver's own for the same video device.
#pragma once
#include "EncoderTuner.h"

#include <strmif.h>

namespace vistrel {

class CEncoderTunerV7 final : public CEncoderTuner {
public:
    explicit CEncoderTunerV7(RecordTimer::ArmFunction arm = nullptr) : CEncoderTuner(arm) {}
    ~CEncoderTunerV7() override;

    HRESULT EnumerateTunerInputs() override;
    HRESULT EncoderStart() override;
    HRESULT EncoderStop() override;
    HRESULT TunerChannelChange(long channel) override;
    HRESULT Initialize() override;
    HRESULT get_Channel(long* channel) override;
    HRESULT ReleaseEncoder() override;
    HRESULT GetEncoderVersion(BSTR* version) override;
    virtual HRESULT BuildCaptureGraph();
    virtual HRESULT SetupTvTuner();

protected:
    bool IsVersion9() const override { return false; }
    const char* Feature() const override { return "CEncoderTunerV7"; }

private:
    HRESULT FindCaptureDevices();
    HRESULT SaveGraphFile(const char* path);
    void ReleaseCaptureGraph();

    velmora::ComPtr<IMoniker> videoMoniker_, audioMoniker_;
    velmora::ComPtr<IBaseFilter> videoFilter_;
    velmora::ComPtr<IGraphBuilder> graph_;
    velmora::ComPtr<ICaptureGraphBuilder2> builder_;
    velmora::ComPtr<IAMVideoCompression> compression_;
    velmora::ComPtr<IAMStreamConfig> streamConfig_;
    velmora::ComPtr<IAMTVTuner> tvTuner_;
};

}  // namespace vistrel
