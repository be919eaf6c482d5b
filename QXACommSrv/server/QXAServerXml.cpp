// CQXAServer: the status XML, a page's summary of the zones that need attention.
#include "QXAServer.h"
#include "XmlWriter.h"

using namespace velmora;

namespace {

// CurrCondition and AlarmStatus are compared with these after conversion to a 32-bit integer. Any
// other value adds no state.
constexpr LONG kConditionTrouble = 2;
constexpr LONG kAlarmActive = 1;
constexpr LONG kAlarmToReset = 2;

// The content goes in as given, so callers escape text first, and ZoneStates nests already-tagged
// parts this way; Tagged("ZONE", "Hall") gives "<ZONE>Hall</ZONE>".
std::string Tagged(const char* tag, const std::string& content) {
    return std::string("<") + tag + ">" + content + "</" + tag + ">";
}

// The controller's date: a date in the user's locale, or the text the root object gives when its
// clock is not set; nothing when it cannot be read.
std::string DateText(IQXAServer* root) {
    Variant date;
    // Any failure here leaves DATE empty, as "<DATE></DATE>", rather than failing the document.
    if (FAILED(root->get_Date(date.Receive()))) return {};
    if (date.Type() == VT_DATE) {
        Bstr text;
        if (FAILED(VarBstrFromDate(V_DATE(date.Get()), LOCALE_USER_DEFAULT, 0, text.Receive()))) return {};
        return XmlEscapedText(text.Get());
    }
    return date.Type() == VT_BSTR ? XmlEscapedText(V_BSTR(date.Get())) : std::string();
}

// A value that does not convert gives -1, which matches none of the constants, so an unreadable
// status counts as no state.
LONG IntegerOf(VARIANT* value) {
    Variant number;
    return SUCCEEDED(VariantChangeType(number.Get(), value, 0, VT_I4)) ? V_I4(number.Get()) : -1;
}

// ZONE, then AREA and TYPE when they can be read.
std::string ZonePart(IQXAZone* zone) {
    Bstr name;
    // The result is not checked, so ZONE is written for every zone that has a state.
    zone->get_Name(name.Receive());
    std::string part = Tagged("ZONE", XmlEscapedText(name.Get()));
    Variant area;
    ComPtr<IQXACollectionElement> areaElement;
    Bstr areaName;
    // AREA needs a non-null dispatch that gives a collection element with a name; if any step
    // fails, AREA is left out.
    if (SUCCEEDED(zone->get_Area(area.Receive())) && area.Type() == VT_DISPATCH && V_DISPATCH(area.Get()) &&
        SUCCEEDED(V_DISPATCH(area.Get())->QueryInterface(__uuidof(IQXACollectionElement), areaElement.ReceiveVoid())) &&
        SUCCEEDED(areaElement->get_Name(areaName.Receive())))
        part += Tagged("AREA", XmlEscapedText(areaName.Get()));
    Variant type, typeText;
    // VARIANT_ALPHABOOL turns a boolean type into "True" or "False" instead of a number.
    if (SUCCEEDED(zone->get_Type(type.Receive())) &&
        SUCCEEDED(VariantChangeType(typeText.Get(), type.Get(), VARIANT_ALPHABOOL, VT_BSTR)))
        part += Tagged("TYPE", XmlEscapedText(V_BSTR(typeText.Get())));
    return part;
}

// Each state the zone is in, in a fixed order; a zone that cannot be read adds nothing.
std::string ZoneStates(IDispatch* item) {
    ComPtr<IQXAZone> zone;
    if (!item || FAILED(item->QueryInterface(__uuidof(IQXAZone), zone.ReceiveVoid()))) return {};
    Variant condition, alarm;
    VARIANT_BOOL hadTrouble = VARIANT_FALSE;
    // All three reads must succeed; one failure drops the whole zone, even if other states were
    // known.
    if (FAILED(zone->get_CurrCondition(condition.Receive())) || FAILED(zone->get_HadTrouble(&hadTrouble)) ||
        FAILED(zone->get_AlarmStatus(alarm.Receive())))
        return {};
    const LONG alarmStatus = IntegerOf(alarm.Get());
    // AlarmStatus is one value, so ALARM and ALARMRESET never both appear. With condition 2,
    // HadTrouble true and alarm 1, the zone gives TROUBLE, HADTROUBLE and ALARM.
    const bool states[] = {IntegerOf(condition.Get()) == kConditionTrouble, hadTrouble == VARIANT_TRUE,
                           alarmStatus == kAlarmActive, alarmStatus == kAlarmToReset};
    const char* const tags[] = {"TROUBLE", "HADTROUBLE", "ALARM", "ALARMRESET"};
    std::string text, part;
    for (size_t i = 0; i < 4; ++i) {
        if (!states[i]) continue;
        // The part is built at the first state found and reused, so a zone with no states never
        // has its name read.
        if (part.empty()) part = ZonePart(zone.Get());
        // Each state wraps the same part, for example "<TROUBLE><ZONE>Hall</ZONE></TROUBLE>".
        text += Tagged(tags[i], part);
    }
    return text;
}

}  // namespace

STDMETHODIMP CQXAServer::SaveStatusXML(VARIANT destination) {
    XmlDestination to;
    RETURN_IF_FAILED(to.Find(destination));
    // A destination that Find cannot resolve returns Find's error; any kind other than a response
    // gives E_NOTIMPL.
    if (to.kind() != XmlDestination::kResponse) return E_NOTIMPL;

    std::string text = "<STATUS>" + Tagged("DATE", DateText(this));
    ComPtr<IDispatch> collection;
    ComPtr<IQXACollection> zones;
    if (SUCCEEDED(get_Zones(collection.Receive())) && collection &&
        SUCCEEDED(collection.As(&zones))) {
        long count = 0;
        // If get_Count fails, count stays 0, so the document holds only DATE.
        zones->get_Count(&count);
        VARIANT noKey;
        // This is the omitted-argument marker, so Item looks the zone up by position alone.
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        for (long position = 1; position <= count; ++position) {
            Variant item;
            // Only S_OK with a dispatch item counts; S_FALSE or any other type skips that
            // position.
            if (zones->Item(*Variant(position).Get(), noKey, item.Receive()) == S_OK && item.Type() == VT_DISPATCH)
                text += ZoneStates(V_DISPATCH(item.Get()));
        }
    }
    text += "</STATUS>";
    return to.Write(text);
}
