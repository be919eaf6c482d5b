' Records a clip through the running service's video extension: RecordStart(channel, ms, name).
WScript.Echo "SCRIPT-BEGIN"
Dim server, video
On Error Resume Next
Set server = CreateObject("Nerova.QXAServer")
Set video = server.Extensions.Item("Vistrel")
If Err.Number = 0 Then video.RecordStart CLng(WScript.Arguments(0)), CLng(WScript.Arguments(1)), WScript.Arguments(2)
If Err.Number = 0 Then
    WScript.Echo "RECORDING"
Else
    WScript.Echo "RECORD-ERROR=" & Hex(Err.Number)
End If
Err.Clear
WScript.Echo "NAME=" & video.Name
WScript.Echo "SCRIPT-DONE"
