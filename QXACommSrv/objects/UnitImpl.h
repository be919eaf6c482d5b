// IQXAUnitImpl: what the five unit classes share on top of the element template: the unit
// status (status byte and seconds left on the unit's timer) and its parser, Type, Status,
// TimeRemaining, On and Off, the command path with its refresh, and the head of their maps.
//
// A class T derives from ComObjectRoot, IQXAUnitImpl<T, ItsInterface> (IQXAUnit for the plain
// unit) and IPersistPropertyBagImpl2<T>; units answer no stream interface.
//
// Unit numbers start at 1: a unit whose ID is 0 is no controller object, so it sends neither
// a name nor a command.
#pragma once
#include "CollectionElementImpl.h"
#include "ControllerMessage.h"
#include "ElementCommands.h"
#include "UnitKinds.h"

// Whether the controller has an audio system, from the root object's setup; FALSE without one.
BOOL UnitsHaveAudioSystem();
// Seconds as "hh:mm:ss" in a VT_BSTR.
HRESULT FormatTimeRemaining(USHORT seconds, VARIANT* text);
// Sends a unit command and, once the controller has acknowledged it, has the root object's
// units collection read the unit at `index` again (its result is returned). Unit 0: E_FAIL.
HRESULT SendUnitCommand(USHORT id, ULONG index, BYTE command, BYTE parameter1, ULONG parameter2);

template <class T, class Iface>
class IQXAUnitImpl : public IQXACollectionElementImpl<T, Iface> {
    using Base = IQXACollectionElementImpl<T, Iface>;

public:
    static constexpr BYTE kNameType = 2;
    static const wchar_t* GetXMLTag() { return L"UNIT"; }

    STDMETHODIMP put_Name(BSTR name) override {
        if (this->id_ == 0) return E_FAIL;
        return Base::put_Name(name);
    }

    // IQXAUnit
    STDMETHODIMP get_Type(VARIANT* type) override {
        if (!type) return E_POINTER;
        // Worked out on every read: the capability record and the audio system may change.
        return ClassifyUnitNumber(UnitsHaveAudioSystem(), this->id_, type);
    }
    STDMETHODIMP get_Status(VARIANT* status) override { return Base::IntegerOut(status_, status); }
    STDMETHODIMP get_TimeRemaining(VARIANT* remaining) override { return FormatTimeRemaining(remaining_, remaining); }
    STDMETHODIMP On(VARIANT forTime) override { return TimedCommand(kOnCommand, forTime); }
    STDMETHODIMP Off(VARIANT forTime) override { return TimedCommand(kOffCommand, forTime); }

    // The unit status reply: the status byte, then the seconds left, high byte first.
    HRESULT ParseStatus(const BYTE* data, ULONG size) {
        if (!Base::HasStatusBytes(size, 3)) return E_FAIL;
        status_ = data[0];
        remaining_ = static_cast<USHORT>((data[1] << 8) | data[2]);
        return S_OK;
    }
    bool OwnsErrorInfoInterface(REFIID riid) {
        return IsEqualIID(riid, __uuidof(Iface)) || IsEqualIID(riid, __uuidof(IQXAUnit));
    }

protected:
    static constexpr BYTE kOffCommand = 0;
    static constexpr BYTE kOnCommand = 1;

    // An argument that must be given, converted to an unsigned byte (the conversion's failure).
    static HRESULT ByteArgument(const VARIANT& argument, BYTE* value) {
        velmora::Variant converted;
        RETURN_IF_FAILED(VariantChangeType(converted.Get(), const_cast<VARIANT*>(&argument), 0, VT_UI1));
        *value = V_UI1(converted.Get());
        return S_OK;
    }
    HRESULT Command(BYTE command, BYTE parameter1, ULONG parameter2) {
        return SendUnitCommand(this->id_, this->index_, command, parameter1, parameter2);
    }
    HRESULT Command(BYTE command, BYTE parameter1) { return Command(command, parameter1, this->id_); }
    // A command whose parameter 1 is the optional for-time (0 when left out).
    HRESULT TimedCommand(BYTE command, const VARIANT& forTime) {
        BYTE time = 0;
        RETURN_IF_FAILED(OptionalByteArgument(forTime, 0, &time));
        return Command(command, time);
    }

    USHORT status_ = 0;     // the controller's unit status byte
    USHORT remaining_ = 0;  // seconds left on the unit's timer; not persisted
};

// The entries every unit's map has after the element's five.
#define UNIT_PROPERTY_MAP_ENTRIES(Class)                                        \
    PROPERTY_MAP_PROPERTY(kPersistedType, 1440, IQXAUnit),                      \
        PROPERTY_MAP_MEMBER(kPersistedStatus, Class, status_, VT_UI2),          \
        PROPERTY_MAP_PROPERTY(kPersistedTimeRemaining, 1442, IQXAUnit)
