// DataFile: QXAINFO.DAT, the service's compound file beside its program, opened once per
// process and kept open until the root object ends.
//
// RPC threads, download workers and update threads all use it, and the compound-file code is
// not safe for concurrent use: the storage is reached only through an Access, which holds the
// file's lock for as long as it lives. Take one only around storage and stream work, never
// while calling a client, a sink, a script or the controller (gather first, then write).
//
// The file holds the access code and the network key in the clear, in a format that cannot
// change: a new file is readable and writable by SYSTEM and Administrators only.
#pragma once
#include <windows.h>
#include <objidl.h>

#include <string>
#include <vector>

#include "com/Holders.h"

class DataFile {
public:
    class Access {
    public:
        ~Access();
        Access(Access&& other) noexcept;
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        Access& operator=(Access&&) = delete;

        // The open storage, or null when no file is open. Streams opened from it must be
        // released before the Access ends.
        IStorage* Storage() const;
        // The whole stream. E_FAIL without a file; the open's failure (STG_E_FILENOTFOUND for a
        // missing stream); S_FALSE when it delivered fewer bytes than its size.
        HRESULT ReadStream(const wchar_t* name, std::vector<BYTE>* bytes) const;
        // Creates the stream anew holding exactly these bytes, and commits it. E_FAIL without a file.
        HRESULT WriteStream(const wchar_t* name, const void* bytes, size_t count) const;

    private:
        friend class DataFile;
        explicit Access(DataFile* file);
        DataFile* file_;
    };

    // The one data file of this process.
    static DataFile& Process();

    // Opens `name` in the program's folder (read-write, share-exclusive, direct); only when it
    // is not found is it created, with its protection. S_OK when a file is open already.
    // `holder` becomes the one whose Close lets go of it: a root object that is still ending
    // must not close the file under the root object that started after it.
    HRESULT Open(const wchar_t* name, const void* holder);
    // Lets go of the storage when `holder` is the one that last opened it.
    void Close(const void* holder);
    bool IsOpen();
    Access Lock();
    // A stream that does not read as it was written: reported in the server log (feature, the
    // stream's name, `why`) and, the first time since the file was opened, the whole file is
    // copied beside it as QXAINFO.BAD, before anything is written over what it held. The copy is
    // made as protected as the file. Callable with an Access held.
    void ReportDamage(const char* feature, const wchar_t* stream, HRESULT why);

private:
    DataFile() = default;
    velmora::CritSec lock_;
    velmora::ComPtr<IStorage> storage_;
    const void* holder_ = nullptr;
    bool setAside_ = false;  // the open file was copied aside already
};

// `name` in the folder of the program file; E_FAIL when the path does not fit in MAX_PATH.
HRESULT DataFilePathFor(const wchar_t* name, std::wstring* path);
// The security descriptor a new data file gets: a protected DACL with full control for SYSTEM
// and Administrators and nothing for anyone else. LocalFree it.
HRESULT BuildDataFileSecurity(PSECURITY_DESCRIPTOR* descriptor);
