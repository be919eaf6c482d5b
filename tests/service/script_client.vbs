' A script as a client of the running service: its variables passed by reference, the error a
' failing element or collection gives, and its own property bag and stream that an element saves
' into and loads from while they read the element's Name back. The argument names a file for the
' stream. Each line tells one result; the last says the script got to its end.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim srv, t, status, zones, zone, n, key, handlerName, s
Set srv = CreateObject("Nerova.QXAServer")
t = Timer
Do
    status = srv.Status
    If status = 16 Or status = 128 Then Exit Do
    If Timer - t > 60 Then Exit Do
Loop
WScript.Echo "STATUS=" & status
Set zones = srv.Zones

' Arguments in variables come by reference.
n = 2
Set zone = zones.Item(n)
WScript.Echo "BYREF-POSITION=" & zone.ID & " " & zone.Name
key = 2
WScript.Echo "BYREF-KEY=" & zones.Item(1, key).ID
handlerName = "network"
WScript.Echo "BYREF-NAME=" & srv.CommHandlers.Item(handlerName).Name

' Failures carry their own message text.
On Error Resume Next
zones.Item(1).Bypass "0000"
WScript.Echo "ELEMENT-ERROR=" & Hex(Err.Number) & " " & Err.Description
Err.Clear
zones.SaveXML "not an object"
WScript.Echo "COLLECTION-ERROR=" & Hex(Err.Number) & " " & Err.Description
Err.Clear
On Error Goto 0

' The script's own bag and stream, which read the element's Name back meanwhile: a zone of an
' area, whose AREA value is that area object (written into a stream as its own stream).
Set zone = zones.Item("Freeze Sensor")
Set s = CreateObject("VelmoraTest.FileStream")
On Error Resume Next
s.SaveToBag zone
WScript.Echo "BAG-SAVE=" & Hex(Err.Number) & " reads " & s.NamesRead & " " & s.BagText
Err.Clear
s.LoadFromBag zone
WScript.Echo "BAG-LOAD=" & Hex(Err.Number) & " reads " & s.NamesRead & " name " & zone.Name
Err.Clear
s.Open WScript.Arguments(0)
s.SaveObject zone
WScript.Echo "STREAM-SAVE=" & Hex(Err.Number) & " reads " & s.NamesRead
Err.Clear
s.Close
s.OpenRead WScript.Arguments(0)
s.LoadObject zone
WScript.Echo "STREAM-LOAD=" & Hex(Err.Number) & " reads " & s.NamesRead & " name " & zone.Name
Err.Clear
s.Close
On Error Goto 0
WScript.Echo "SCRIPT-DONE"
