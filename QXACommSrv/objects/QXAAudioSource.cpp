/*
 * Keeps an audio source's text fields. ParseStatus fills them one controller record at a time,
 * converting the text from the thread's ANSI code page. It queues the DISPID of each known field
 * whose text changed, and TakeChanges hands that queue over. The getters, TakeChanges and
 * ParseStatus all work under elementLock_. The metadata collection either splits the whole
 * metadata line on '/' or, when that line never arrived, lists the single fields.
 */
#include "QXAAudioSource.h"
#include "BSTRCollection.h"

#include <cstring>

namespace {

// Links a record's field number to its member and to the DISPID queued when that member changes.
struct TextField {
    BYTE number;
    BSTR CQXAAudioSource::*field;
    DISPID dispid;
};

}  // namespace

std::vector<velmora::Bstr> SplitMetadata(BSTR text) {
    std::vector<velmora::Bstr> pieces;
    const UINT n = SysStringLen(text);
    UINT start = 0;
    // i runs up to n so the last piece is closed at the end of the string. For example, in "a//b"
    // the slash at 1 yields "a", the slash at 2 yields nothing, and the end at 4 yields "b". A
    // null BSTR has length 0 and gives no pieces.
    for (UINT i = 0; i <= n; ++i) {
        if (i < n && text[i] != L'/') continue;
        if (i > start) pieces.emplace_back(text + start, i - start);
        start = i + 1;
    }
    return pieces;
}

const PropertyMapEntry* CQXAAudioSource::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAAudioSource),
        PROPERTY_MAP_MEMBER(kPersistedMetadata, CQXAAudioSource, metadata_, VT_BSTR),
        PROPERTY_MAP_MEMBER(kPersistedSongTitle, CQXAAudioSource, songTitle_, VT_BSTR),
        PROPERTY_MAP_MEMBER(kPersistedArtist, CQXAAudioSource, artist_, VT_BSTR),
        PROPERTY_MAP_MEMBER(kPersistedGenre, CQXAAudioSource, genre_, VT_BSTR),
        PROPERTY_MAP_MEMBER(kPersistedAlbumName, CQXAAudioSource, albumName_, VT_BSTR),
        PROPERTY_MAP_MEMBER(kPersistedChannelNumber, CQXAAudioSource, channelNumber_, VT_BSTR),
        PROPERTY_MAP_MEMBER(kPersistedChannelName, CQXAAudioSource, channelName_, VT_BSTR),
        PROPERTY_MAP_END(),
    };
    return map;
}

CQXAAudioSource::~CQXAAudioSource() {
    // spare_ is freed as well, since unknown field numbers store their text there.
    for (BSTR* s : {&metadata_, &songTitle_, &artist_, &genre_, &albumName_, &channelNumber_, &channelName_, &spare_})
        SysFreeString(*s);
}

HRESULT CQXAAudioSource::ParseStatus(const BYTE* data, ULONG size) {
    static const TextField kFields[] = {
        {0, &CQXAAudioSource::metadata_, 0x630},      {1, &CQXAAudioSource::songTitle_, 0x631},
        {2, &CQXAAudioSource::artist_, 0x632},        {3, &CQXAAudioSource::genre_, 0x633},
        {4, &CQXAAudioSource::albumName_, 0x634},     {6, &CQXAAudioSource::channelNumber_, 0x635},
        {7, &CQXAAudioSource::channelName_, 0x636},
    };
    // size counts the type byte: the field number and size - 2 bytes of text follow it.
    if (size < 2) return S_OK;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t room = size - 2;
    // strnlen stops at the first zero byte or after size - 2 bytes. For example, size 7 allows at
    // most 5 text bytes.
    const size_t length = strnlen(text, room);
    const int wide = length ? MultiByteToWideChar(CP_THREAD_ACP, 0, text, static_cast<int>(length), nullptr, 0) : 0;
    // Empty text still allocates an empty non-null BSTR, so a field that arrived empty differs
    // from one never sent (null).
    BSTR fresh = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
    if (!fresh) return E_OUTOFMEMORY;
    if (wide) MultiByteToWideChar(CP_THREAD_ACP, 0, text, static_cast<int>(length), fresh, wide);

    const TextField* field = nullptr;
    for (const TextField& f : kFields)
        if (f.number == data[0]) field = &f;
    velmora::CritSecLock lock(elementLock_);
    // Unknown field numbers overwrite spare_ and never queue a change.
    BSTR CQXAAudioSource::*slot = field ? field->field : &CQXAAudioSource::spare_;
    const bool changed =
        field && VarBstrCmp(this->*slot, fresh, LOCALE_USER_DEFAULT, 0) != static_cast<HRESULT>(VARCMP_EQ);
    // The old string is freed and replaced under the lock, so Text and get_Metadata never copy a
    // freed string.
    SysFreeString(this->*slot);
    this->*slot = fresh;
    if (changed) changes_.push_back(field->dispid);
    return S_OK;
}

void STDMETHODCALLTYPE CQXAAudioSource::TakeChanges(std::vector<DISPID>* changes) {
    velmora::CritSecLock lock(elementLock_);
    // After the swap the caller's earlier contents sit in changes_ and are cleared. The caller
    // ends up with exactly the changes since the last take.
    changes->swap(changes_);
    changes_.clear();
}

HRESULT CQXAAudioSource::Text(BSTR CQXAAudioSource::*field, BSTR* out) {
    if (!out) return E_POINTER;
    velmora::CritSecLock lock(elementLock_);
    return CopyString(this->*field, out);
}

STDMETHODIMP CQXAAudioSource::get_Metadata(ICollection** metadata) {
    if (!metadata) return E_POINTER;
    *metadata = nullptr;
    std::vector<velmora::Bstr> entries;
    {
        velmora::CritSecLock lock(elementLock_);
        // The collection is built from copies taken under the lock and is created after the lock
        // is released.
        if (metadata_) {
            entries = SplitMetadata(metadata_);
        } else {
            // Without the whole line, the single fields that arrived, in this order.
            for (BSTR s : {songTitle_, artist_, genre_, albumName_, spare_, channelNumber_, channelName_})
                if (s) entries.emplace_back(s, SysStringLen(s));
        }
    }
    // A copy whose allocation failed holds a null string and turns the whole call into
    // E_OUTOFMEMORY.
    for (const velmora::Bstr& entry : entries)
        if (!entry.Get()) return E_OUTOFMEMORY;
    return CBSTRCollection::Create(std::move(entries), metadata);
}
