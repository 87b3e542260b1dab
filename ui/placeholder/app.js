// Placeholder until the real page is built: shows the host's version.
"use strict";

(function () {
  const line = document.getElementById("version");
  window.__ipc
    .invoke("app_version", {})
    .then((version) => {
      line.textContent = "Version " + version + " – die Oberfläche folgt.";
    })
    .catch((err) => {
      line.textContent = "Fehler: " + (typeof err === "string" ? err : JSON.stringify(err));
    });
})();
