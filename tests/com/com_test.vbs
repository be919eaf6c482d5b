' Reaches the test objects by ProgID and by name, as a web page would.
Option Explicit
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
WScript.Echo "SCRIPT-DONE"
