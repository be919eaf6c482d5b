/*
 * Writes an object's persisted values as XML into a destination that a caller passes in a VARIANT.
 * XmlDestination resolves the destination once, and each piece of text then goes out through the
 * matching write routine. XmlReadChildren saves the object into a fresh property bag and reads the
 * values back by position as escaped name and text pairs. Elements, events and collections wrap
 * those pairs in their tags, and a collection asks each item to write its own snippet into the
 * same destination.
 */
#include "XmlWriter.h"
#include "PersistStream.h"
#include "PropertyBag.h"
#include "helpers/CommonHelpers.h"

#include <new>

using velmora::ComPtr;

namespace {

constexpr char kEventTag[] = "EVENT";

// Widens byte by byte, which keeps the text only because every piece written is ASCII.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Keeps the low byte of each wide character; tags and property names are ASCII constants. A null
// pointer gives an empty string.
std::string Narrow(const wchar_t* ascii) {
    std::string out;
    for (; ascii && *ascii; ++ascii) out += static_cast<char>(*ascii);
    return out;
}

std::string Child(const std::string& name, const std::string& text) {
    return "<" + name + ">" + text + "</" + name + ">";
}

// Opening tag, children, closing tag; the first failing write ends the output.
HRESULT WriteObject(const XmlDestination& to, const std::string& tag, const XmlChildren& children,
                    bool declaration) {
    // The declaration and the opening tag go out as one write.
    RETURN_IF_FAILED(to.Write((declaration ? to.Declaration() : std::string()) + "<" + tag + ">"));
    for (const auto& child : children) RETURN_IF_FAILED(to.Write(Child(child.first, child.second)));
    return to.Write("</" + tag + ">");
}

// The snippet of one collection item: an element's or an event's; other objects are skipped.
HRESULT SaveItemSnippet(IDispatch* item, IUnknown* destination) {
    VARIANT to;
    V_VT(&to) = VT_UNKNOWN;
    // The destination is lent without a reference of its own, and the VARIANT is never cleared, so
    // the caller's reference is the only one.
    V_UNKNOWN(&to) = destination;
    ComPtr<IQXACollectionElement> element;
    if (SUCCEEDED(item->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid())))
        return element->SaveXMLSnippet(to);
    ComPtr<IQXAEventCollectionElement> event;
    if (SUCCEEDED(item->QueryInterface(__uuidof(IQXAEventCollectionElement), event.ReceiveVoid())))
        return event->SaveXMLSnippet(to);
    // S_FALSE counts as success, so the collection loop moves on past an item that is neither
    // kind.
    return S_FALSE;
}

}  // namespace

HRESULT XmlDestination::Find(const VARIANT& destination) {
    const VARIANT* v = &destination;
    // A script's variable comes by reference to the VARIANT that holds the object.
    if (V_VT(v) == (VT_BYREF | VT_VARIANT)) {
        // Only one level of reference is unwrapped; a VARIANT holding a further reference lands in
        // the default case.
        v = V_VARIANTREF(v);
        if (!v) return E_INVALIDARG;
    }
    IUnknown* object = nullptr;
    switch (V_VT(v)) {
    case VT_DISPATCH: object = V_DISPATCH(v); break;
    case VT_UNKNOWN: object = V_UNKNOWN(v); break;
    case VT_BYREF | VT_DISPATCH:
        if (!V_DISPATCHREF(v)) return E_INVALIDARG;
        object = *V_DISPATCHREF(v);
        break;
    case VT_BYREF | VT_UNKNOWN:
        if (!V_UNKNOWNREF(v)) return E_INVALIDARG;
        object = *V_UNKNOWNREF(v);
        break;
    default: return E_NOTIMPL;
    }
    if (!object) return E_INVALIDARG;
    // object_ keeps the IUnknown identity; collection items receive it through Object().
    if (FAILED(object->QueryInterface(IID_IUnknown, object_.ReceiveVoid()))) return E_NOTIMPL;
    // Tried in this order, so an object that is both a response and a stream is treated as a
    // response.
    if (SUCCEEDED(object_->QueryInterface(IID_IResponse, response_.ReceiveVoid()))) kind_ = kResponse;
    else if (SUCCEEDED(object_.As(&stream_))) kind_ = kStream;
    else if (SUCCEEDED(object_.As(&document_))) kind_ = kDocument;
    else return E_NOTIMPL;
    return S_OK;
}

HRESULT XmlDestination::Write(const std::string& piece) const {
    switch (kind_) {
    case kStream: return WriteStreamBytes(stream_.Get(), piece.data(), static_cast<ULONG>(piece.size()));
    case kResponse:
    case kDocument: {
        velmora::Bstr text(Widen(piece).c_str());
        if (!text.Get()) return E_OUTOFMEMORY;
        return kind_ == kResponse ? ResponseWriteBSTR(text.Get(), response_.Get())
                                  : DocumentWriteBSTR(text.Get(), document_.Get());
    }
    // kNone, meaning Write was called without a successful Find.
    default: return E_UNEXPECTED;
    }
}

std::string XmlDestination::Declaration() const {
    // A stream gets the 43 characters alone, and a response or document gets 44 with the line
    // feed.
    return kind_ == kStream ? std::string(kXmlDeclaration) : std::string(kXmlDeclaration) + "\n";
}

std::string XmlEscapedText(const wchar_t* text) {
    std::string escaped;
    if (!text || !*text) return escaped;
    // The size counts the terminator because the length is -1, so ansi ends in a '\0' and c_str
    // stops there.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return escaped;
    std::string ansi(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &ansi[0], bytes, nullptr, nullptr);
    velmora::XmlEscape(ansi.c_str(), escaped);
    return escaped;
}

HRESULT XmlReadChildren(IUnknown* object, XmlChildren* children) {
    if (!object || !children) return E_POINTER;
    children->clear();
    ComPtr<IPersistPropertyBag> persist;
    RETURN_IF_FAILED(object->QueryInterface(IID_IPersistPropertyBag, persist.ReceiveVoid()));
    CPropertyBag* made = new (std::nothrow) CPropertyBag();
    if (!made) return E_OUTOFMEMORY;
    ComPtr<IPropertyBag2> bag;
    bag.Attach(made);
    RETURN_IF_FAILED(persist->Save(made, FALSE, TRUE));
    ULONG count = 0;
    RETURN_IF_FAILED(bag->CountProperties(&count));
    // An object that saves no values yields no children, and the empty bag is never read.
    if (count == 0) return S_OK;
    std::vector<PROPBAG2> info(count);
    std::vector<VARIANT> values(count);
    std::vector<HRESULT> results(count, E_FAIL);
    ULONG filled = 0;
    RETURN_IF_FAILED(bag->GetPropertyInfo(0, count, info.data(), &filled));
    // The bag reads by position, so values[i] belongs to info[i] because the info was taken from
    // position 0.
    HRESULT hr = bag->Read(filled, info.data(), nullptr, values.data(), results.data());
    for (ULONG i = 0; SUCCEEDED(hr) && i < filled; ++i) {
        // A value that failed to read or to convert to text is skipped, not reported.
        if (FAILED(results[i])) continue;
        velmora::Variant text;
        if (FAILED(VariantChangeType(text.Get(), &values[i], VARIANT_ALPHABOOL, VT_BSTR))) continue;
        children->emplace_back(Narrow(info[i].pstrName), XmlEscapedText(V_BSTR(text.Get())));
    }
    // Runs whether or not Read succeeded, because the bag's Read initialises every slot it is
    // given.
    for (ULONG i = 0; i < filled; ++i) VariantClear(&values[i]);
    return hr;
}

HRESULT XmlSaveElement(IUnknown* element, const wchar_t* tag, const VARIANT& destination, bool declaration) {
    XmlDestination to;
    RETURN_IF_FAILED(to.Find(destination));
    XmlChildren children;
    RETURN_IF_FAILED(XmlReadChildren(element, &children));
    return WriteObject(to, Narrow(tag), children, declaration);
}

HRESULT XmlSaveEvent(IUnknown* event, const VARIANT& destination) {
    XmlDestination to;
    RETURN_IF_FAILED(to.Find(destination));
    // Refused before any values are read, so nothing is written to a stream.
    if (to.kind() == XmlDestination::kStream) return E_NOTIMPL;
    XmlChildren children;
    RETURN_IF_FAILED(XmlReadChildren(event, &children));
    return WriteObject(to, kEventTag, children, false);
}

HRESULT XmlSaveCollection(const char* tag, const std::vector<ComPtr<IDispatch>>& items, const VARIANT& destination) {
    XmlDestination to;
    RETURN_IF_FAILED(to.Find(destination));
    const std::string name = tag;
    HRESULT opened = to.Write(to.Declaration() + "<" + name + ">");
    // A stream ends at the first failure; a page gets its closing tag whatever the items gave.
    if (FAILED(opened) && to.kind() == XmlDestination::kStream) return opened;
    HRESULT hr = S_OK;
    for (const auto& item : items) {
        hr = SaveItemSnippet(item.Get(), to.Object());
        if (FAILED(hr)) break;
    }
    if (FAILED(hr) && to.kind() == XmlDestination::kStream) return hr;
    HRESULT closed = to.Write("</" + name + ">");
    // Return priority: the opening failure first, then the first item failure, then the closing
    // write's result.
    if (FAILED(opened)) return opened;
    return FAILED(hr) ? hr : closed;
}

HRESULT ResponseWriteBSTR(BSTR text, IResponse* response) {
    if (!response) return E_POINTER;
    VARIANT value;
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = text;
    // value is not cleared, so the caller still owns the BSTR.
    return response->Write(value);
}

HRESULT DocumentWriteBSTR(BSTR text, IHTMLDocument2* document) {
    if (!document) return E_POINTER;
    // A null BSTR is written as an empty string.
    const wchar_t* strings[] = {text ? text : L""};
    velmora::Variant array;
    RETURN_IF_FAILED(velmora::CreateStringVariantArray(strings, 1, array.Receive()));
    return document->write(V_ARRAY(array.Get()));
}
