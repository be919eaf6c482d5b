' Changes the settings of the first rule's e-mail action in a loop for the given number of
' seconds (first argument), between two sets that both deliver to the test's SMTP server on
' 127.0.0.1 (port in the second argument): two senders, plain text and HTML. Each put hands the
' service a new string and frees the one it held. Prints the rounds made, then SCRIPT-DONE.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim server, action, seconds, port, started, rounds, names
On Error Resume Next
seconds = CLng(WScript.Arguments(0))
port = CLng(WScript.Arguments(1))
names = Array("alarm@home.test", "a.second.sender.with.a.longer.name@home.test")
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then Fail "CREATE"
Set action = server.Extensions.Item("Event Manager").Rules.Item(1).EventHandler
If Err.Number <> 0 Then Fail "ACTION"
rounds = 0
started = Timer
Do While Timer - started < seconds And Timer >= started
    action.EmailName = names(rounds Mod 2)
    action.SMTPServer = "127.0.0.1"
    action.SMTPServerPort = port
    action.UserName = "mailer"
    action.Password = "s3cret"
    action.EmailType = 1 + (rounds Mod 2)
    If Err.Number <> 0 Then Fail "ROUND " & rounds
    rounds = rounds + 1
Loop
action.EmailName = names(0)
action.EmailType = 1
WScript.Echo "ROUNDS=" & rounds
WScript.Echo "SCRIPT-DONE"

Sub Fail(what)
    WScript.Echo what & "=" & Hex(Err.Number) & " " & Err.Description
    WScript.Echo "SCRIPT-DONE"
    WScript.Quit 1
End Sub
