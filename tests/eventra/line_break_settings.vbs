' Makes a rule whose action "Send Email" mails the test's SMTP server on 127.0.0.1 (port in the
' first argument) with AUTH LOGIN on any zone change, then tries to give each of the action's
' text settings a value holding a line break. Prints one line per try:
'   TRY <setting> <break> err=<hex> <description> now=<the setting read back, or (no getter)>
' then the rule, then SCRIPT-DONE.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim server, manager, rules, r, c, h, port, settings, breaks, names, s, b
On Error Resume Next
port = CLng(WScript.Arguments(0))
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then Fail "CREATE"
Set manager = server.Extensions.Item("event manager")
If Err.Number <> 0 Then Fail "MANAGER"
Set rules = manager.Rules
If Err.Number <> 0 Then Fail "RULES"
Set h = manager.Handlers.Item("Send Email").CreateNew()
If Err.Number <> 0 Then Fail "ACTION"
h.EmailName = "alarm@home.test"
h.SMTPServer = "127.0.0.1"
h.SMTPServerPort = port
h.UserName = "mailer"
h.Password = "s3cret"
If Err.Number <> 0 Then Fail "SETTINGS"

settings = Array("EmailName", "SMTPServer", "UserName", "Password")
breaks = Array(vbCrLf, vbCr, vbLf)
names = Array("CRLF", "CR", "LF")
For Each s In settings
    For b = 0 To 2
        Err.Clear
        Select Case s
            Case "EmailName": h.EmailName = "alarm@home.test" & breaks(b) & "RCPT TO:<x@y.test>"
            Case "SMTPServer": h.SMTPServer = "127.0.0.1" & breaks(b) & "X"
            Case "UserName": h.UserName = "mailer" & breaks(b) & "X"
            Case "Password": h.Password = "s3cret" & breaks(b) & "X"
        End Select
        WScript.Echo "TRY " & s & " " & names(b) & " err=" & Hex(Err.Number) & " " & Err.Description & _
            " now=" & Current(s)
    Next
Next
Err.Clear

Set r = rules.CreateNew()
If Err.Number <> 0 Then Fail "NEW"
r.Name = "Mail on zone"
Set c = manager.Conditions.Item("Zone").CreateNew()
c.State = -1
c.Zone = -1
Set r.Event = c
Set r.EventHandler = h
rules.Add r
If Err.Number <> 0 Then Fail "ADD"
WScript.Echo "RULE " & rules.Count & " " & rules.Item(rules.Count).Name
WScript.Echo "SCRIPT-DONE"

Function Current(setting)
    Select Case setting
        Case "EmailName": Current = h.EmailName
        Case "SMTPServer": Current = h.SMTPServer
        Case "UserName": Current = h.UserName
        Case Else: Current = "(no getter)"
    End Select
End Function

Sub Fail(what)
    WScript.Echo what & "=" & Hex(Err.Number) & " " & Err.Description
    WScript.Echo "SCRIPT-DONE"
    WScript.Quit 1
End Sub
