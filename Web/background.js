// Background page: while the program is still starting (query value "loading") it shows a splash in the main box.
var mainBox = "box";
function urlHasParamVal(val) { return location.search.substring(1).split("-").indexOf(val) >= 0; }
document.addEventListener("DOMContentLoaded", function () {
  if (urlHasParamVal("loading")) {
    var d = document.createElement("div");
    d.id = "splash";
    d.setAttribute("role", "status");
    d.textContent = "Initializing...";
    var box = document.getElementById(mainBox);
    box.insertBefore(d, box.firstChild);
  }
});
