' Records clips one after another through the running service's video extension: argument 1 is
' the length in ms; argument 2 a folder in which each clip is waited for under its name before
' the next one starts ("-": the next starts once the last recording has ended); every further
' argument a clip's name. The extension is stopped and started first, so its encoder is made
' afresh with the stand-in's present settings. Every step reports its own failure.
WScript.Echo "SCRIPT-BEGIN"
Dim server, video, files, folder, i, recorded, started
On Error Resume Next
Set files = CreateObject("Scripting.FileSystemObject")
folder = WScript.Arguments(1)
Set server = CreateObject("Nerova.QXAServer")
Set video = server.Extensions.Item("Vistrel")
If Err.Number = 0 Then video.Stop
If Err.Number = 0 Then video.Start Nothing
If Err.Number <> 0 Then WScript.Echo "RESTART-ERROR=" & Hex(Err.Number)
Err.Clear
WScript.Echo "ENCODER=" & video.EncoderStatus
WScript.Echo "TUNER=" & video.TunerSupport
recorded = 0
For i = 2 To WScript.Arguments.Count - 1
    Err.Clear
    video.RecordStart 0, CLng(WScript.Arguments(0)), WScript.Arguments(i)
    If Err.Number <> 0 Then
        WScript.Echo "RECORD-ERROR=" & Hex(Err.Number) & " " & WScript.Arguments(i)
    Else
        recorded = recorded + 1
    End If
    ' WScript.Sleep does not return here: wait on the clock, at most 60 s.
    started = Timer
    Do While video.EncoderStatus = 6 And Abs(Timer - started) < 60
    Loop
    If folder <> "-" Then
        Do While Not files.FileExists(folder & "\" & WScript.Arguments(i)) And Abs(Timer - started) < 60
        Loop
        If Not files.FileExists(folder & "\" & WScript.Arguments(i)) Then WScript.Echo "NOT-NAMED=" & WScript.Arguments(i)
    End If
Next
WScript.Echo "RECORDED=" & recorded
WScript.Echo "SCRIPT-DONE"
