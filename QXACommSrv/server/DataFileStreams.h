// The streams of QXAINFO.DAT as the service writes them, checked before the storage opens the
// file: each check answers empty when the bytes read as written, else the fault in words, and
// hands back what of the bytes is still whole (the records before the fault; `none` when that
// is no record), which the stream keeps in place of what it held.
#pragma once
#include "DataFile.h"

#include <string>
#include <vector>

// Where a Setup stream may end: after any of its fixed fields (a file of an older build stops
// early), or past the handler's class with its settings; not inside a field.
bool SetupEndsInsideAField(size_t size);

// Setup: the six fixed fields (the two times empty or a date), then, when present, the class of
// one of this service's handlers (its own two, or one listed among its handlers) and that
// handler's settings (read whole, for its own two; what follows them is not kept).
std::string CheckSetupStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none);
// Names.2 and Names: records of a name type the service keeps, up to the stream's end or a
// record that it cuts short (where names end).
std::string CheckNamesStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none);
// FriendlyNames.2 and FriendlyNames: the same, each whole but for one cut inside its type (any
// display flag: not 0 is shown).
std::string CheckFriendlyNamesStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none);
// EventsState: empty, or one record the log has seen: a record as the controller sends it.
std::string CheckEventsStateStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none);
// EventsFired: the count of the log's records handed on, 4 bytes.
std::string CheckEventsFiredStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none);

// Every stream the service keeps in the file, for DataFile::Open.
const DataFile::StreamForm* DataFileStreamForms(size_t* count);
