/*
 * Builds an HTML status report from the automation server's object model, read entirely
 * late-bound. Each property is looked up by name through IDispatch and read as a property get, and
 * collections are walked by position from 1 to their Count. StatusSummaryHtmlOf writes, in order,
 * the areas with their mode and zone states, sunrise and sunset, thermostats and temperature
 * sensors, displayed messages, and the latest events. Text read from the server is escaped with
 * HtmlEscape. A property that cannot be read drops its row, or its part of a row, rather than
 * failing the report.
 */
#include "StatusSummary.h"
#include "EventEmailHandler.h"

#include <algorithm>

using velmora::ComPtr;
using velmora::Variant;
using email_detail::HtmlEscape;

namespace {

const wchar_t kTableStart[] = L"<table border='0' width='100%' cellspacing='1' cellpadding='2'>";
const wchar_t kTableEnd[] = L"</table>\r\n";

// Adds the colon itself, so callers pass the bare heading. `text` goes in unescaped, and every
// call here passes a literal.
std::wstring Heading(const wchar_t* text) {
    return std::wstring(L"<tr bgcolor='#93BEE2'><td colspan='2'><font size='+1' color='#000000'><b>") + text +
           L":</b></font></td></tr>\r\n";
}
// Neither label nor value is escaped here; callers escape whatever came from the server before
// passing it in.
std::wstring LabelRow(const std::wstring& label, const std::wstring& value) {
    return L"<tr bgcolor='#FFFFF6'><td width='200' valign='top'><b>" + label + L":</b></td><td>" + value +
           L"</td></tr>\r\n";
}

// Reads a property by name through the object's IDispatch.
HRESULT Get(IDispatch* object, const wchar_t* name, VARIANT* value) {
    VariantInit(value);
    if (!object) return E_POINTER;
    DISPID id;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // One name and no arguments, so any property the object exposes by name can be read; an
    // unknown name fails here with the object's own error.
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
}

HRESULT GetObject(IDispatch* object, const wchar_t* name, ComPtr<IDispatch>* out) {
    Variant v;
    HRESULT hr = Get(object, name, v.Get());
    if (FAILED(hr)) return hr;
    // A value that is neither VT_DISPATCH nor VT_UNKNOWN, or a null object pointer, becomes
    // E_NOINTERFACE, so callers need only test the HRESULT.
    if ((v.Type() != VT_DISPATCH && v.Type() != VT_UNKNOWN) || !V_UNKNOWN(v.Get())) return E_NOINTERFACE;
    return V_UNKNOWN(v.Get())->QueryInterface(IID_IDispatch, out->ReceiveVoid());
}

HRESULT Item(IDispatch* collection, LONG position, ComPtr<IDispatch>* out) {
    // Calls the collection's default member with the 1-based position as a VT_I4. Both the method
    // and property-get flags are set, so either form of default member can answer.
    DISPID id = DISPID_VALUE;
    VARIANT arg;
    VariantInit(&arg);
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = position;
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    Variant v;
    HRESULT hr = collection->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                    &params, v.Get(), nullptr, nullptr);
    if (FAILED(hr)) return hr;
    if ((v.Type() != VT_DISPATCH && v.Type() != VT_UNKNOWN) || !V_UNKNOWN(v.Get())) return E_NOINTERFACE;
    return V_UNKNOWN(v.Get())->QueryInterface(IID_IDispatch, out->ReceiveVoid());
}

bool Number(IDispatch* object, const wchar_t* name, LONG* number) {
    Variant v, n;
    if (FAILED(Get(object, name, v.Get()))) return false;
    // Any value convertible to VT_I4 counts, such as a numeric string. On failure *number is left
    // unchanged, so each caller's start value stays.
    if (FAILED(VariantChangeType(n.Get(), v.Get(), 0, VT_I4))) return false;
    *number = V_I4(n.Get());
    return true;
}

LONG Count(IDispatch* collection) {
    LONG n = 0;
    // A null collection or an unreadable Count gives 0, which makes each 1-to-Count loop below run
    // no times.
    return collection && Number(collection, L"Count", &n) ? n : 0;
}

// VariantChangeType to text (objects through their default property).
bool Text(const VARIANT& value, std::wstring* text) {
    Variant t;
    // VARIANT_NOUSEROVERRIDE formats numbers and dates with the locale's defaults rather than the
    // user's overrides. A null BSTR result becomes empty text.
    if (FAILED(VariantChangeType(t.Get(), const_cast<VARIANT*>(&value), VARIANT_NOUSEROVERRIDE, VT_BSTR))) return false;
    text->assign(V_BSTR(t.Get()) ? V_BSTR(t.Get()) : L"");
    return true;
}

bool TextOf(IDispatch* object, const wchar_t* name, std::wstring* text) {
    Variant v;
    return SUCCEEDED(Get(object, name, v.Get())) && Text(*v.Get(), text);
}

// An element's name: false when it cannot be read; `isNull` when it is null or empty-typed.
bool NameOf(IDispatch* element, std::wstring* name, bool* isNull) {
    Variant v;
    if (FAILED(Get(element, L"Name", v.Get()))) return false;
    *isNull = v.Type() == VT_NULL || v.Type() == VT_EMPTY || (v.Type() == VT_BSTR && !V_BSTR(v.Get()));
    name->clear();
    if (!*isNull) Text(*v.Get(), name);
    return true;
}

bool IsModeModel(const std::wstring& model) {
    // Case-insensitive match against two model names. A match selects the mode wording instead of
    // the security wording in the tables below.
    return _wcsicmp(model.c_str(), L"Solvane") == 0 || _wcsicmp(model.c_str(), L"Solvane Pro") == 0;
}

const wchar_t* AreaModeText(LONG mode, bool modeModel) {
    static const wchar_t* const security[] = {L"<b>Disarmed</b><br>", L"<b>Armed Day</b><br>",
                                              L"<b>Armed Night</b><br>", L"<b>Armed Away</b><br>",
                                              L"<b>Armed Vacation</b><br>", L"<b>Armed Day instant</b><br>",
                                              L"<b>Armed Night delayed</b><br>"};
    static const wchar_t* const modes[] = {L"<b>Unknown mode</b><br>", L"<b>Mode Day</b><br>",
                                           L"<b>Mode Sleep</b><br>",   L"<b>Mode Away</b><br>",
                                           L"<b>Mode Vacation</b><br>", L"<b>Mode Party</b><br>",
                                           L"<b>Mode Special</b><br>"};
    // Any mode outside 0..6 gets a fixed unknown text. Mode 3, for example, reads Armed Away, or
    // Mode Away for a mode model.
    if (mode < 0 || mode > 6) return modeModel ? L"<b>Unknown mode</b><br>" : L"<b>Unknown security mode</b><br>";
    return modeModel ? modes[mode] : security[mode];
}

// The alarm and reset wording for a zone type, and whether its trouble is reported as system
// trouble rather than zone trouble.
struct ZoneFamily {
    const wchar_t* alarm;
    const wchar_t* reset;
    bool system;
};

ZoneFamily FamilyOf(LONG type) {
    // Types 0-8, 10-14 and 16-20 are burglary zones. Every type not listed below, including 9 and
    // 15, falls to the trouble family, the only one marked system.
    if ((type >= 0 && type <= 8) || (type >= 10 && type <= 14) || (type >= 16 && type <= 20))
        return {L"Burglary Alarm", L"Burglary Alarm Reset", false};
    if (type == 32 || type == 33) return {L"Fire Alarm", L"Fire Alarm Reset", false};
    if (type == 34) return {L"Gas Alarm", L"Gas Alarm Reset", false};
    if (type == 48) return {L"Auxiliary Alarm", L"Auxiliary Alarm Reset", false};
    if (type == 54) return {L"Freeze Alarm", L"Freeze Alarm Reset", false};
    if (type == 55) return {L"Water Alarm", L"Water Alarm Reset", false};
    if (type == 83 || type == 87) return {L"Temperature Alarm", L"Temperature Alarm Reset", false};
    return {L"Trouble Alert", L"Trouble Alert Reset", true};
}

bool IsTrue(IDispatch* object, const wchar_t* name) {
    Variant v, b;
    if (FAILED(Get(object, name, v.Get()))) return false;
    if (FAILED(VariantChangeType(b.Get(), v.Get(), 0, VT_BOOL))) return false;
    return V_BOOL(b.Get()) != VARIANT_FALSE;
}

std::wstring ZoneStatus(IDispatch* root, LONG areaPosition) {
    std::wstring status;
    ComPtr<IDispatch> zones;
    if (FAILED(GetObject(root, L"Zones", &zones))) return status;
    const LONG n = Count(zones.Get());
    // Walks every zone in the system and keeps those whose Area's Index equals the area's 1-based
    // position in Areas; the match uses that position, not the area's ID.
    for (LONG j = 1; j <= n; ++j) {
        ComPtr<IDispatch> zone, area;
        LONG index = 0;
        if (FAILED(Item(zones.Get(), j, &zone)) || FAILED(GetObject(zone.Get(), L"Area", &area)) ||
            !Number(area.Get(), L"Index", &index) || index != areaPosition)
            continue;
        // A read that fails keeps 0 here, which adds no text for that property; an unreadable
        // AlarmStatus, for example, shows no alarm.
        LONG alarm = 0, condition = 0, type = 0, arming = 0;
        Number(zone.Get(), L"AlarmStatus", &alarm);
        Number(zone.Get(), L"CurrCondition", &condition);
        Number(zone.Get(), L"Type", &type);
        const bool hadTrouble = IsTrue(zone.Get(), L"HadTrouble");
        Number(zone.Get(), L"ArmingStatus", &arming);
        std::wstring name;
        bool isNull = true;
        NameOf(zone.Get(), &name, &isNull);
        const ZoneFamily family = FamilyOf(type);
        std::wstring text;
        if (alarm == 1) text += family.alarm;
        if (alarm == 2) text += family.reset;
        // Current trouble (condition 2) outranks the HadTrouble flag, so at most one trouble text
        // is added.
        if (condition == 2) text += family.system ? L"System Trouble" : L"Zone Trouble";
        else if (hadTrouble) text += family.system ? L"System Had Trouble" : L"Zone Had Trouble";
        if (arming == 2 || arming == 3) text += L"Zone Bypassed";
        // A zone with nothing to report adds no line. Type 32 with AlarmStatus 1, for example,
        // gives <b>Fire Alarm</b> followed by the escaped zone name in brackets.
        if (!text.empty()) status += L"<b>" + text + L"</b> (" + HtmlEscape(name.c_str()) + L")<br>\r\n";
    }
    return status;
}

// The time in the locale's long time format; false when it cannot be formatted.
bool LongTime(const VARIANT& value, std::wstring* text) {
    BSTR out = nullptr;
    // A null result counts as failure, and the returned BSTR is freed once copied.
    if (FAILED(VarFormatDateTime(const_cast<VARIANT*>(&value), 3, VAR_CALENDAR_HIJRI, &out)) || !out) return false;
    text->assign(out);
    SysFreeString(out);
    return true;
}

std::wstring NameOrNumber(IDispatch* element, const wchar_t* prefix) {
    std::wstring name, id;
    bool isNull = true;
    // A readable, non-null name wins. Otherwise the ID's text follows the prefix, as in Area #3,
    // or the prefix stands alone when the ID cannot be read either.
    if (NameOf(element, &name, &isNull) && !isNull) return name;
    TextOf(element, L"ID", &id);
    return prefix + id;
}

std::wstring EventText(IDispatch* root, IDispatch* entry, LONG type) {
    std::wstring text;
    // True only when the entry implements the given event interface. When it does not, each branch
    // below returns with whatever text it has built so far, which is empty at that point.
    auto as = [&](REFIID iid, ComPtr<IDispatch>* out) {
        return SUCCEEDED(entry->QueryInterface(iid, out->ReceiveVoid())) && *out;
    };
    // The name of an object the event holds, or empty text when that object or its name cannot be
    // read.
    auto part = [](IDispatch* event, const wchar_t* property) {
        ComPtr<IDispatch> element;
        std::wstring name;
        bool isNull = true;
        if (SUCCEEDED(GetObject(event, property, &element))) NameOf(element.Get(), &name, &isNull);
        return name;
    };
    auto code = [](IDispatch* event) {
        std::wstring name;
        TextOf(event, L"Code", &name);
        return name;
    };
    ComPtr<IDispatch> e;
    // Types 4 and 132 are both bypasses: 4 names the user code, while 132 says the system did it.
    if (type == 4 || type == 132) {
        if (!as(IID_IQXABypassEvent, &e)) return text;
        text = part(e.Get(), L"Zone") + (type == 4 ? L" bypassed by " + code(e.Get()) : L" bypassed by system");
    } else if (type == 5) {
        if (!as(IID_IQXARestoreEvent, &e)) return text;
        text = part(e.Get(), L"Zone") + L" restored by " + code(e.Get());
    } else if (type == 6) {
        if (!as(IID_IQXARestoreEvent, &e)) return text;
        text = IsTrue(e.Get(), L"AllZones") ? L"All Zones in All Areas restored" : L"All Zones restored";
        text += L" by " + code(e.Get());
    } else if (type >= 48 && type <= 54) {
        if (!as(IID_IQXAArmEvent, &e)) return text;
        if (IsTrue(e.Get(), L"AllAreas")) {
            text = L"All Areas";
        } else {
            ComPtr<IDispatch> area;
            if (SUCCEEDED(GetObject(e.Get(), L"Area", &area))) text = NameOrNumber(area.Get(), L"Area #");
        }
        LONG mode = 0;
        // Without a readable mode, the text stays the area alone, without the user code.
        if (!Number(e.Get(), L"SecurityMode", &mode)) return text;
        std::wstring model;
        TextOf(root, L"Model", &model);
        static const wchar_t* const security[] = {L" Disarmed", L" Armed Day", L" Armed Night", L" Armed Away",
                                                  L" Armed Vacation", L" Armed Day Instant", L" Armed Night Delayed"};
        static const wchar_t* const modes[] = {nullptr, L" Mode Day", L" Mode Night", L" Mode Away",
                                               L" Mode Vacation", L" Mode Party", L" Mode Special"};
        // Mode 0 is outside the mode-model range: on such a model it gives " Unknown Mode: 0",
        // while other models give " Disarmed".
        if (IsModeModel(model))
            text += (mode >= 1 && mode <= 6) ? modes[mode] : L" Unknown Mode: " + std::to_wstring(mode);
        else
            text += (mode >= 0 && mode <= 6) ? security[mode] : L" Unknown Security Mode: " + std::to_wstring(mode);
        text += L" by " + code(e.Get());
    } else if (type == 128 || type == 129 || type == 133) {
        if (!as(IID_IQXATroubleEvent, &e)) return text;
        text = part(e.Get(), L"Zone") + (type == 128 ? L" tripped" : type == 129 ? L" trouble" : L" trouble cleared");
    } else if (type == 130 || type == 134) {
        if (!as(IID_IQXAAccessEvent, &e)) return text;
        text = (type == 130 ? L"Remote phone access by " : L"PC access to system by ") + code(e.Get());
    } else if (type == 131) {
        text = L"Remote phone lockout";
    } else if (type == 135 || type == 136) {
        if (!as(IID_IQXAAlarmEvent, &e)) return text;
        text = part(e.Get(), L"Area");
        LONG alarm = 0;
        if (!Number(e.Get(), L"AlarmType", &alarm)) return text;
        static const wchar_t* const alarms[] = {nullptr, L" Burglary alarm", L" Fire alarm", L" Gas alarm",
                                                L" Auxiliary alarm", L" Freeze alarm", L" Water alarm",
                                                L" Duress alarm", L" Temperature alarm"};
        // -1 gives the generic word Alarm, and 1..8 index the table, whose slot 0 is never used.
        // Any other value gives its number.
        if (alarm == -1) text += L" Alarm";
        else if (alarm >= 1 && alarm <= 8) text += alarms[alarm];
        else text += L"Unknown alarm (#" + std::to_wstring(alarm) + L")";
        text += type == 135 ? L" activated" : L" reset";
    } else if (type == 137) {
        text = L"System reset";
    } else if (type == 138) {
        if (!as(IID_IQXAMessageEvent, &e)) return text;
        text = part(e.Get(), L"Message") + L" logged";
    } else {
        // Any type not handled above gives its number; type 7, for example, gives Unknown Event!
        // (Event ID#7).
        text = L"Unknown Event! (Event ID#" + std::to_wstring(type) + L")";
    }
    return text;
}

}  // namespace

std::wstring StatusSummaryHtmlOf(IDispatch* root) {
    std::wstring html;
    // A null root gives empty text, not an empty table.
    if (!root) return html;
    html += kTableStart;
    html += Heading(L"System Information");
    std::wstring model;
    TextOf(root, L"Model", &model);
    // The model is read once here and picks the wording for every area row.
    const bool modeModel = IsModeModel(model);

    ComPtr<IDispatch> areas;
    if (SUCCEEDED(GetObject(root, L"Areas", &areas))) {
        const LONG n = Count(areas.Get());
        for (LONG i = 1; i <= n; ++i) {
            ComPtr<IDispatch> area;
            std::wstring name;
            bool isNull = true;
            if (FAILED(Item(areas.Get(), i, &area)) || !NameOf(area.Get(), &name, &isNull)) continue;
            // An area with no name is labelled by its ID, as in Area #2. An area whose Name cannot
            // be read at all is skipped.
            std::wstring label = isNull ? L"Area #" : name;
            if (isNull) {
                std::wstring id;
                TextOf(area.Get(), L"ID", &id);
                label += id;
            }
            std::wstring value;
            LONG mode = 0;
            // Only a readable SecurityMode fills the value, followed by the zone lines for area
            // position i. Otherwise the row shows its label with an empty value.
            if (Number(area.Get(), L"SecurityMode", &mode)) value = AreaModeText(mode, modeModel) + ZoneStatus(root, i);
            html += LabelRow(HtmlEscape(label.c_str()), value);
        }
    }
    for (const wchar_t* which : {L"Sunrise", L"Sunset"}) {
        Variant v;
        if (FAILED(Get(root, which, v.Get()))) return html;
        std::wstring time;
        // A time that cannot be formatted drops just its row.
        if (LongTime(*v.Get(), &time)) html += LabelRow(which, HtmlEscape(time.c_str()));
    }
    html += kTableEnd;
    html += kTableStart;
    html += Heading(L"Temperature");
    LONG format = 0;
    // TemperatureFormat 1 selects Fahrenheit; any other value, or a failed read, gives Celsius.
    // The same choice picks which temperature property each row reads.
    const bool fahrenheit = Number(root, L"TemperatureFormat", &format) && format == 1;
    const wchar_t* unit = fahrenheit ? L"\u00b0 F" : L"\u00b0 C";
    const wchar_t* temperature = fahrenheit ? L"TemperatureF" : L"TemperatureC";

    ComPtr<IDispatch> thermostats;
    if (SUCCEEDED(GetObject(root, L"Thermostats", &thermostats))) {
        const LONG n = Count(thermostats.Get());
        for (LONG i = 1; i <= n; ++i) {
            ComPtr<IDispatch> t;
            std::wstring name, value;
            bool isNull = true;
            LONG status = 0;
            if (FAILED(Item(thermostats.Get(), i, &t)) || !NameOf(t.Get(), &name, &isNull)) continue;
            // A thermostat is skipped when its temperature or its Status cannot be read.
            if (!TextOf(t.Get(), temperature, &value) || !Number(t.Get(), L"Status", &status)) continue;
            // Statuses 1 and 2 replace the reading with a warning. Every other status shows the
            // escaped temperature and unit, so 21 in Celsius gives 21° C.
            const std::wstring shown = status == 1   ? L"Communications Failure!"
                                       : status == 2 ? L"Freeze Alarm!"
                                                     : HtmlEscape(value.c_str()) + unit;
            html += LabelRow(HtmlEscape(name.c_str()), shown);
        }
    }
    ComPtr<IDispatch> sensors;
    if (SUCCEEDED(GetObject(root, L"TemperatureSensors", &sensors))) {
        const LONG n = Count(sensors.Get());
        for (LONG i = 1; i <= n; ++i) {
            ComPtr<IDispatch> s;
            std::wstring name, value;
            bool isNull = true;
            LONG type = 0;
            if (FAILED(Item(sensors.Get(), i, &s)) || !NameOf(s.Get(), &name, &isNull)) continue;
            // A type that cannot be read reads the temperature, and the row says the status is unknown.
            if (!Number(s.Get(), L"Type", &type)) type = -1;
            // Type 4 sensors read the TemperatureF property and show % RH, whatever the format
            // setting.
            const wchar_t* sensorUnit = type == 4 ? L"% RH" : unit;
            if (!TextOf(s.Get(), type == 4 ? L"TemperatureF" : temperature, &value)) continue;
            std::wstring shown;
            LONG again = 0;
            if (!Number(s.Get(), L"Type", &again)) {
                shown = L"(Unknown Status)";
            } else if (again != 0) {
                shown = HtmlEscape(value.c_str()) + sensorUnit;
            } else {
                // Type 0 shows Off or On from Status instead of a reading. An unreadable Status
                // keeps 0 and shows Off.
                LONG status = 0;
                Number(s.Get(), L"Status", &status);
                shown = status == 0 ? L"Off" : L"On";
                ComPtr<IDispatch> unitObject;
                std::wstring remaining;
                // A remaining time is added only when the Unit object's TimeRemaining reads as
                // text other than 00:00:00.
                if (SUCCEEDED(GetObject(s.Get(), L"Unit", &unitObject)) &&
                    TextOf(unitObject.Get(), L"TimeRemaining", &remaining) && remaining != L"00:00:00")
                    shown += L" (Time Remaining = " + HtmlEscape(remaining.c_str()) + L")";
            }
            html += LabelRow(HtmlEscape(name.c_str()), shown);
        }
    }
    html += kTableEnd;

    ComPtr<IDispatch> messages;
    if (SUCCEEDED(GetObject(root, L"Messages", &messages))) {
        const LONG n = Count(messages.Get());
        // The messages table appears only when the collection has at least one entry, and it may
        // then hold just its heading when none is displayed.
        if (n > 0) {
            html += kTableStart;
            html += Heading(L"Currently Displayed Messages");
            for (LONG i = 1; i <= n; ++i) {
                ComPtr<IDispatch> m;
                std::wstring name;
                bool isNull = true;
                Variant shown;
                // Only a Displayed value that is exactly VT_BOOL VARIANT_TRUE counts; a non-zero
                // number or a string does not.
                if (FAILED(Item(messages.Get(), i, &m)) || FAILED(Get(m.Get(), L"Displayed", shown.Get())) ||
                    shown.Type() != VT_BOOL || V_BOOL(shown.Get()) != VARIANT_TRUE || !NameOf(m.Get(), &name, &isNull))
                    continue;
                html += L"<tr bgcolor='#FFFFF6'><td width='200' colspan='2'>" + HtmlEscape(name.c_str()) +
                        L"</td></tr>\r\n";
            }
            html += kTableEnd;
        }
    }

    html += kTableStart;
    html += Heading(L"Latest Events");
    ComPtr<IDispatch> events;
    if (SUCCEEDED(GetObject(root, L"Events", &events))) {
        const LONG n = Count(events.Get());
        // Walks down from the newest position, covering up to eleven events. With 25 events it
        // reads positions 25 to 15, with 3 it reads 3 to 1, and with none it reads nothing.
        for (LONG p = n; p >= std::max<LONG>(1, n - 10); --p) {
            ComPtr<IDispatch> entry;
            LONG type = 0;
            // An entry without a readable Type is skipped; an unreadable Time only leaves its cell
            // empty.
            if (FAILED(Item(events.Get(), p, &entry)) || !Number(entry.Get(), L"Type", &type)) continue;
            const std::wstring text = EventText(root, entry.Get(), type);
            std::wstring time;
            TextOf(entry.Get(), L"Time", &time);
            html += L"<tr bgcolor='#FFFFF6'><td width='200' valign='top'>" + HtmlEscape(time.c_str()) +
                    L"</td><td>\r\n" + HtmlEscape(text.c_str()) + L"</td></tr>\r\n";
        }
    }
    html += kTableEnd;
    return html;
}

std::wstring StatusSummaryHtml() {
    ComPtr<IQXAServer> root;
    // A fresh server object is created for each summary. A failed creation gives empty text, so
    // the HTML mail goes out without a summary.
    if (FAILED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_SERVER, IID_IQXAServer, root.ReceiveVoid())) || !root)
        return std::wstring();
    return StatusSummaryHtmlOf(root.Get());
}
