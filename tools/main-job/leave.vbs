' Ends a run of the main job: the data file is left naming the serial handler on COM1, so the next
' run's service starts on a line that, with no controller on it, fails at once instead of waiting
' out a network controller that is no longer there; that run then moves to its own link.
Option Explicit
Dim srv, handlers, h, i
Set srv = CreateObject("Nerova.QXAServer")
' A start still trying a controller that is gone would hold up the change of handler until its
' tries run out; the service is stopped right after anyway.
srv.Stop
Set handlers = srv.CommHandlers
For i = 1 To handlers.Count
    If handlers.Item(i).Name = "Serial Port" Then Set h = handlers.Item(i)
Next
On Error Resume Next
Step "port", 0
h.Port = 1
Step "port", Err.Number
' Taken whatever its connection gives: in a network run no controller is on COM1.
Set srv.CommunicationsHandler = h
Err.Clear
srv.SaveSetup
Step "save", Err.Number
WScript.Echo "LEFT"

Sub Step(what, number)
    If number <> 0 Then
        WScript.Echo "LEAVE-FAILED " & what & " " & Hex(number) & " " & Err.Description
        WScript.Quit 1
    End If
End Sub
