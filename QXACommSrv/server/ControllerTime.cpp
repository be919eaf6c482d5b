/*
 * Converts between the controller's time fields and SYSTEMTIME. DecodeSystemStatus reads a
 * system-status reply into a SystemStatusCache, and BuildSetTimeFrame writes a local time into a
 * set-time frame. Two helpers give the milliseconds left until midnight and a time of day as an
 * automation date.
 */
#include "ControllerTime.h"
#include "ControllerMessage.h"

HRESULT DecodeSystemStatus(const ControllerReply& reply, SystemStatusCache* status) {
    if (!status) return E_POINTER;
    if (!reply.Is(cmtSystemStatus, 14)) return E_FAIL;
    SystemStatusCache decoded;
    decoded.dateValid = reply.Data(0) != 0;
    const BYTE year = reply.Data(1);
    // Two digits: below 82 this century, from 82 on the last.
    decoded.dateTime.wYear = static_cast<WORD>(year + (year < 82 ? 2000 : 1900));
    decoded.dateTime.wMonth = reply.Data(2);
    decoded.dateTime.wDay = reply.Data(3);
    // The controller's 7 for Sunday becomes SYSTEMTIME's 0.
    decoded.dateTime.wDayOfWeek = reply.Data(4) == 7 ? 0 : reply.Data(4);
    decoded.dateTime.wHour = reply.Data(5);
    decoded.dateTime.wMinute = reply.Data(6);
    decoded.dateTime.wSecond = reply.Data(7);
    decoded.daylightSaving = reply.Data(8);
    decoded.sunrise.wHour = reply.Data(9);
    decoded.sunrise.wMinute = reply.Data(10);
    decoded.sunset.wHour = reply.Data(11);
    decoded.sunset.wMinute = reply.Data(12);
    decoded.battery = reply.Data(13);
    *status = decoded;
    return S_OK;
}

void BuildSetTimeFrame(const SYSTEMTIME& local, bool daylightSaving, BYTE (&frame)[kSetTimeFrameLength]) {
    frame[0] = kMessageStart;
    frame[1] = 8;
    frame[2] = cmtSetTime;
    // For example, the year 2024 is sent as 24.
    frame[3] = static_cast<BYTE>(local.wYear - 2000);
    frame[4] = static_cast<BYTE>(local.wMonth);
    frame[5] = static_cast<BYTE>(local.wDay);
    // Sunday's 0 becomes 7, the reverse of DecodeSystemStatus.
    frame[6] = static_cast<BYTE>(local.wDayOfWeek == 0 ? 7 : local.wDayOfWeek);
    frame[7] = static_cast<BYTE>(local.wHour);
    frame[8] = static_cast<BYTE>(local.wMinute);
    frame[9] = daylightSaving ? 1 : 0;
    SetMessageCrc(frame, kSetTimeFrameLength);
}

ULONGLONG MillisecondsToMidnight(const SYSTEMTIME& local) {
    // For example, 23:59:30 gives ((24 - 23) * 60 - 59) * 60000 - 30000 = 30000 ms; milliseconds
    // in the input are ignored.
    return ((24ull - local.wHour) * 60 - local.wMinute) * 60000 - local.wSecond * 1000ull;
}

// For example, 06:30 gives 390 / 1440 ≈ 0.2708; seconds are ignored.
double TimeOfDayDate(const SYSTEMTIME& time) { return (time.wHour * 60.0 + time.wMinute) / 1440.0; }
