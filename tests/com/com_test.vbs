' Reaches the test objects by ProgID and by name, as a web page would.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim o, s1, s2
Set o = CreateObject("VelmoraTest.Object")
WScript.Echo "sum=" & o.Add(40, 2)
o.Name = "hello"
WScript.Echo "name=" & o.Name
Set s1 = CreateObject("VelmoraTest.Singleton")
Set s2 = CreateObject("VelmoraTest.Singleton")
WScript.Echo "same=" & CStr(s1 Is s2)
On Error Resume Next
o.Fail "bad thing"
WScript.Echo "error=" & Err.Description
On Error Goto 0
' Set sends a put by reference: a put-only property takes it as its put, a property with a
' put by reference of its own keeps that.
Set o.Peer = s1
WScript.Echo "peer=" & CStr(o.Peer Is s1) & " via " & o.LastSetter
Set o.Link = s1
WScript.Echo "link=" & CStr(o.Link Is s1) & " via " & o.LastSetter
Set o.Peer = Nothing
WScript.Echo "cleared=" & CStr(o.Peer Is Nothing)
' Without Set the script engine decides what it passes (the variable, or the default value).
On Error Resume Next
o.Peer = s2
WScript.Echo "plain=" & Err.Number & " " & CStr(o.Peer Is s2) & " via " & o.LastSetter
On Error Goto 0
WScript.Echo "SCRIPT-DONE"
