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

    // What a stream of the file must look like for the file to be whole.
    struct StreamForm {
        enum Presence {
            kOptional,   // comes and goes
            kWithStream, // every file that holds `with` holds this one
        };
        const wchar_t* name;
        Presence presence;
        const wchar_t* with;
        // Empty when the bytes read as the service writes them; else what does not, in words,
        // `kept` receives what of them still does (its whole records), and `none` whether that
        // is no record at all. Null: any bytes do.
        std::string (*check)(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none);
        // A stream that speaks of this one's records: emptied when this one keeps none of them.
        const wchar_t* speaksOfIt;
        // The controller's own, asked for again when missing: a damaged one goes whole rather
        // than be read in part.
        bool askedAgain;
        // The stream of the newer format that this older one gives way to. One the controller
        // gives again is never read in its place once the file held it, so it goes when that
        // one is lost or dropped; one the user typed stays, as it may be the only copy.
        const wchar_t* olderFormOf;
    };

    // Opens `name` in the program's folder (read-write, share-exclusive, direct); only when it
    // is not found is it created, with its protection. S_OK when a file is open already.
    // `holder` becomes the one whose Close lets go of it: a root object that is still ending
    // must not close the file under the root object that started after it.
    //
    // The file is read whole and checked before the storage opens it: its structure (every
    // chain walked, each stream read whole, and read again through the storage), the streams
    // `forms` says it holds, and their records. A damaged file is reported in the server log
    // and copied, byte for byte as it was found, aside (QXAINFO.BAD, else the first free of
    // QXAINFO.1.BAD to QXAINFO.99.BAD: no earlier copy is ever written over) before anything
    // can be written to it; when no copy can be made, the file is not opened (`why` says so).
    // Then each damaged stream keeps its whole records (one that read in part keeps those its
    // own sectors hold): in place when the structure is whole, else in a new file of every
    // stream that read whole or in part; so is a file whose structure the storage refuses. A
    // file that is no compound file at all is not opened either, and left as it is.
    HRESULT Open(const wchar_t* name, const void* holder, const StreamForm* forms = nullptr, size_t formCount = 0,
                 std::string* why = nullptr);
    // Lets go of the storage when `holder` is the one that last opened it.
    void Close(const void* holder);
    bool IsOpen();
    Access Lock();
    // A stream that does not read as it was written: reported in the server log (feature, the
    // stream's name, `why`) and, unless it was copied aside already, the file as it was found at
    // the open is copied aside under a name of its own. Callable with an Access held.
    void ReportDamage(const char* feature, const wchar_t* stream, HRESULT why);
    // Whether `stream` was found damaged since the file was opened (it keeps what of it read
    // whole). Callable with an Access held.
    bool FoundDamaged(const wchar_t* stream);

private:
    using Streams = std::vector<std::pair<std::wstring, std::vector<BYTE>>>;

    DataFile() = default;
    // Checks found_, copies it aside when damaged, and rebuilds the file at `path` when its
    // structure is; S_OK when the storage may open the file there now. `storage` is the file
    // opened, when the check got that far and the file stays.
    HRESULT Examine(const std::wstring& path, const StreamForm* forms, size_t formCount, std::string* why,
                    velmora::ComPtr<IStorage>* storage);
    // found_, byte for byte, under the first free name for a copy; a copy of the same bytes
    // already there is the one kept. Sets copyName_.
    HRESULT SetAside();
    // A new data file at `path` holding `streams`, in place of the one there.
    static HRESULT Rebuild(const std::wstring& path, const Streams& streams);
    void Report(const char* feature, const std::string& text, HRESULT why);

    velmora::CritSec lock_;
    velmora::ComPtr<IStorage> storage_;
    const void* holder_ = nullptr;
    std::vector<BYTE> found_;              // the file as it was read at the open
    bool setAside_ = false;                // found_ is kept aside, as copyName_
    std::string copyName_;
    std::vector<std::wstring> reported_;   // streams reported since the open
};

// `name` in the folder of the program file; E_FAIL when the path does not fit in MAX_PATH.
HRESULT DataFilePathFor(const wchar_t* name, std::wstring* path);
// The security descriptor a new data file gets: a protected DACL with full control for SYSTEM
// and Administrators and nothing for anyone else. LocalFree it.
HRESULT BuildDataFileSecurity(PSECURITY_DESCRIPTOR* descriptor);
