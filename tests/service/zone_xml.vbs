' Writes the first zone, then the zones collection, as XML into the files named by the two
' arguments, through a stream object of the script's own passed as a script variable.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim srv, t, s, status
Set srv = CreateObject("Nerova.QXAServer")
t = Timer
Do
    status = srv.Status
    If status = 16 Or status = 128 Then Exit Do
    If Timer - t > 60 Then Exit Do
Loop
WScript.Echo "STATUS=" & status
Set s = CreateObject("VelmoraTest.FileStream")
s.Open WScript.Arguments(0)
srv.Zones.Item(1).SaveXML s
s.Close
s.Open WScript.Arguments(1)
srv.Zones.SaveXML s
s.Close
WScript.Echo "SCRIPT-DONE"
