// XML output of the object model: an element, a security-log event or a collection writes itself
// into a destination a page or script passes: the page's response, a stream or an HTML document,
// whichever the object answers first in that order.
//
// Every piece written is ASCII: tags and names are, and values are escaped (markup characters and
// everything outside ASCII become character references), so a stream gets the same bytes a
// response gets as wide characters. An object's values are gathered before anything is written:
// an object whose values cannot be read writes nothing and returns the failure, so a collection
// never holds a half-written item.
#pragma once
#include "AspObjects.h"
#include "QXACommSrv.h"
#include "com/Holders.h"

#include <mshtml.h>
#include <string>
#include <utility>
#include <vector>

// The declaration every document begins with (43 characters).
constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

class XmlDestination {
public:
    enum Kind { kNone, kResponse, kStream, kDocument };

    // The destination in a VARIANT: an object (VT_DISPATCH or VT_UNKNOWN, also by reference, as
    // scripts pass their variables). E_INVALIDARG for a null object; E_NOTIMPL for anything that is
    // no object or answers none of the three interfaces.
    HRESULT Find(const VARIANT& destination);
    Kind kind() const { return kind_; }
    IUnknown* Object() const { return object_.Get(); }

    // One piece of text: one Write of the response or the document, or its bytes to the stream.
    HRESULT Write(const std::string& piece) const;
    // The declaration as it begins a document here: bare to a stream, with a line feed otherwise.
    std::string Declaration() const;

private:
    Kind kind_ = kNone;
    velmora::ComPtr<IUnknown> object_;
    velmora::ComPtr<IResponse> response_;
    velmora::ComPtr<IStream> stream_;
    velmora::ComPtr<IHTMLDocument2> document_;
};

using XmlChildren = std::vector<std::pair<std::string, std::string>>;

// The values the object saves into a fresh property bag, in the bag's order, each as its name
// and its escaped text; a value that does not convert to text is left out.
HRESULT XmlReadChildren(IUnknown* object, XmlChildren* children);
// The text of a value as XML content: converted to the ANSI code page, then escaped.
std::string XmlEscapedText(const wchar_t* text);

// SaveXML / SaveXMLSnippet of an element (tag as the class gives it).
HRESULT XmlSaveElement(IUnknown* element, const wchar_t* tag, const VARIANT& destination, bool declaration);
// SaveXML / SaveXMLSnippet of a security-log event: EVENT, never a declaration, never to a stream.
HRESULT XmlSaveEvent(IUnknown* event, const VARIANT& destination);
// SaveXML of a collection: declaration, its tag, each item's snippet in order, its closing tag.
HRESULT XmlSaveCollection(const char* tag, const std::vector<velmora::ComPtr<IDispatch>>& items,
                          const VARIANT& destination);

// The response's Write of a text (the BSTR is passed, not copied).
HRESULT ResponseWriteBSTR(BSTR text, IResponse* response);
// The document's write of a one-element array holding a copy of the text.
HRESULT DocumentWriteBSTR(BSTR text, IHTMLDocument2* document);
