' Makes two rules whose action is the e-mail action "Send Email", aimed at the test's SMTP server
' on 127.0.0.1 (port in the first argument) with AUTH LOGIN: one plain-text mail, one HTML mail,
' both on any zone change (a second argument "1" or "2" makes only that one). Prints each rule,
' then SCRIPT-DONE.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim server, manager, rules, rule, i, port, kinds
On Error Resume Next
port = CLng(WScript.Arguments(0))
kinds = "12"
If WScript.Arguments.Count > 1 Then kinds = WScript.Arguments(1)
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then Fail "CREATE"
Set manager = server.Extensions.Item("event manager")
If Err.Number <> 0 Then Fail "MANAGER"
Set rules = manager.Rules
If Err.Number <> 0 Then Fail "RULES"
If InStr(kinds, "1") > 0 Then MakeRule "Mail on zone", 1
If InStr(kinds, "2") > 0 Then MakeRule "Mail HTML", 2
For i = 1 To rules.Count
    Set rule = rules.Item(i)
    WScript.Echo "RULE " & i & " " & rule.Name & " action=" & rule.EventHandler.Name & _
        " type=" & rule.EventHandler.EmailType & " port=" & rule.EventHandler.SMTPServerPort
Next
WScript.Echo "SCRIPT-DONE"

Sub MakeRule(name, kind)
    Dim r, c, h
    Set r = rules.CreateNew()
    If Err.Number <> 0 Then Fail "NEW " & name
    r.Name = name
    Set c = manager.Conditions.Item("Zone").CreateNew()
    c.State = -1
    c.Zone = -1
    Set r.Event = c
    If Err.Number <> 0 Then Fail "EVENT " & name
    Set h = manager.Handlers.Item("Send Email").CreateNew()
    If Err.Number <> 0 Then Fail "ACTION " & name
    h.EmailName = "alarm@home.test"
    h.SMTPServer = "127.0.0.1"
    h.SMTPServerPort = port
    h.UserName = "mailer"
    h.Password = "s3cret"
    h.EmailType = kind
    If Err.Number <> 0 Then Fail "SETTINGS " & name
    Set r.EventHandler = h
    rules.Add r
    If Err.Number <> 0 Then Fail "ADD " & name
End Sub

Sub Fail(what)
    WScript.Echo what & "=" & Hex(Err.Number) & " " & Err.Description
    WScript.Echo "SCRIPT-DONE"
    WScript.Quit 1
End Sub
