// A script client of the running service: sets the generic and a few specific event callbacks
// and prints each event it hears with the wall-clock time it heard it. JScript, since the
// platform's VBScript has no GetRef; its JScript takes no date value, so an event's Time is left
// to the C++ client.
//   cscript event_listener.js <ready file> <events> <seconds> [bare]
// "bare" reads no values of the events (the benchmark times the firing, not the client's reads).
// Prints READY (and creates the ready file) once the callbacks are set, one line per event:
//   HEARD callback <name> <unix seconds> type=<Type> code=<Code>|data=<Data>
// and LISTENER-DONE at the end. cscript has no Sleep: the loop's calls into the service are
// what lets the callbacks in.
WScript.Echo("SCRIPT-BEGIN");
var args = WScript.Arguments;
var wanted = parseInt(args(1), 10), limit = parseInt(args(2), 10) * 1000;
var heard = 0;
var bare = args.length > 3 && args(3) == "bare";
var srv = new ActiveXObject("Nerova.QXAServer");
// Events flow once the service has started its root object.
var waitFrom = new Date().getTime();
while (srv.Status != 16 && new Date().getTime() - waitFrom < 60000) {
}

function hear(name, counts) {
    return function (e) {
        var at = new Date().getTime() / 1000;
        var props = bare ? "" : "type=" + e.Type + (name.indexOf("OnSystem") == 0 ? " code=" + e.Code : " data=" + e.Data);
        WScript.Echo("HEARD callback " + name + " " + at.toFixed(6) + " " + props);
        if (counts) heard++;
    };
}
srv.OnEvent = hear("OnEvent", true);
srv.OnArmEvent = hear("OnArmEvent", false);
srv.OnSystemEvent = hear("OnSystemEvent", true);
srv.OnSystemZoneStatusChange = hear("OnSystemZoneStatusChange", false);
WScript.Echo("READY");
new ActiveXObject("Scripting.FileSystemObject").CreateTextFile(args(0), true).Close();
var start = new Date().getTime();
while (heard < wanted && new Date().getTime() - start < limit) {
    var s = srv.Status;
}
var settle = new Date().getTime();
while (new Date().getTime() - settle < 300) {
    var s2 = srv.Status;
}
srv.OnEvent = null;
srv.OnArmEvent = null;
srv.OnSystemEvent = null;
srv.OnSystemZoneStatusChange = null;
WScript.Echo("LISTENER-DONE heard=" + heard);
