// RuleStore: the rule list behind a rule collection and its file. Rules made by the
// collection hold it weakly (their changes save the file while the collection lives).
//
// The list is locked only to copy or change it; saving works on a copy with references held,
// builds the whole stream in memory (no lock held while rules, conditions and actions write
// themselves; each rule into a stream of its own, so none sees another's bytes) and replaces the
// file's stream only when every rule saved. Every listed rule lives in this process (another
// process's is listed as a copy, ObjectCopies.h), so neither a save nor an event calls out.
// Saves are ordered: a save never overwrites the file written by a save that copied the list
// after it.
//
// A rule saved without a condition or an action loads as it was. Records that a load could not
// read (an action class no longer registered, a damaged record) are named in the server log, the
// file as it was found is copied aside (RuleFile.h), and the records are kept as they were and
// written back after the loaded rules. An object's stream carries no length, so a record that
// cannot be read ends where three dates end and the next record begins: the rules after it load.
// When no record is found after it, the rest of the stream is kept as it is, counted as the file
// claimed, but never as more records than its bytes can hold.
//
// A system event saves the file once after all of its rules ran (SaveAfterEvent); the firing
// thread builds that save and leaves its bytes to a save that has the file or waits for it, when
// that one will look again: the writer looks for bytes left during its write and writes them
// before it returns, so every event's stamps are on file once the saves it met have returned.
// A writer looks again a few times (kWriterLooks); an event's save that meets its last write
// waits for that one write and writes its own bytes.
#pragma once
#include "Eventra.h"
#include "com/Holders.h"

class CEventRule;

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class RuleStore : public std::enable_shared_from_this<RuleStore> {
public:
    explicit RuleStore(std::wstring path) : path_(std::move(path)) {}
    ~RuleStore();

    // Reads the file (made empty when missing); failure only when it cannot be opened.
    HRESULT Load();
    HRESULT Save();
    // The save after an event's matches: failures are logged, not returned.
    void SaveAfterEvent();

    std::vector<velmora::ComPtr<IEventRule>> Snapshot();
    // The same, each with the module's own rule behind it (null for another implementation).
    struct Entry {
        velmora::ComPtr<IEventRule> rule;
        CEventRule* own;
    };
    // The list as it is now, shared: a change makes a new list, so a reader holds the rules
    // without a reference of its own on each.
    using List = std::vector<Entry>;
    std::shared_ptr<const List> Entries();
    size_t Count();
    velmora::ComPtr<IEventRule> At(size_t index);  // 0-based; null past the end
    void Append(IEventRule* rule);
    bool RemoveAt(size_t index);
    // Records kept unread from the load (for tests and the log).
    ULONG UnreadCount();
    // Times the file was written since the store was made (for tests and the benchmark).
    ULONGLONG FileWrites();

    // How many times a save that has the file looks again, after its own write, for bytes that
    // events' saves left meanwhile and writes them; the save that meets its last write writes its
    // own, so none wait for a later save and no save is held by a stream of others.
    static constexpr int kWriterLooks = 3;

    // The fewest bytes a rule record takes: the version, then an empty name, the enabled flag,
    // no condition and no action (each an error code), and three dates.
    static constexpr ULONG kSmallestRecordBytes = 4 + (2 + 4) + (2 + 2) + 2 * (2 + 4) + 3 * (2 + 8);

private:
    std::wstring path_;
    velmora::CritSec listLock_;
    std::shared_ptr<const List> rules_ = std::make_shared<List>();
    std::vector<BYTE> unreadTail_;
    ULONG unreadCount_ = 0;
    ULONGLONG copies_ = 0;  // numbers the list copies saves work from

    // The file as found kept aside, for the records that did not read; logged either way.
    void SetAside(const std::vector<std::vector<BYTE>>& unread);

    // One save's bytes, numbered by the copy of the list they were built from.
    struct Built {
        ULONGLONG copy = 0;
        std::vector<BYTE> bytes;
    };
    HRESULT Build(Built* built);
    // Under fileLock_: writes `built` unless a later copy is on file.
    HRESULT WriteLocked(const Built& built);
    // Under fileLock_: writes the bytes events' saves left, for at most `rounds` writes, looking
    // again after each but the last for bytes left meanwhile.
    void DrainParkedLocked(int rounds);

    velmora::CritSec fileLock_;
    std::atomic<int> waiting_{0};  // saves waiting for fileLock_
    ULONGLONG written_ = 0;  // the copy the file holds
    ULONGLONG writes_ = 0;
    velmora::CritSec parkLock_;  // parked_ and looking_
    std::unique_ptr<Built> parked_;  // an event's save, left to the save holding the file
    bool looking_ = false;  // the save holding the file looks for parked_ after its write
};
