// Windows service of the Tavik AI agent, run as `cscript.exe tavik-ai-service.js <verb>`
// with the verb install, start, stop or remove. Ends with the exit status of the service
// control command (0 on success).
var SERVICE = "TavikAI";
var DISPLAY = "Tavik AI";

var fso = new ActiveXObject("Scripting.FileSystemObject");
var shell = new ActiveXObject("WScript.Shell");
// The program lies one folder above this script's folder "service".
var program = fso.BuildPath(fso.GetParentFolderName(fso.GetParentFolderName(WScript.ScriptFullName)), "tavik.exe");

function sc(args) {
    // Window style 0 (hidden), wait for the end: the result is sc.exe's exit status.
    return shell.Run("sc.exe " + args, 0, true);
}

if (WScript.Arguments.Length !== 1) {
    WScript.Echo("usage: tavik-ai-service.js install|start|stop|remove");
    WScript.Quit(2);
}

var verb = WScript.Arguments(0);
var status;
if (verb === "install") {
    status = sc("create " + SERVICE + " binPath= \"\\\"" + program + "\\\" listen\" start= auto DisplayName= \"" + DISPLAY + "\"");
} else if (verb === "start") {
    status = sc("start " + SERVICE);
} else if (verb === "stop") {
    status = sc("stop " + SERVICE);
} else if (verb === "remove") {
    status = sc("delete " + SERVICE);
} else {
    WScript.Echo("unknown verb: " + verb);
    status = 2;
}
WScript.Quit(status);
