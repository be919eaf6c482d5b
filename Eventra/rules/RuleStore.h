// RuleStore: the rule list behind a rule collection and its file. Rules made by the
// collection hold it weakly (their changes save the file while the collection lives).
//
// The list is locked only to copy or change it; saving works on a copy with references held,
// builds the whole stream in memory (no lock held while rules, conditions and actions write
// themselves) and replaces the file's stream only when every rule saved. Saves are ordered:
// a save never overwrites the file written by a save that copied the list after it.
//
// Records that a load could not read (an action class no longer registered, a damaged
// record) are kept as they were and written back after the loaded rules.
#pragma once
#include "Eventra.h"
#include "com/Holders.h"

class CEventRule;

#include <memory>
#include <string>
#include <vector>

class RuleStore : public std::enable_shared_from_this<RuleStore> {
public:
    explicit RuleStore(std::wstring path) : path_(std::move(path)) {}

    // Reads the file (made empty when missing); failure only when it cannot be opened.
    HRESULT Load();
    HRESULT Save();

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

private:
    std::wstring path_;
    velmora::CritSec listLock_;
    std::shared_ptr<const List> rules_ = std::make_shared<List>();
    std::vector<BYTE> unreadTail_;
    ULONG unreadCount_ = 0;
    ULONGLONG copies_ = 0;  // numbers the list copies saves work from

    velmora::CritSec fileLock_;
    ULONGLONG written_ = 0;  // the copy the file holds
};
