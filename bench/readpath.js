// The script client of the read-path benchmark: a status property of every zone, then of every
// area, read through the running service; the same number of Item(i).Value reads on the floor;
// the two alternating run by run. Prints microseconds per read as median [min-max], then
// READPATH-JS-DONE (cscript ends silently on a script error).
//   cscript //nologo readpath.js [runs] [floor ProgID]
var args = WScript.Arguments;
var runs = args.length > 0 ? parseInt(args(0), 10) : 5;
var floorProgId = args.length > 1 ? args(1) : "Velmora.ReadFloor";

// The service starts its root object on its own; wait for ssInteractive (cscript has no Sleep).
var srv = new ActiveXObject("Nerova.QXAServer");
var waitFrom = new Date().getTime();
var status = srv.Status;
while (status != 16 && status != 128 && new Date().getTime() - waitFrom < 60000) status = srv.Status;
if (status != 16) {
    WScript.Echo("the service is not interactive: status " + status);
    WScript.Quit(1);
}

var zones = srv.Zones, areas = srv.Areas;
var zoneCount = zones.Count, areaCount = areas.Count;
var list = new ActiveXObject(floorProgId);

function servicePass() {
    var i, x, started = new Date().getTime();
    for (i = 1; i <= zoneCount; i++) x = zones.Item(i).CurrCondition;
    for (i = 1; i <= areaCount; i++) x = areas.Item(i).SecurityMode;
    return new Date().getTime() - started;
}

function floorPass() {
    var i, x, started = new Date().getTime();
    for (i = 1; i <= zoneCount; i++) x = list.Item(i).Value;
    for (i = 1; i <= areaCount; i++) x = list.Item(i).Value;
    return new Date().getTime() - started;
}

function figures(us) {
    var s = us.slice(0).sort(function (a, b) { return a - b; });
    var n = s.length;
    var median = n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    return {median: median, text: Math.round(median) + " [" + Math.round(s[0]) + "-" + Math.round(s[n - 1]) + "]"};
}

var reads = zoneCount + areaCount;
WScript.Echo("zones " + zoneCount + ", areas " + areaCount + ": " + reads + " reads a run");
WScript.Echo("zone 1 condition " + zones.Item(1).CurrCondition + ", area 1 mode " + areas.Item(1).SecurityMode +
             ", floor value " + list.Item(1).Value);
// One untimed run each first: the proxies' set-up is not what is measured.
servicePass();
floorPass();
var serviceUs = [], floorUs = [];
for (var run = 0; run < runs; run++) {
    // Alternating which goes first, so neither always follows the other.
    if (run % 2 == 0) {
        serviceUs.push(1000 * servicePass() / reads);
        floorUs.push(1000 * floorPass() / reads);
    } else {
        floorUs.push(1000 * floorPass() / reads);
        serviceUs.push(1000 * servicePass() / reads);
    }
    WScript.Echo("run " + (run + 1) + ": service " + Math.round(serviceUs[run]) + ", floor " + Math.round(floorUs[run]));
}
var s = figures(serviceUs), f = figures(floorUs);
WScript.Echo("RESULT JScript|" + s.text + "|" + f.text + "|" + (s.median / f.median).toFixed(2));
WScript.Echo("READPATH-JS-DONE");
