// Resource numbers of the video extension module itself.
#pragma once

#define IDR_VISTREL 101
#define IDR_EVENTVIDEOHANDLER 202

#ifdef __cplusplus
// The registry scripts DllRegisterServer runs, in order.
constexpr unsigned kRegistryScripts[] = {IDR_VISTREL, IDR_EVENTVIDEOHANDLER};
#endif
