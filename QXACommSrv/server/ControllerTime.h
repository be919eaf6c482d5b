// The controller's date, time and system status as its status reply carries them, and the frame
// that sets its clock.
#pragma once
#include <windows.h>

class ControllerReply;

struct SystemStatusCache {
    bool dateValid = false;  // the controller's clock is set
    SYSTEMTIME dateTime = {};
    LONG daylightSaving = 0;
    SYSTEMTIME sunrise = {};  // hour and minute
    SYSTEMTIME sunset = {};
    LONG battery = 0;
};

// A system-status reply (type 0x14, at least 14 data bytes) into `status`; E_FAIL for anything
// else, `status` untouched.
HRESULT DecodeSystemStatus(const ControllerReply& reply, SystemStatusCache* status);

constexpr size_t kSetTimeFrameLength = 12;
// The set-time frame for this local time: year - 2000, month, day, day of week (Monday 1 to
// Sunday 7), hour, minute, daylight-saving flag; CRC set.
void BuildSetTimeFrame(const SYSTEMTIME& local, bool daylightSaving, BYTE (&frame)[kSetTimeFrameLength]);

// Milliseconds from this local time to the next local midnight.
ULONGLONG MillisecondsToMidnight(const SYSTEMTIME& local);

// A time of day as an automation date (30 December 1899 with that hour and minute).
double TimeOfDayDate(const SYSTEMTIME& time);
