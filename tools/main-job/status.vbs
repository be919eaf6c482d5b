' Walks the service's object model as a web page would and prints what it finds.
Option Explicit
Dim srv, t, status
Set srv = CreateObject("Nerova.QXAServer")
' "network <port> <key> <xml file>": the controller is on the network (127.0.0.1 here);
' "serial <xml file>": on COM1. The zones are written as XML into the file.
' The service began on the link its data file names (an earlier run's, or the serial line); it
' moves to this run's link and starts again over it.
Dim xmlPath
xmlPath = WScript.Arguments(WScript.Arguments.Count - 1)
LeaveTheStartUnderWay
If WScript.Arguments(0) = "network" Then UseNetwork WScript.Arguments(1), WScript.Arguments(2)
If WScript.Arguments(0) = "serial" Then UseSerial
' The service starts its root object on its own; wait for it to settle (cscript has no Sleep).
t = Timer
Do
    status = srv.Status
    If status = 16 Or status = 128 Then Exit Do
    If Timer - t > 60 Then Exit Do
Loop
WScript.Echo "Status:  " & StatusName(status) & " (" & status & ")"
Dim link
Set link = srv.CommunicationsHandler
If link.Name = "Network" Then
    WScript.Echo "Link:    " & link.Name & " " & link.Address & " port " & link.Port
Else
    WScript.Echo "Link:    " & link.Name & " " & link.Port
End If
If status = 128 Then
    On Error Resume Next
    srv.Start
    WScript.Echo "Failure: " & Err.Description
    On Error Goto 0
End If
WScript.Echo "Model:   " & srv.Model
WScript.Echo "Version: " & srv.Version
WScript.Echo "Phone:   " & srv.PhoneNumber
' The controller's setup, downloaded at start. Its items (SystemParametersInfo) are restricted:
' scripts cannot call them, C++ clients of the service run by an administrator can.
WScript.Echo "Setup:   " & DownloadName(srv.DownloadSetupStatus) & ", " & srv.SetupLastDownload
' The areas in use come from the setup; each reads its mode from the controller's system status.
Dim areas, i, area
Set areas = srv.Areas
WScript.Echo "Areas:   " & areas.Count
For i = 1 To areas.Count
    Set area = areas.Item(i)
    WScript.Echo "  Area " & area.ID & " " & area.Name & ": security mode " & ModeText(area.SecurityMode)
Next
' Zones come from the names download: the controller's own first, then the built-in ones.
Dim zones, zone
Set zones = srv.Zones
WScript.Echo "Zones:   " & zones.Count
For i = 1 To zones.Count
    Set zone = zones.Item(i)
    If i <= 4 Then WScript.Echo "  Zone " & zone.ID & " " & zone.Name & ": condition " & _
        ConditionText(zone.CurrCondition) & ", loop " & zone.LoopReading
Next
' Units poll their status every 1.5 s; the first round ran as the service started.
Dim units, unit
Set units = srv.Units
WScript.Echo "Units:   " & units.Count
For i = 1 To units.Count
    Set unit = units.Item(i)
    WScript.Echo "  Unit " & unit.ID & " " & unit.Name & ": type " & UnitTypeText(unit.Type) & ", status " & _
        UnitText(unit.Status) & ", time left " & unit.TimeRemaining
Next
' Thermostats poll every 5 s; temperatures on the controller's one-byte scale.
Dim stat
Set stat = srv.Thermostats.Item(1)
WScript.Echo "Thermostat " & stat.ID & " " & stat.Name & ": " & stat.TemperatureF & " F / " & stat.TemperatureC & _
    " C, heat at " & stat.HeatSetpointF & " F, cool at " & stat.CoolSetpointF & " F"
WScript.Echo "Buttons: " & srv.Buttons.Item(1).Name & "; codes: " & srv.Codes.Count & _
    "; first message: " & srv.Messages.Item(1).Name
WScript.Echo "Expansions: " & srv.Expansions.Count
WScript.Echo "Messages report status: " & srv.Messages.HasStatus
' The controller's clock and system status, asked of it at most every 1.5 s; time zone and
' temperature format come from the setup.
WScript.Echo "Date:    " & srv.Date & ", daylight saving " & srv.DaylightSavings & ", sunrise " & srv.Sunrise & _
    ", sunset " & srv.Sunset & ", battery " & srv.BatteryLevel
WScript.Echo "Time zone " & srv.TimeZone & ", temperature format " & srv.TemperatureFormat & _
    " (" & Choose(srv.TemperatureFormat = 1, "Fahrenheit", "Celsius") & ")"
' A web page logs in once with a user's name and code, then passes the cookie instead of the code.
Dim cookie
cookie = srv.Login("owner", "1234")
WScript.Echo "Login:   a cookie of " & Counted(Len(cookie), "character", "characters") & "; a cookie login gives it back: " & _
    (srv.Login(cookie) = cookie)
srv.Logout cookie
WScript.Echo "Logout:  done"
' Commands with user 1's code, each read back from the controller's status: area 1 disarmed and
' armed again, unit 1 switched off and on.
Dim code
code = "1234"
Set area = areas.Item(1)
WScript.Echo "Commands:"
WScript.Echo "  Area " & area.ID & " " & area.Name & " is in " & ModeText(area.SecurityMode)
area.Disarm code
WScript.Echo "  Disarm with the code: " & ModeText(area.SecurityMode)
area.Arm code, 3
WScript.Echo "  Arm (away) with the code: " & ModeText(area.SecurityMode)
Set unit = units.Item(1)
unit.Off
WScript.Echo "  Unit " & unit.ID & " " & unit.Name & " off: status " & UnitText(unit.Status)
unit.On
WScript.Echo "  Unit " & unit.ID & " " & unit.Name & " on: status " & UnitText(unit.Status)
' The security log: what the controller logged, kept in the data file (so an earlier run's entries
' are there too, each with its time); system events as they come.
Dim log, entry
Set log = srv.Events
WScript.Echo "Security log: " & Counted(log.Count, "entry", "entries") & "; system events so far: " & srv.SystemEvents.Count
For i = 1 To log.Count
    Set entry = log.Item(i)
    WScript.Echo "  Entry " & entry.Index & " at " & entry.Time & ": type " & LogEntryText(entry.Type, entry.Data)
Next
' The audio system: zones poll their status every second, sources their metadata.
Dim audioZones, audioZone, audioSource, entries, j, text
Set audioZones = srv.AudioZones
WScript.Echo "Audio zones: " & audioZones.Count
For i = 1 To audioZones.Count
    Set audioZone = audioZones.Item(i)
    Set audioSource = audioZone.Source
    WScript.Echo "  Audio zone " & audioZone.ID & " " & audioZone.Name & ": power " & _
        OnOffText(audioZone.PowerStatus, "off", "on") & ", source " & audioSource.Name & ", volume " & _
        audioZone.VolumeLevel & ", mute " & OnOffText(audioZone.MuteStatus, "not muted", "muted")
Next
WScript.Echo "Audio sources: " & srv.AudioSources.Count
For i = 1 To srv.AudioSources.Count
    Set audioSource = srv.AudioSources.Item(i)
    Set entries = audioSource.Metadata
    text = ""
    For j = 1 To entries.Count
        If j > 1 Then text = text & " | "
        text = text & entries.Item(j)
    Next
    WScript.Echo "  Audio source " & audioSource.ID & " " & audioSource.Name & ": " & text
Next
WScript.Echo "Product version: " & srv.ProductVersion
WScript.Echo "Audio control model: " & srv.SystemInformation.AudioControlModel & _
    "; home server edition: " & srv.SystemInformation.IsWindowsHomeServer
' The zones as XML into a file, through a stream object the script makes and passes.
Dim fso, stream
Set fso = CreateObject("Scripting.FileSystemObject")
Set stream = CreateObject("VelmoraTest.FileStream")
stream.Open xmlPath
zones.SaveXML stream
stream.Close
Dim xml
xml = fso.OpenTextFile(xmlPath).ReadAll
WScript.Echo "Zones as XML: " & Len(xml) & " characters in " & xmlPath & " (its Windows path); the first zone:"
WScript.Echo "  " & Mid(xml, InStr(xml, "<ZONE>"), InStr(xml, "</ZONE>") + 7 - InStr(xml, "<ZONE>"))
WScript.Echo "WALK-DONE"

' A start still trying a network controller that the data file named (an earlier run's, or one
' that a script of one's own left) would hold up the change of link until its tries run out
' (three quarters of a minute): it is told and stopped. A start on the serial line ends at once.
Sub LeaveTheStartUnderWay()
    Dim s, h, began
    On Error Resume Next
    began = Timer
    Do
        s = srv.Status
        If s = 16 Or s = 18 Or s = 128 Then Exit Sub
        Err.Clear
        Set h = srv.CommunicationsHandler
        If Err.Number = 0 Then Exit Do
        ' The service's own start has not yet read its data file.
        If Timer - began > 10 Then Exit Sub
    Loop
    If h.Name <> "Network" Then Exit Sub
    WScript.Echo "The service is still starting (" & StatusName(s) & ") on the link its data file names, the " & _
        "network controller at " & h.Address & " port " & h.Port & ": stopped, so that this run does not wait for it."
    srv.Stop
End Sub

' A count with its noun: "1 entry", "2 entries".
Function Counted(n, one, many)
    If n = 1 Then Counted = n & " " & one Else Counted = n & " " & many
End Function

Sub UseNetwork(port, key)
    Dim handlers, h, i
    Set handlers = srv.CommHandlers
    For i = 1 To handlers.Count
        If handlers.Item(i).Name = "Network" Then Set h = handlers.Item(i)
    Next
    h.Address = "127.0.0.1"
    h.Port = CLng(port)
    h.PrivateKey = key
    ' Waits for the service's own start to end, then starts over the network.
    Set srv.CommunicationsHandler = h
    srv.Start
End Sub

Sub UseSerial()
    Dim handlers, h, i
    Set handlers = srv.CommHandlers
    For i = 1 To handlers.Count
        If handlers.Item(i).Name = "Serial Port" Then Set h = handlers.Item(i)
    Next
    h.Port = 1
    Set srv.CommunicationsHandler = h
    srv.Start
End Sub

' Security modes and zone conditions are the controller's numbers; these are the main job's
' controller's meanings.
Function ModeText(m)
    Dim names
    names = Array("off", "day", "night", "away", "vacation", "day instant", "night delayed")
    If m >= 0 And m <= 6 Then ModeText = m & " (" & names(m) & ")" Else ModeText = m & " (?)"
End Function

Function ConditionText(c)
    Dim names
    names = Array("secure", "not ready", "trouble", "tamper")
    If c >= 0 And c <= 3 Then ConditionText = c & " (" & names(c) & ")" Else ConditionText = c & " (?)"
End Function

Function UnitText(u)
    Select Case u
        Case 0: UnitText = "0 (off)"
        Case 1: UnitText = "1 (on)"
        Case Else: UnitText = u & " (level or timed)"
    End Select
End Function

' Unit types: the kind of the unit's number in the controller's ranges.
Function UnitTypeText(t)
    Dim names
    names = Array("X10 unit", "voltage unit", "expansion unit", "counter unit", "audio source", "audio zone")
    If t >= 0 And t <= 5 Then UnitTypeText = t & " (" & names(t) & ")" Else UnitTypeText = t & " (plain unit)"
End Function

' A security-log entry: the kind of event its type stands for, and what its data names (parameter 1
' in the low 16 bits: a user code or an alarm type; parameter 2 in bits 16-23: an area, a zone or
' a message).
Function LogEntryText(t, data)
    Dim p1, p2
    p1 = data And &HFFFF&
    p2 = (data \ &H10000) And &HFF
    Select Case t
        Case 4, 132: LogEntryText = t & " (bypass), zone " & p2 & " by user code " & p1
        Case 5, 6: LogEntryText = t & " (restore), zone " & p2 & " by user code " & p1
        Case 48, 49, 50, 51, 52, 53, 54
            LogEntryText = t & " (security mode set to " & ModeText(t - 48) & "), area " & p2 & " by user code " & p1
        Case 128, 129, 133: LogEntryText = t & " (trouble), zone " & p2
        Case 130, 134: LogEntryText = t & " (access), user code " & p1
        Case 135, 136: LogEntryText = t & " (alarm), alarm type " & p1 & " in area " & p2
        Case 138: LogEntryText = t & " (message), message " & p2
        Case Else: LogEntryText = t & " (plain entry), data " & data
    End Select
End Function

Function Choose(condition, yes, no)
    If condition Then Choose = yes Else Choose = no
End Function

Function OnOffText(v, offName, onName)
    If v = 0 Then OnOffText = v & " (" & offName & ")" Else OnOffText = v & " (" & onName & ")"
End Function

Function StatusName(s)
    Select Case s
        Case 0: StatusName = "Unknown"
        Case 1: StatusName = "Starting"
        Case 2: StatusName = "Loading setup"
        Case 3: StatusName = "Loading names"
        Case 4: StatusName = "Loading extensions"
        Case 5: StatusName = "Initializing"
        Case 16: StatusName = "Interactive"
        Case 17: StatusName = "Stopping"
        Case 18: StatusName = "Stopped"
        Case 128: StatusName = "Failure"
        Case Else: StatusName = "?"
    End Select
End Function

Function DownloadName(s)
    Select Case s
        Case 0: DownloadName = "not downloaded"
        Case 1: DownloadName = "downloading"
        Case 2: DownloadName = "downloaded"
        Case 128: DownloadName = "download failed"
        Case Else: DownloadName = "?"
    End Select
End Function
