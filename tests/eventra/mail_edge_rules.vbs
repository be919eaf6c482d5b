' Makes mail rules on any zone change through the running service, aimed at an SMTP server on
' 127.0.0.1 (port in the first argument) with AUTH LOGIN, for the second argument's case:
'   stop   rule 1 mails; rule 2 runs the tests' action after it (once the action has run for an
'          event, that event's mail is queued)
'   edges  rule 1 has a name of 10,004 characters; rule 2 mails the third argument's address (one
'          the ANSI code page cannot carry: the script's own text is in that code page)
' Prints each rule (the length of its name, its address), then SCRIPT-DONE.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim server, manager, rules, rule, i, port, longName
On Error Resume Next
port = CLng(WScript.Arguments(0))
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then Fail "CREATE"
Set manager = server.Extensions.Item("event manager")
If Err.Number <> 0 Then Fail "MANAGER"
Set rules = manager.Rules
If Err.Number <> 0 Then Fail "RULES"
If WScript.Arguments(1) = "stop" Then
    Add "Mail on zone", MailAction("alarm@home.test")
    Add "Action on zone", manager.Handlers.Item("Test Action").CreateNew()
Else
    ' Words, then a run without a blank.
    longName = ""
    For i = 1 To 500
        longName = longName & "Front door "
    Next
    longName = longName & String(4504, "x")
    Add longName, MailAction("alarm@home.test")
    Add "Damaged address", MailAction(WScript.Arguments(2))
End If
For i = 1 To rules.Count
    Set rule = rules.Item(i)
    WScript.Echo "RULE " & i & " length=" & Len(rule.Name) & " action=" & rule.EventHandler.Name
Next
WScript.Echo "SCRIPT-DONE"

Function MailAction(address)
    Dim h
    Set h = manager.Handlers.Item("Send Email").CreateNew()
    If Err.Number <> 0 Then Fail "ACTION"
    h.EmailName = address
    h.SMTPServer = "127.0.0.1"
    h.SMTPServerPort = port
    h.UserName = "mailer"
    h.Password = "s3cret"
    If Err.Number <> 0 Then Fail "SETTINGS"
    Set MailAction = h
End Function

Sub Add(name, action)
    Dim r, c
    Set r = rules.CreateNew()
    If Err.Number <> 0 Then Fail "NEW"
    r.Name = name
    Set c = manager.Conditions.Item("Zone").CreateNew()
    c.State = -1
    c.Zone = -1
    Set r.Event = c
    If Err.Number <> 0 Then Fail "EVENT"
    Set r.EventHandler = action
    If Err.Number <> 0 Then Fail "HANDLER"
    rules.Add r
    If Err.Number <> 0 Then Fail "ADD"
End Sub

Sub Fail(what)
    WScript.Echo what & "=" & Hex(Err.Number) & " " & Err.Description
    WScript.Echo "SCRIPT-DONE"
    WScript.Quit 1
End Sub
