// The media-encoder stand-in's parts (see EncoderStandIn.cpp and CaptureStandIn.cpp).
#pragma once
#include <windows.h>
#include <ole2.h>

#include <atomic>
#include <string>

namespace standin {

extern HMODULE g_module;
extern std::atomic<long> g_objects;

// {2F281C06-206E-4BB9-B99F-2A70E8641B03}: the TV card's capture filter.
constexpr CLSID kClsidTvCapture = {0x2f281c06, 0x206e, 0x4bb9, {0xb9, 0x9f, 0x2a, 0x70, 0xe8, 0x64, 0x1b, 0x03}};
// {3D4E821F-C3AE-47E6-B803-746F0CCD4838}: the camera's capture filter.
constexpr CLSID kClsidCameraCapture = {0x3d4e821f, 0xc3ae, 0x47e6, {0xb8, 0x03, 0x74, 0x6f, 0x0c, 0xcd, 0x48, 0x38}};

constexpr wchar_t kTvCaptureName[] = L"Velmora Test Capture";
constexpr wchar_t kCameraName[] = L"Velmora Test Camera";
constexpr wchar_t kAudioName[] = L"Velmora Test Audio";

enum DeviceCategory { CategoryVideo, CategoryAudio };

// A value under the stand-in's settings key, or `fallback`.
DWORD StandInConfig(const wchar_t* name, DWORD fallback);
// One line in the call log the settings name (nothing without one).
void StandInCallLog(const std::wstring& line);
// Whether the platform's device enumerator lists `name` in the category.
bool DeviceExists(DeviceCategory category, const wchar_t* name);

HRESULT CreateEncoder(REFIID riid, void** ppv);
HRESULT CreateCaptureFilter(bool tvCard, REFIID riid, void** ppv);

}  // namespace standin
