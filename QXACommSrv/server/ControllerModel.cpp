/*
 * Maps a model code from the controller to a model class, a resource-string name and an enabled
 * flag, picks a capability record for that class and firmware, and keeps class and record together
 * as one process-wide atomic word. RequestSystemInformation sends the system-information request,
 * fills the cached model, version and phone texts from the reply, and learns the class and record.
 * ReadSetupItem and SystemParametersInfo then find setup items in downloaded setup bytes through a
 * table indexed by item kind and by the column of the current class. The audio-system and
 * zone-to-unit helpers read the current capability record, so they return their none values until
 * a model has been learned or set.
 */
#include "ControllerModel.h"
#include "ControllerMessage.h"

#include <atomic>
#include <cwchar>
#include <string>

namespace {

// Built-in rows, one per model code.
constexpr ModelTableRow kBuiltInModels[kModelTableRows] = {
    {-1, 103, false}, {-1, 103, false}, {0, 105, true},  {0, 106, false}, {1, 107, true},
    {2, 108, true},   {1, 110, false},  {0, 111, true},  {2, 112, true},  {3, 109, true},
    {3, 113, true},   {3, 114, true},   {3, 115, true},  {-1, 103, false}, {-1, 103, false},
    {4, 104, true},   {5, 117, true},   {4, 116, true},  {5, 118, true},  {5, 119, true},
    {3, 121, true},   {4, 120, true},   {3, 122, true},  {4, 123, true},  {5, 124, true},
    {3, 125, true},   {4, 126, true},   {5, 127, true},  {4, 134, true},  {5, 133, true},
    {7, 135, true},   {7, 136, true},   {7, 137, true},  {7, 138, true},  {7, 139, true},
    {7, 140, true},   {9, 141, true},   {10, 142, true},
};

// A mutable copy of the built-in rows. LoadEnabledModels overwrites only the enabled flags, and
// RestoreBuiltInModelFlags copies them back from kBuiltInModels, so class and name never change.
ModelTableRow g_models[kModelTableRows] = {
    kBuiltInModels[0],  kBuiltInModels[1],  kBuiltInModels[2],  kBuiltInModels[3],  kBuiltInModels[4],
    kBuiltInModels[5],  kBuiltInModels[6],  kBuiltInModels[7],  kBuiltInModels[8],  kBuiltInModels[9],
    kBuiltInModels[10], kBuiltInModels[11], kBuiltInModels[12], kBuiltInModels[13], kBuiltInModels[14],
    kBuiltInModels[15], kBuiltInModels[16], kBuiltInModels[17], kBuiltInModels[18], kBuiltInModels[19],
    kBuiltInModels[20], kBuiltInModels[21], kBuiltInModels[22], kBuiltInModels[23], kBuiltInModels[24],
    kBuiltInModels[25], kBuiltInModels[26], kBuiltInModels[27], kBuiltInModels[28], kBuiltInModels[29],
    kBuiltInModels[30], kBuiltInModels[31], kBuiltInModels[32], kBuiltInModels[33], kBuiltInModels[34],
    kBuiltInModels[35], kBuiltInModels[36], kBuiltInModels[37],
};

// Records 6 and 8 belong to no model code: they are the later-firmware records of classes 5 and 7.
constexpr ModelCapabilities kRecords[kCapabilityRecords] = {
    // Exp Zones Codes ExpOff Group 2ndGroup  X10     Voltage   ExpUnits  Counters  Ports ExpPorts AudioSrc  AudioZones
    {1, 32, 16, 2, 16, 17, 1, 32, 33, 40, 0, 0, 41, 64, 1, 0, 0, 0, 0, 0},
    {4, 96, 99, 8, 16, 33, 1, 128, 193, 200, 129, 192, 201, 255, 2, 0, 0, 0, 0, 0},
    {4, 96, 99, 8, 16, 33, 1, 128, 193, 200, 129, 192, 201, 255, 2, 0, 0, 0, 0, 0},
    {0, 25, 8, 1, 8, 9, 1, 16, 17, 28, 0, 0, 29, 36, 2, 0, 29, 34, 17, 24},
    {1, 48, 16, 2, 16, 33, 1, 64, 65, 72, 0, 0, 73, 128, 2, 0, 113, 118, 121, 128},
    {4, 176, 99, 8, 16, 49, 1, 256, 385, 392, 257, 384, 393, 511, 4, 0, 457, 464, 473, 508},
    {4, 176, 99, 8, 16, 49, 1, 256, 385, 392, 257, 384, 393, 511, 5, 2, 457, 464, 473, 508},
    {1, 48, 16, 2, 16, 33, 1, 64, 65, 72, 0, 0, 73, 128, 3, 0, 113, 118, 121, 128},
    {1, 48, 16, 2, 16, 33, 1, 64, 65, 72, 0, 0, 73, 128, 5, 3, 113, 118, 121, 128},
    {1, 48, 16, 1, 16, 33, 1, 64, 65, 72, 0, 0, 73, 128, 3, 0, 114, 118, 121, 128},
    {4, 176, 99, 1, 16, 49, 1, 256, 385, 392, 257, 384, 393, 511, 4, 0, 457, 464, 473, 508},
};

// Class and record in one word, so that a reader never sees one without the other:
// bits 0-7 the class + 1, bits 8-15 the record number + 1 (0: none).
std::atomic<unsigned> g_model{0};

// The record number comes from pointer subtraction against kRecords, so any pointer outside that
// array packs as none. Both values are stored plus one, so a word of 0 means class -1 and no
// record; class 5 with record 6 packs as 6 | 7 << 8 = 0x0706.
unsigned PackModel(const ControllerModelState& m) {
    int record = m.record ? static_cast<int>(m.record - kRecords) : -1;
    if (record < 0 || record >= kCapabilityRecords) record = -1;
    return static_cast<unsigned>((m.modelClass + 1) & 0xFF) | static_cast<unsigned>((record + 1) & 0xFF) << 8;
}

// The inverse of PackModel: 0x0706 gives class 5 and &kRecords[6]. A record byte of 0 becomes -1,
// which GetCapabilityRecord turns into null.
ControllerModelState UnpackModel(unsigned packed) {
    ControllerModelState m;
    m.modelClass = static_cast<int>(packed & 0xFF) - 1;
    m.record = GetCapabilityRecord(static_cast<int>((packed >> 8) & 0xFF) - 1);
    return m;
}

// Version 2.16 and any major version of 3 or above count as later; 2.15 and 1.x do not.
bool FirmwareHasLaterRecords(BYTE major, BYTE minor) { return major >= 3 || (major == 2 && minor >= 16); }

// LoadStringW with a buffer length of 0 writes a read-only pointer to the resource text and
// returns its length, so the text is copied by length. A null library or a missing string gives an
// empty BSTR.
BSTR LoadResourceString(HMODULE library, UINT id) {
    const wchar_t* text = nullptr;
    int n = library ? LoadStringW(library, id, reinterpret_cast<LPWSTR>(&text), 0) : 0;
    // A missing string still caches a (empty) name, so the next request is not repeated for it.
    return n > 0 ? SysAllocStringLen(text, n) : SysAllocString(L"");
}

// ---------------------------------------------------------------------------------------
// Setup items

enum CellMode : char {
    kNone,        // the model class has no such item
    kConstant,    // the value itself
    kFixed,       // one byte at the offset, index ignored
    kPerIndex,    // offset + i
    kPerCode,     // offset + 14 i (code records)
    kFirstOnly,   // offset, index 0 only
    kSplit,       // main ports at offset + i, expansion ports at second + (i - n)
};

// One table entry: mode says how value, and for kSplit also second, become a byte offset or a
// direct result.
struct Cell {
    CellMode mode;
    USHORT value;
    USHORT second;
};

// X marks an item that the column lacks; the one-letter helpers build the other modes so the table
// stays compact.
constexpr Cell X{kNone, 0, 0};
constexpr Cell C(USHORT v) { return {kConstant, v, 0}; }
constexpr Cell F(USHORT v) { return {kFixed, v, 0}; }
constexpr Cell I(USHORT v) { return {kPerIndex, v, 0}; }
constexpr Cell R(USHORT v) { return {kPerCode, v, 0}; }
constexpr Cell Z(USHORT v) { return {kFirstOnly, v, 0}; }
constexpr Cell S(USHORT v, USHORT w) { return {kSplit, v, w}; }

// Columns: model class 0, 1 and 2, 3, 4, 5, 7, 9, 10.
constexpr int kColumns = 8;
// Classes 1 and 2 share column 1. Any class not listed, including -1, gives -1, which
// ReadSetupItem treats as kNone.
int ColumnOf(int modelClass) {
    switch (modelClass) {
    case 0: return 0;
    case 1: case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    case 5: return 4;
    case 7: return 5;
    case 9: return 6;
    case 10: return 7;
    default: return -1;
    }
}

// Rows are kinds 1 to 19; kind 5 has no row of its own (refused before the look-up).
constexpr Cell kSetupItems[19][kColumns] = {
    /* 1 */ {F(858), F(2619), F(750), F(986), F(3034), F(986), F(986), F(3034)},
    /* 2 */ {I(904), I(2755), C(1), I(1054), I(3282), I(1054), C(1), C(1)},
    /* 3 */ {R(329), R(383), R(320), R(329), R(383), R(329), R(320), R(320)},
    /* 4 */ {R(331), R(385), R(322), R(331), R(385), R(331), R(322), R(322)},
    /* 5 */ {X, X, X, X, X, X, X, X},
    /* 6 */ {R(333), R(387), R(324), R(333), R(387), R(333), R(324), R(324)},
    /* 7 */ {R(338), R(392), R(329), R(338), R(392), R(338), R(329), R(329)},
    /* 8 */ {C(1), I(2643), C(1), C(1), I(3074), C(1), C(1), C(1)},
    /* 9 */ {I(972), I(2971), I(777), I(1134), I(3514), I(1134), I(1031), I(3139)},
    /* 10 */ {C(1), I(2963), C(1), I(1126), I(3498), I(1126), C(1), C(1)},
    /* 11 */ {F(817), F(2578), F(709), F(945), F(2993), F(945), F(945), F(2993)},
    /* 12 */ {I(924), I(2795), C(1), I(1078), I(3330), I(1078), C(1), C(1)},
    /* 13 */ {I(931), I(2862), I(754), I(1085), I(3397), I(1085), I(990), I(3038)},
    /* 14 */ {F(608), F(1878), F(478), F(612), F(1895), F(612), F(596), F(1783)},
    /* 15 */ {I(872), I(2659), C(1), I(1006), I(3106), I(1006), C(1), C(1)},
    /* 16 */ {I(684), I(2317), I(590), I(780), I(2572), I(780), I(780), I(2572)},
    /* 17 */ {F(672), F(2304), F(576), F(768), F(2560), F(768), F(768), F(2560)},
    /* 18 */ {C(0), C(0), I(486), I(622), I(1917), I(622), I(604), I(1791)},
    /* 19 */ {C(0), C(0), Z(784), Z(1141), S(3523, 3731), S(1142, 1211), I(1039), I(3148)},
};

// Sets only the type tag and the value; anything the VARIANT held before is not released.
void SetI4(VARIANT* result, LONG value) {
    V_VT(result) = VT_I4;
    V_I4(result) = value;
}

// Offset of the item's first byte; false for an index the item does not have.
HRESULT ItemOffset(const Cell& cell, int modelClass, USHORT index, size_t* offset) {
    // Kind 3 (kPerCode 329) with index 2 gives 329 + 28 = 357, and kind 2 (kPerIndex 904) with
    // index 2 gives 906. kConstant and kNone fall to the default case, but ReadSetupItem handles
    // both before calling here.
    switch (cell.mode) {
    case kFixed: *offset = cell.value; return S_OK;
    case kPerIndex: *offset = size_t(cell.value) + index; return S_OK;
    case kPerCode: *offset = size_t(cell.value) + 14u * index; return S_OK;
    case kFirstOnly:
        if (index != 0) return E_UNEXPECTED;
        *offset = cell.value;
        return S_OK;
    // The main port count is PortCount minus ExpansionPortCount, taken from the current record or,
    // when none is set, from the record numbered by the class. With record 6 (5 ports, 2 of them
    // expansion) mainPorts is 3, so index 2 reads 1142 + 2 and index 3 reads 1211 + 0. With no
    // record at all, every index uses second.
    case kSplit: {
        const ModelCapabilities* record = GetModelCapabilities();
        if (!record) record = GetCapabilityRecord(modelClass);
        int mainPorts = record ? int(record->PortCount) - int(record->ExpansionPortCount) : 0;
        *offset = int(index) < mainPorts ? size_t(cell.value) + index : size_t(cell.second) + (index - mainPorts);
        return S_OK;
    }
    default: return E_UNEXPECTED;
    }
}

// These are the codes that count as an audio system; GetAudioControlModel maps each of them to its
// own enumerator.
bool IsAudioSystemCode(LONG code) {
    switch (code) {
    case 7: case 8: case 11: case 12: case 13: case 14: case 15: case 16: case 19: return true;
    default: return false;
    }
}

// The first audio-system code among the expansion types and port settings; 0 when none,
// -1 without a capability record.
LONG FirstAudioSystemCode(const BYTE* setup, size_t size) {
    // Expansion types are scanned before port settings, each in index order, so an audio code on
    // an expansion wins over one on a port. Each read goes through ReadSetupItem, so the current
    // model class picks the offsets, and failed reads are skipped.
    const ModelCapabilities* record = GetModelCapabilities();
    if (!record) return -1;
    struct Scan {
        USHORT kind;
        BYTE count;
    } scans[] = {{sikExpansionType, record->ExpansionCount}, {sikPortSetting, record->PortCount}};
    for (const Scan& scan : scans) {
        for (USHORT i = 0; i < scan.count; ++i) {
            VARIANT v;
            VariantInit(&v);
            if (ReadSetupItem(setup, size, scan.kind, i, &v) == S_OK && V_VT(&v) == VT_I4 &&
                IsAudioSystemCode(V_I4(&v)))
                return V_I4(&v);
            VariantClear(&v);
        }
    }
    return 0;
}

// Read access to a setup VARIANT's bytes for the life of the object.
class SetupBytes {
public:
    // Only a VT_UI1 SAFEARRAY is accepted. The data is locked before the dimension and
    // element-size checks, so a failed check still leaves array_ set for the destructor to unlock;
    // only a failed lock clears array_.
    explicit SetupBytes(const VARIANT& v) {
        if (V_VT(&v) != (VT_ARRAY | VT_UI1)) {
            hr_ = E_FAIL;
            return;
        }
        array_ = V_ARRAY(&v);
        hr_ = SafeArrayAccessData(array_, reinterpret_cast<void**>(const_cast<BYTE**>(&data_)));
        if (FAILED(hr_)) {
            array_ = nullptr;
            return;
        }
        if (SafeArrayGetDim(array_) != 1 || SafeArrayGetElemsize(array_) != 1) {
            hr_ = E_FAIL;
            return;
        }
        // The element count of the single dimension is the byte count, because the element size
        // was checked to be 1.
        size_ = array_->rgsabound[0].cElements;
    }
    ~SetupBytes() {
        if (array_) SafeArrayUnaccessData(array_);
    }
    // Copying is forbidden because a second destructor would unlock the array a second time.
    SetupBytes(const SetupBytes&) = delete;
    SetupBytes& operator=(const SetupBytes&) = delete;

    // Data and Size hold a usable buffer only when this succeeded; otherwise Data may be null and
    // Size is 0.
    HRESULT Result() const { return hr_; }
    const BYTE* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    SAFEARRAY* array_ = nullptr;
    const BYTE* data_ = nullptr;
    size_t size_ = 0;
    HRESULT hr_ = S_OK;
};

}  // namespace

// Returns a pointer into the mutable table, so callers see the enabled flags as the last
// LoadEnabledModels or RestoreBuiltInModelFlags call left them.
const ModelTableRow* GetModelTableRow(int code) {
    return code >= 0 && code < kModelTableRows ? &g_models[code] : nullptr;
}

const ModelCapabilities* GetCapabilityRecord(int number) {
    return number >= 0 && number < kCapabilityRecords ? &kRecords[number] : nullptr;
}

// The record number equals the class, except that classes 5 and 7 move to records 6 and 8 on
// firmware 2.16 or later. For example, class 7 with firmware 3.0 gives 8, and with 2.15 gives 7.
int CapabilityRecordFor(int modelClass, BYTE major, BYTE minor) {
    if (modelClass < 0 || modelClass >= kCapabilityRecords) return -1;
    if (FirmwareHasLaterRecords(major, minor)) {
        if (modelClass == 5) return 6;
        if (modelClass == 7) return 8;
    }
    return modelClass;
}

// One atomic load, so class and record always come from the same store.
ControllerModelState GetControllerModel() { return UnpackModel(g_model.load()); }
// This function and the next each do their own load, so two calls in a row can see different
// stores; GetControllerModel gives both values from one load.
int GetModelClass() { return GetControllerModel().modelClass; }
const ModelCapabilities* GetModelCapabilities() { return GetControllerModel().record; }

void ResetControllerModel() { g_model.store(0); }

// A record pointer that does not point into kRecords is stored as none.
void SetControllerModel(int modelClass, const ModelCapabilities* record) {
    g_model.store(PackModel(ControllerModelState{modelClass, record}));
}

// Every failure before the flags are touched returns S_FALSE and keeps the current flags. Once the
// resource is locked, all flags are cleared and only the listed codes are enabled again.
HRESULT LoadEnabledModels(HMODULE resourceLibrary) {
    if (!resourceLibrary) return S_FALSE;
    HRSRC found = FindResourceW(resourceLibrary, MAKEINTRESOURCEW(215), reinterpret_cast<LPCWSTR>(RT_RCDATA));
    if (!found) return S_FALSE;
    HGLOBAL loaded = LoadResource(resourceLibrary, found);
    const BYTE* bytes = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (!bytes) return S_FALSE;
    // The resource is read as little-endian 16-bit codes; the division drops an odd trailing byte.
    DWORD words = SizeofResource(resourceLibrary, found) / 2;
    for (ModelTableRow& row : g_models) row.enabled = false;
    // The list ends at 0xFFFF, and never later than the resource itself.
    for (DWORD i = 0; i < words; ++i) {
        // For example, the bytes 0x05 0x00 give code 5.
        USHORT code = static_cast<USHORT>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (code == 0xFFFF) break;
        // Codes at or past kModelTableRows are skipped without error.
        if (code < kModelTableRows) g_models[code].enabled = true;
    }
    return S_OK;
}

void RestoreBuiltInModelFlags() {
    for (int i = 0; i < kModelTableRows; ++i) g_models[i].enabled = kBuiltInModels[i].enabled;
}

// The revision byte is read as signed. A value from 1 upward becomes a letter counting from 'A'
// (64 + r), a negative value becomes 'X' followed by the character 48 - r, and 0 adds nothing. So
// 2, 16, 1 gives "2.16A", and revision 0xFF (-1) gives "2.16X1".
void FormatFirmwareVersion(BYTE major, BYTE minor, BYTE revision, wchar_t* text, size_t size) {
    if (!text || size == 0) return;
    wchar_t suffix[4] = L"";
    signed char r = static_cast<signed char>(revision);
    if (r > 0) {
        suffix[0] = static_cast<wchar_t>(64 + r);
    } else if (r < 0) {
        suffix[0] = L'X';
        suffix[1] = static_cast<wchar_t>(static_cast<BYTE>(48 - r));
    }
    swprintf(text, size, L"%u.%u%ls", unsigned(major), unsigned(minor), suffix);
}

// Works on a copy of the current model and then stores back whatever the four-argument form left
// in that copy, even when the exchange failed.
HRESULT RequestSystemInformation(IQXACommHandler* handler, HMODULE resourceLibrary, ControllerFacts* facts) {
    ControllerModelState model = GetControllerModel();
    HRESULT hr = RequestSystemInformation(handler, resourceLibrary, facts, &model);
    SetControllerModel(model.modelClass, model.record);
    return hr;
}

HRESULT RequestSystemInformation(IQXACommHandler* handler, HMODULE resourceLibrary, ControllerFacts* facts,
                                 ControllerModelState* model) {
    if (!handler) return S_FALSE;
    if (!facts || !model) return E_POINTER;
    // When all three texts are cached, nothing is sent and the model keeps the value passed in.
    if (facts->Complete()) return S_OK;

    ControllerReply reply;
    // The atomic flag is set, and a failed send returns its HRESULT unchanged.
    HRESULT hr = SendControllerRequest(handler, true, kSystemInformationRequest, sizeof kSystemInformationRequest,
                                       &reply);
    if (FAILED(hr)) return hr;
    // The reply's type is not fixed beyond being a data frame: the fixed frames are refused,
    // and so is anything too short to hold model code and version.
    if (reply.IsNak() || reply.IsAck() || reply.IsEndOfData() || reply.DataCount() < 4) return E_FAIL;

    // Data bytes 0 to 3 are the model code and the firmware major, minor and revision numbers; the
    // phone text follows from data byte 4.
    const BYTE code = reply.Data(0), major = reply.Data(1), minor = reply.Data(2), revision = reply.Data(3);

    // The model is learned only when no name is cached. An enabled row sets the class, sets the
    // record unless the class is -1, and sets the row's name. A disabled row sets class -1 and
    // leaves the record as it was. A code past the table leaves the model as passed. Both of the
    // last two cases get the unknown-model name.
    if (!facts->model.Get()) {
        const ModelTableRow* row = GetModelTableRow(code);
        if (row && row->enabled) {
            if (row->modelClass != -1)
                model->record = GetCapabilityRecord(CapabilityRecordFor(row->modelClass, major, minor));
            model->modelClass = row->modelClass;
            facts->model.Reset(LoadResourceString(resourceLibrary, row->nameString));
        } else {
            if (row) model->modelClass = -1;
            facts->model.Reset(LoadResourceString(resourceLibrary, kUnknownModelString));
        }
    }
    if (!facts->version.Get()) {
        wchar_t version[16];
        // 16 characters hold the longest form, such as "255.255X" plus one character and the
        // terminator.
        FormatFirmwareVersion(major, minor, revision, version, 16);
        facts->version.Reset(SysAllocString(version));
    }
    if (!facts->phone.Get()) {
        // The text runs to its first NUL, and never past the frame.
        const char* text = reinterpret_cast<const char*>(reply.Bytes() + 3 + 4);
        int available = static_cast<int>(reply.DataCount() - 4);
        int length = 0;
        while (length < available && text[length] != '\0') ++length;
        // The first conversion only measures the length in the ANSI code page. An empty text gives
        // an empty but non-null BSTR, so the phone still counts as cached.
        int wide = length ? MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0) : 0;
        BSTR phone = SysAllocStringLen(nullptr, wide);
        if (!phone) return E_OUTOFMEMORY;
        if (wide) MultiByteToWideChar(CP_ACP, 0, text, length, phone, wide);
        facts->phone.Reset(phone);
    }
    // This is the success code of the send.
    return hr;
}

HRESULT ReadSetupItem(const BYTE* setup, size_t size, USHORT kind, USHORT index, VARIANT* result) {
    if (!result) return E_POINTER;
    SetI4(result, 0);
    // Kind 0, kind 5 and anything above 20 are refused. Kind 20 is answered from the audio scan,
    // not from the table.
    if (kind == 0 || kind == 5 || kind > sikHasAudioSystem) return E_INVALIDARG;
    if (kind == sikHasAudioSystem) {
        V_VT(result) = VT_BOOL;
        V_BOOL(result) = HasAudioSystem(setup, size) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // The code and the two access times have no numeric default, so a missing cell makes them fail
    // rather than return -1.
    const bool textOrDate = kind == sikCode || kind == sikCodeAccessStart || kind == sikCodeAccessEnd;
    const int modelClass = GetModelClass();
    const int column = ColumnOf(modelClass);
    // The row is kind - 1 in the column of the current class; a class without a column reads as
    // kNone.
    const Cell cell = column < 0 ? X : kSetupItems[kind - 1][column];
    if (cell.mode == kNone) {
        if (textOrDate) return E_FAIL;
        // Any other kind that the class lacks reads as -1 with S_OK.
        SetI4(result, -1);
        return S_OK;
    }
    if (cell.mode == kConstant) {
        SetI4(result, cell.value);
        return S_OK;
    }
    size_t offset = 0;
    RETURN_IF_FAILED(ItemOffset(cell, modelClass, index, &offset));
    // A code takes 2 bytes, an access start or end takes 4, and every other item takes 1.
    const size_t width = kind == sikCode ? 2 : (kind == sikCodeAccessStart || kind == sikCodeAccessEnd) ? 4 : 1;
    // A short setup (or none at all) never lets a read run past its bytes.
    if (!setup || offset >= size || size - offset < width) return E_FAIL;
    const BYTE* p = setup + offset;

    if (kind == sikCode) {
        // The code is big-endian and shown with at least four digits: the bytes 0x12 0x34 give
        // "4660", and 0x00 0x07 give "0007". A value of 0 fails.
        unsigned value = (unsigned(p[0]) << 8) | p[1];
        if (value == 0) return E_FAIL;
        wchar_t text[8];
        swprintf(text, 8, L"%.4u", value);
        BSTR s = SysAllocString(text);
        if (!s) return E_OUTOFMEMORY;
        V_VT(result) = VT_BSTR;
        V_BSTR(result) = s;
        return S_OK;
    }
    if (kind == sikCodeAccessStart || kind == sikCodeAccessEnd) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        // The bytes are hour, minute, month and day; the year comes from the local clock.
        SYSTEMTIME st = {};
        st.wYear = now.wYear;
        st.wHour = p[0];
        st.wMinute = p[1];
        st.wMonth = p[2];
        st.wDay = p[3];
        DOUBLE date = 0;
        // Bytes that form no date (an unused code's zeros) leave the date at 0.
        if (!SystemTimeToVariantTime(&st, &date)) date = 0;
        V_VT(result) = VT_DATE;
        V_DATE(result) = date;
        return S_OK;
    }
    // Single-byte items come back as their unsigned value, 0 to 255.
    SetI4(result, p[0]);
    return S_OK;
}

HRESULT SystemParametersInfo(const VARIANT& setupBytes, const VARIANT& item, VARIANT* result) {
    if (!result) return E_POINTER;
    // Initialised first, so SetI4 never overwrites content the caller left in result.
    VariantInit(result);
    SetI4(result, 0);
    if (V_VT(&setupBytes) == VT_EMPTY || V_VT(&setupBytes) == VT_NULL) return E_FAIL;
    SetupBytes bytes(setupBytes);
    RETURN_IF_FAILED(bytes.Result());
    // The item's 32 bits are taken as they are, whatever the VARIANT's type says.
    const ULONG value = static_cast<ULONG>(V_I4(&item));
    // For example, item 0x00030009 splits into kind 9 (expansion type) and index 3.
    return ReadSetupItem(bytes.Data(), bytes.Size(), static_cast<USHORT>(value & 0xFFFF),
                         static_cast<USHORT>(value >> 16), result);
}

// Uses > 0, so both none (0) and no record (-1) give FALSE.
BOOL HasAudioSystem(const BYTE* setup, size_t size) { return FirstAudioSystemCode(setup, size) > 0; }

// -1 (no capability record) maps to unknown; 0 and any non-audio code map to none.
AudioControlModel GetAudioControlModel(const BYTE* setup, size_t size) {
    switch (FirstAudioSystemCode(setup, size)) {
    case -1: return acmUnknown;
    case 7: return acmNuVo;
    case 8: return acmRussound;
    case 11: return acmQXAHiFi;
    case 12: return acmNuVoGrandConcerto;
    case 13: return acmNuVoEssentiaSimplese;
    case 14: return acmXantech;
    case 15: return acmSpeakerCraft;
    case 16: return acmProficient;
    case 19: return acmRussoundESeries;
    default: return acmNone;
    }
}

// Returns FALSE without a capability record, before the bytes are touched. Bytes that are not a
// one-dimensional byte array also give FALSE.
BOOL HasAudioSystem(const VARIANT& setupBytes) {
    if (!GetModelCapabilities()) return FALSE;
    SetupBytes bytes(setupBytes);
    return SUCCEEDED(bytes.Result()) && HasAudioSystem(bytes.Data(), bytes.Size());
}

// Unreadable setup bytes give none here, so unknown comes only from a missing record.
AudioControlModel GetAudioControlModel(const VARIANT& setupBytes) {
    if (!GetModelCapabilities()) return acmUnknown;
    SetupBytes bytes(setupBytes);
    if (FAILED(bytes.Result())) return acmNone;
    return GetAudioControlModel(bytes.Data(), bytes.Size());
}

// Zones up to ZoneUnitGroupSize count back from VoltageLast; later zones are offset by
// ExpansionUnitFirst - SecondZoneGroupFirst. With record 1 (group 16, VoltageLast 200,
// SecondZoneGroupFirst 33, ExpansionUnitFirst 129), zone 1 gives 185, zone 16 gives 200 and zone
// 33 gives 129.
USHORT ZoneToUnit(USHORT zone) {
    const ModelCapabilities* record = GetModelCapabilities();
    if (!record) return 0;
    int unit = zone <= record->ZoneUnitGroupSize
                   ? int(record->VoltageLast) - int(record->ZoneUnitGroupSize) + zone
                   : int(record->ExpansionUnitFirst) - int(record->SecondZoneGroupFirst) + zone;
    return static_cast<USHORT>(unit);
}
