// Resource numbers of the video settings page module itself.
#pragma once

#define IDR_VISTRELUI_APPID 101
#define IDR_VISTRELUI 102

#ifdef __cplusplus
// The registry scripts DllRegisterServer runs, in order.
constexpr unsigned kRegistryScripts[] = {IDR_VISTRELUI_APPID, IDR_VISTRELUI};
#endif
